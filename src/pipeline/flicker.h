// Per-camera flicker map: how often each pixel of the working frame reverses
// the direction of its brightness change. Flames do so many times a second at
// random; the edge of a moving object crosses a pixel once, and a static scene
// never does. (A cloth shaken hard or a sign with chasing lights does too: the
// map is one cue among several.)
#pragma once

#include <opencv2/core.hpp>

#include "config/model_config.h"

namespace firesmoke {

class FlickerMap {
public:
    /// Smallest frame-to-frame change (grey levels) that counts as a direction; smaller
    /// changes are sensor and compression noise and keep the last direction. A noisy
    /// camera's step is larger (kNoiseSteps).
    static constexpr int kMinStep = 6;
    /// The step is at least this many times the camera's noise: the spread (standard
    /// deviation) of a still pixel's change from one frame to the next. It is estimated
    /// from the quarter of the frame's pixels that changed least, which holds still pixels
    /// even while flames or people fill half the frame: the first quartile of the absolute
    /// changes divided by 0.3186, the first quartile of a unit normal's absolute value.
    /// Pixels near black or white are left out: the sensor's range clips their noise.
    /// Noise alone then crosses the step on about 0.3% of a pixel's frames, and reverses
    /// across it on fewer, whatever the camera's noise; at night a camera's gain would
    /// make every pixel of a lamp or a sign "flicker" across a fixed step.
    static constexpr double kNoiseSteps = 3.0;
    /// Largest step: a frame whose quieter pixels change this much is a cut or a pan, not noise.
    static constexpr int kMaxStep = 48;
    /// Per-frame decay of the rate: it keeps about 7/8 of itself (a memory of about 8
    /// frames), rounded down so that it reaches 0.
    static constexpr int kDecayShift = 3;
    /// Added on every reversal. A pixel that reverses on every frame settles at 249
    /// (the decay then takes 32 back).
    static constexpr int kReversalGain = 32;
    /// A frame repeats the one before when fewer of its pixels change by kMinStep than
    /// 1/kRepeatRatio of the most that changed in any of the last kRepeatMemory frames,
    /// and than a share of the frame (FlickerConfig::repeatShare, model.yml's
    /// flicker/repeat_share). Footage converted from a lower frame rate shows each picture
    /// two to four times; a repeat is no new look at the scene, and the map neither decays
    /// nor counts on it, so that a flame reversing on every new picture keeps the rate it
    /// would have at the source's frame rate. A still scene with a small flame changes
    /// about as much on every frame, and none of its frames is a repeat.
    static constexpr int kRepeatRatio = 16;
    static constexpr int kRepeatMemory = 8;

    /// @brief Forgets everything (new camera or new frame size).
    void Reset();

    /// @brief Takes the next grey working frame and updates the per-pixel rate, unless
    /// the frame repeats the one before (see kRepeatRatio).
    /// @param previous the camera's grey frame before @p gray (the motion model keeps
    ///                 it); when it is empty or of another size the map starts afresh.
    /// @param repeatShare most of the frame that a repeat may change (FlickerConfig::repeatShare),
    ///                    [0, 0.1]; 0 takes no frame for a repeat.
    /// @return false when the frame was taken as a repeat and left the map as it was.
    bool Update(const cv::Mat& gray, const cv::Mat& previous,
                double repeatShare = FlickerConfig().repeatShare);

    /// @brief The step (grey levels) that the latest frame's changes were judged by:
    /// kMinStep, or more on a noisy camera (kNoiseSteps), at most kMaxStep.
    int MinStep() const { return minStep_; }

    /// @brief The camera's noise: the spread (standard deviation, grey levels) of a still
    /// pixel's change from one picture to the next, the least of the last kRepeatMemory new
    /// pictures' readings; 0 before the second frame or when too little of the frame is
    /// clear of black and white to read it.
    float Noise() const { return noise_; }

    /// @brief Per-pixel reversal rate, 8-bit, 0 (never) to 249 (every frame).
    /// Empty before the first frame.
    const cv::Mat& Rate() const { return rate_; }

    /// @brief Whether the map has seen enough frames to show a rate of @p minRate: a pixel
    /// that reversed its brightness change on every frame since the map started would have
    /// it by now. Before that no pixel can show it, whatever the scene does (six frames for
    /// a rate of 96), so a share of 0 says nothing yet.
    bool CanShow(int minRate) const { return ceiling_ >= minRate; }

    /// @brief Share of the flame-coloured pixels of @p box (in @p work, 8-bit BGR of the
    /// map's size) whose rate is at least @p minRate; 0 when the box holds none.
    /// @param minFlame when the box holds fewer flame-coloured pixels than this, the share
    ///                 of all its pixels whose rate is at least @p minRate instead: a
    ///                 white-hot flame or its glare has little flame colour but flickers.
    ///                 0 (the default) always counts the flame-coloured pixels.
    double FlameShare(const cv::Mat& work, const cv::Rect& box, const ColourConfig& colour, int minRate,
                      int minFlame = 0) const;

private:
    // Starts the ceiling and the repeat ring afresh; the two maps are left to the caller.
    void ForgetHistory();

    cv::Mat direction_;  // CV_8S last significant direction: -1, 0 (none yet), +1
    cv::Mat rate_;       // CV_8U reversal rate
    // Pixels that changed by kMinStep in each of the last kRepeatMemory frames (a ring).
    int recentChanges_[kRepeatMemory] = {};
    int recentNext_ = 0;
    // The noise of each of the last kRepeatMemory frames that were new pictures (a ring):
    // the spread of a still pixel's change, grey levels. The camera's noise is the least of
    // them, so that a cut, a key frame or a burst of motion does not count as noise.
    float recentNoise_[kRepeatMemory] = {};
    int noiseFilled_ = 0;
    int noiseNext_ = 0;
    float noise_ = 0.0f;
    int minStep_ = kMinStep;
    // The rate of a pixel that reversed on every frame since the map started, by the same rule.
    schar ceilingDirection_ = 0;
    uchar ceiling_ = 0;
};

}  // namespace firesmoke
