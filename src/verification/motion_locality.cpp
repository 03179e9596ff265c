/*
 * Divides the share of moving pixels in a box by the share in the ring around it, both counted on
 * the same motion image.
 */
#include "verification/motion_locality.h"

#include <algorithm>

#include "pipeline/motion.h"

namespace firesmoke {

double MotionLocality(const cv::Mat& motion, const cv::Rect& box, int threshold) {
    CV_Assert(motion.type() == CV_8U);
    const cv::Rect frame(0, 0, motion.cols, motion.rows);
    const cv::Rect inner = box & frame;
    const cv::Rect outer =
        cv::Rect(inner.x - inner.width / 2, inner.y - inner.height / 2, 2 * inner.width, 2 * inner.height) &
        frame;
    const int innerArea = inner.area(), ringArea = outer.area() - innerArea;
    if (innerArea < kMinLocalityPixels || ringArea < kMinLocalityPixels) {
        return -1.0;
    }
    const int inside = CountMoving(motion, inner, threshold);
    const int ring = CountMoving(motion, outer, threshold) - inside;
    const double insideShare = static_cast<double>(inside) / innerArea;
    // The floor keeps a still ring from dividing by zero: with half the box moving and nothing
    // around it, the result is 0.5 / 0.01 = 50.
    const double ringShare = std::max(0.01, static_cast<double>(ring) / ringArea);
    return insideShare / ringShare;
}

}  // namespace firesmoke
