/*
 * Compares the share of moving pixels inside a box with the share in the ring around it, so high
 * values mean motion confined to the box.
 */
#include "motion_locality.h"

#include <algorithm>

namespace firesmoke {

int CountMoving(const cv::Mat& motion, const cv::Rect& rect, int threshold) {
    int moving = 0;
    for (int y = rect.y; y < rect.y + rect.height; ++y) {
        const uchar* m = motion.ptr<uchar>(y) + rect.x;
        for (int x = 0; x < rect.width; ++x) {
            moving += m[x] >= threshold ? 1 : 0;
        }
    }
    return moving;
}

double MotionLocality(const cv::Mat& motion, const cv::Rect& box, int threshold) {
    CV_Assert(motion.type() == CV_8U);
    const cv::Rect frame(0, 0, motion.cols, motion.rows);
    const cv::Rect inner = box & frame;
    const cv::Rect outer =
        cv::Rect(inner.x - inner.width / 2, inner.y - inner.height / 2, 2 * inner.width, 2 * inner.height) &
        frame;
    const int innerArea = inner.area(), ringArea = outer.area() - innerArea;
    // Too few pixels on either side give -1, which no real ratio can equal.
    if (innerArea < kMinLocalityPixels || ringArea < kMinLocalityPixels) {
        return -1.0;
    }
    const int inside = CountMoving(motion, inner, threshold);
    const int ring = CountMoving(motion, outer, threshold) - inside;
    const double insideShare = static_cast<double>(inside) / innerArea;
    // The floor avoids division by zero and caps the result at 100. Shares of 0.5 inside and 0.1
    // around give 5.
    const double ringShare = std::max(0.01, static_cast<double>(ring) / ringArea);
    return insideShare / ringShare;
}

}  // namespace firesmoke
