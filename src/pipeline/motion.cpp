#include "pipeline/motion.h"

#include <algorithm>
#include <cmath>

namespace firesmoke {

double RateForElapsed(double perFrame, double elapsed, double referenceFps) {
    if (!(elapsed > 0.0) || !(perFrame > 0.0) || perFrame >= 1.0) {
        return perFrame;
    }
    return 1.0 - std::pow(1.0 - perFrame, elapsed * referenceFps);
}

namespace {
constexpr int kFixedShift = 8;  // background values are grey levels x 256
}  // namespace

void MotionModel::Reset() {
    background_.release();
    previous_.release();
    change_.release();
}

void MotionModel::Update(const cv::Mat& gray, double rate, bool repeat, cv::Mat& diff, MotionScratch& scratch,
                         const cv::Mat& aligned) {
    CV_Assert(gray.type() == CV_8UC1);
    diff.create(gray.size(), CV_8U);
    if (background_.size() != gray.size() || previous_.size() != gray.size()) {
        gray.convertTo(background_, CV_16U, 1 << kFixedShift);
        gray.copyTo(previous_);
        change_.create(gray.size(), CV_8U);
        change_.setTo(0);
        diff.setTo(0);
        return;
    }
    // Whole-image operations, each one vectorised pass: the change against the
    // rounded background, the change against the previous picture, the larger of
    // the two; then the background moves `rate` of the way to the new frame
    // (rounded to the nearest 1/256 grey level).
    background_.convertTo(scratch.background8, CV_8U, 1.0 / (1 << kFixedShift));
    cv::absdiff(gray, scratch.background8, diff);
    if (!repeat) {
        cv::absdiff(gray, aligned.size() == gray.size() ? aligned : previous_, change_);
    }
    cv::max(diff, change_, diff);
    gray.convertTo(scratch.target16, CV_16U, 1 << kFixedShift);
    const double r = std::clamp(rate, 0.0, 1.0);
    cv::addWeighted(background_, 1.0 - r, scratch.target16, r, 0.0, background_);
    gray.copyTo(previous_);
}

int TakeOffNoise(cv::Mat& motion, double noise, int threshold) {
    CV_Assert(motion.type() == CV_8UC1);
    if (!(noise > 0.0)) {
        return 0;
    }
    const double level = std::min(255.0, std::ceil(kMotionNoiseSteps * noise));
    const int floor = std::max(0, static_cast<int>(level) - threshold);
    if (floor > 0) {
        cv::subtract(motion, cv::Scalar::all(floor), motion);
    }
    return floor;
}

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

}  // namespace firesmoke
