// Per-camera motion: a running background of the working frame.
#pragma once

#include <opencv2/core.hpp>

namespace firesmoke {

/// @brief Per-thread buffers of MotionModel::Update, reused from frame to frame.
struct MotionScratch {
    cv::Mat background8;  ///< the background rounded to grey levels
    cv::Mat target16;     ///< the new frame in the background's fixed point
};

/// @brief The learning rate for a frame that stands for @p elapsed seconds, given the
/// rate @p perFrame of a frame at @p referenceFps: the background forgets as much per
/// second at any frame rate, 1 - (1 - perFrame)^(elapsed * referenceFps).
double RateForElapsed(double perFrame, double elapsed, double referenceFps = 25.0);

class MotionModel {
public:
    /// @brief Forgets the background (new camera or new frame size).
    void Reset();

    /// @brief Takes the next grey working frame and writes, per pixel, the larger
    /// absolute difference to the running background and to the previous picture
    /// into @p diff (8-bit). The first frame after a reset has no motion.
    /// @param rate learning rate of the background, (0, 1): each frame moves it this
    ///             share of the way towards the new frame.
    /// @param repeat the frame repeats the picture before it (FlickerMap::Update said so):
    ///               its change from the previous picture is the one that picture showed
    ///               when it was new, not the nothing between two copies. The background
    ///               still learns, since the scene showed that picture for the time.
    /// @param scratch the calling thread's buffers; nothing in them outlives the call.
    void Update(const cv::Mat& gray, double rate, bool repeat, cv::Mat& diff, MotionScratch& scratch);

    /// @brief The grey frame of the previous Update; empty after a reset.
    const cv::Mat& Previous() const { return previous_; }

private:
    cv::Mat background_;  // CV_16U running average in 1/256 grey levels (half a float's size)
    cv::Mat previous_;    // CV_8U previous frame
    cv::Mat change_;      // CV_8U change of the newest picture from the one before it
};

/// @brief Pixels of @p rect (inside @p motion, 8-bit) whose value is at least @p threshold.
int CountMoving(const cv::Mat& motion, const cv::Rect& rect, int threshold);

}  // namespace firesmoke
