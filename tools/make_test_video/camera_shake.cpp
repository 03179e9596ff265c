#include "camera_shake.h"

#include <cmath>
#include <opencv2/imgproc.hpp>

namespace firesmoke {

cv::Point2d ShakeCamera(cv::Mat& frame, double percent, std::uint64_t seed) {
    if (frame.empty() || !(percent > 0.0)) {
        return {};
    }
    CV_Assert(frame.depth() == CV_8U);
    cv::RNG rng(seed + 1);  // cv::RNG takes 0 as 0xffffffff: keep seeds apart
    const double radius = percent / 100.0 * frame.cols;
    // Uniform over the disc: the distance from the centre goes as the root of a uniform draw.
    const double distance = radius * std::sqrt(rng.uniform(0.0, 1.0));
    const double angle = rng.uniform(0.0, 2.0 * CV_PI);
    const cv::Point2d offset(distance * std::cos(angle), distance * std::sin(angle));
    const cv::Matx23d move(1.0, 0.0, offset.x, 0.0, 1.0, offset.y);
    cv::Mat moved;
    cv::warpAffine(frame, moved, move, frame.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    frame = moved;
    return offset;
}

}  // namespace firesmoke
