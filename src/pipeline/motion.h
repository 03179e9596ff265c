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
    /// @param aligned the previous picture moved by the camera's shake onto this one
    ///                (AlignPrevious), to take the change from; empty: the previous picture
    ///                as it is.
    void Update(const cv::Mat& gray, double rate, bool repeat, cv::Mat& diff, MotionScratch& scratch,
                const cv::Mat& aligned = cv::Mat());

    /// @brief The grey frame of the previous Update; empty after a reset.
    const cv::Mat& Previous() const { return previous_; }

private:
    cv::Mat background_;  // CV_16U running average in 1/256 grey levels (half a float's size)
    cv::Mat previous_;    // CV_8U previous frame
    cv::Mat change_;      // CV_8U change of the newest picture from the one before it
};

/// A change counts as motion only where it is at least this many times the camera's noise
/// (FlickerMap::Noise, the spread of a still pixel's change from one picture to the next),
/// as well as at least the model's motion threshold. Noise alone then reaches it on about
/// 1% of a still pixel's frames. A clean camera's noise is well under a grey level and
/// changes nothing; at night, or on a cheap sensor, noise of a few grey levels would
/// otherwise make a fifth of a still scene's pixels "move" at a threshold of 10, and fog,
/// cloud or glare would pass for drifting smoke.
constexpr double kMotionNoiseSteps = 2.5;

/// @brief Takes the camera's noise off @p motion (8-bit, MotionModel::Update's output, in
/// place): every value loses max(0, ceil(kMotionNoiseSteps * noise) - threshold) grey levels,
/// saturating at 0, so that a value reaches @p threshold only where the change reached
/// kMotionNoiseSteps times the noise. Grading above the threshold keeps its steps.
/// @param noise the camera's noise, grey levels (0 or less takes nothing off).
/// @param threshold the grey level from which a change counts as motion, 1 to 255.
/// @return the grey levels taken off.
int TakeOffNoise(cv::Mat& motion, double noise, int threshold);

/// @brief Pixels of @p rect (inside @p motion, 8-bit) whose value is at least @p threshold.
int CountMoving(const cv::Mat& motion, const cv::Rect& rect, int threshold);

}  // namespace firesmoke
