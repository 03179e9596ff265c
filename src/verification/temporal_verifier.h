// Per-camera temporal verification: candidates become tracks, tracks collect
// votes over a window of time, and only tracks whose evidence persists (and,
// for fire, flickers, gives off light and burns in a few bodies) are confirmed.
// Boxes that never change are suppressed. The cues are listed in verifier_cues.h.
//
// Time: every frame comes with the time since the camera's previous frame. A hit
// counts for that time, so a rule asks for the same seconds of evidence at 5, 15
// or 30 frames per second. The window spans VOTE_WINDOW frames at the reference
// rate (0.6 s), and at least kMinWindowFrames frames of a slower camera.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "pipeline/flicker.h"
#include "scoring/scorer.h"
#include "verification/flame_bodies.h"
#include "verification/track.h"
#include "verification/verifier_config.h"
#include "verification/verifier_cues.h"

namespace firesmoke {

/// @brief A confirmed track as reported for one frame.
struct Confirmation {
    int classId = kFireClass;
    cv::Rect box;  ///< working-frame pixels
    float confidence = 0.0f;
};

class TemporalVerifier {
public:
    explicit TemporalVerifier(const VerifierConfig& config = {});

    /// @brief Forgets every track.
    void Reset();

    /// @brief Takes this frame's candidates and reports the confirmed tracks.
    /// @param work   the working frame (8-bit BGR) the candidates were found in.
    /// @param sensitivity 0..1; 0.5 keeps the thresholds, higher lowers them.
    /// @param flicker the camera's flicker map, updated with @p work; null when there is
    ///                none, and then fire tracks are confirmed without the flicker rule.
    ///                Hits seen while the map is too young to show a flicker are judged
    ///                by the flicker of the later hits of their window, not as steady.
    /// @param runs   scratch for FlameConcentration, shared by the cameras of one thread;
    ///               null to use the verifier's own.
    /// @param elapsed seconds since the camera's previous frame (FrameClock); 0 or less
    ///               stands for one frame at the reference rate.
    /// @param motion the frame's motion magnitude (MotionModel::Update), of @p work's size;
    ///               null when there is none, and then smoke tracks skip the locality rule.
    void Update(const std::vector<Candidate>& candidates, const cv::Mat& work, float sensitivity,
                std::vector<Confirmation>& confirmed, const FlickerMap* flicker = nullptr,
                std::vector<FlameRun>* runs = nullptr, double elapsed = 0.0, const cv::Mat* motion = nullptr);

    const std::vector<Track>& Tracks() const { return tracks_; }

    /// @brief The cues that held back each unconfirmed track of the latest frame, in
    /// the order of Tracks(); 0 for a confirmed track.
    const std::vector<CueSet>& HeldBy() const { return heldBy_; }

    /// @brief Seconds that the window of a track of @p classId spans for frames @p elapsed
    /// seconds apart.
    double WindowSeconds(double elapsed, int classId = kFireClass) const;

private:
    VerifierConfig config_;
    std::vector<Track> tracks_;
    std::vector<char> used_;
    std::vector<CueSet> heldBy_;
    double now_ = 0.0;               ///< camera time of the latest frame, seconds
    std::vector<FlameRun> ownRuns_;  // FlameConcentration's scratch when Update gets none
    int nextId_ = 1;
};

}  // namespace firesmoke
