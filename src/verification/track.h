// A candidate region followed over frames: its state, and the samples of its
// window (when it was hit, how confident the scorer was, and what its box showed).
#pragma once

#include <array>
#include <opencv2/core.hpp>

#include "scoring/scorer.h"

namespace firesmoke {

/// Samples a track keeps: the longest vote window (kMaxSmokeWindow) at the fastest
/// frame rate the clock admits (FrameClock, 60 frames per second).
constexpr int kMaxTrackSamples = 64;
/// @brief One frame's evidence for a track.
struct TrackSample {
    double time = 0.0;    ///< camera time of the frame, seconds
    float weight = 0.0f;  ///< seconds that the frame stands for (time since the previous one)
    bool hit = false;
    /// Its flicker could not be measured yet: the camera's flicker map is younger than a
    /// flicker takes to show in it (FlickerMap::CanShow).
    bool flickerPending = false;
    float score = 0.0f;
    float brightness = 0.0f;      ///< mean V (max of B, G, R) inside the box
    float flameFlicker = -1.0f;   ///< share of flame-coloured pixels that flicker; < 0 unmeasured
    float emission = -1.0f;       ///< EmissionRatio of the box; < 0 unmeasured
    float concentration = -1.0f;  ///< FlameConcentration of the box; < 0 unmeasured
    float model = -1.0f;          ///< the learned model's confidence (Candidate::model); < 0 none
    float locality = -1.0f;       ///< MotionLocality of the box (smoke); < 0 unmeasured
    cv::Rect box;
};

/// @brief A candidate region followed over frames.
struct Track {
    enum class State {
        Tentative,  ///< collecting evidence
        Confirmed,  ///< reported while it keeps being seen
        Lost,       ///< no hit in the whole window: to be removed
    };

    int id = 0;
    int classId = kFireClass;
    State state = State::Tentative;
    cv::Rect box;             ///< latest box, working-frame pixels
    float confidence = 0.0f;  ///< of the latest evaluation, in [0, 1]
    bool seenNow = false;     ///< hit in the latest frame
    double born = 0.0;        ///< camera time of its first hit, seconds

    /// @brief Records this frame's matching candidate and what was measured in its box
    /// (with the frame's time and weight), and forgets samples older than @p window seconds.
    void MarkHit(const Candidate& c, const TrackSample& measured, double window);
    /// @brief Records a frame without a matching candidate; Lost after a silent window.
    void MarkMissed(const TrackSample& frame, double window);
    void Confirm(float conf) {
        state = State::Confirmed;
        confidence = conf;
    }
    void Unconfirm() {
        state = State::Tentative;
        confidence = 0.0f;
    }

    /// @brief Seconds of the window covered by hits whose score is at least @p minScore.
    double HitTime(float minScore) const;
    /// @brief Hits in the window whose score is at least @p minScore.
    int Votes(float minScore) const;
    /// @brief Mean score of the hits in the window (0 without hits).
    float MeanHitScore() const;
    /// @brief Standard deviation of the hits' brightness, and how many samples it has.
    double BrightnessStd(int& samples) const;
    /// @brief Median flame flicker of the measured hits in the window; < 0 when none is measured.
    float MedianFlameFlicker() const { return MedianOf(&TrackSample::flameFlicker); }
    /// @brief Whether a hit in the window waits for its flicker to become measurable.
    bool FlickerPending() const;
    /// @brief Median emission ratio of the measured hits in the window; < 0 when none is measured.
    float MedianEmission() const { return MedianOf(&TrackSample::emission); }
    /// @brief Median flame concentration of the measured hits in the window; < 0 when none is measured.
    float MedianConcentration() const { return MedianOf(&TrackSample::concentration); }
    /// @brief Median model confidence of the hits in the window; < 0 without a model.
    float MedianModel() const { return MedianOf(&TrackSample::model); }
    /// @brief Median motion locality of the measured hits in the window; < 0 when none is measured.
    float MedianLocality() const { return MedianOf(&TrackSample::locality); }
    /// @brief Largest 1 - IoU between the latest box and any earlier hit's box.
    float BoxChange() const;
    /// @brief Seconds from its first hit to its latest sample (0 without samples).
    double Age() const { return filled_ > 0 ? At(filled_ - 1).time - born : 0.0; }

private:
    std::array<TrackSample, kMaxTrackSamples> samples_{};
    int first_ = 0;   ///< ring position of the oldest sample
    int filled_ = 0;  ///< samples in the ring
    const TrackSample& At(int i) const {
        return samples_[static_cast<std::size_t>((first_ + i) % kMaxTrackSamples)];
    }
    void Push(const TrackSample& s, double window);
    float MedianOf(float TrackSample::*value) const;
};

/// @brief Intersection over union of two boxes (0 when either is empty).
float IoU(const cv::Rect& a, const cv::Rect& b);

}  // namespace firesmoke
