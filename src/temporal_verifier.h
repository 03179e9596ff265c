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

#include <array>
#include <opencv2/core.hpp>
#include <vector>

#include "flame_bodies.h"
#include "flicker.h"
#include "scorer.h"
#include "verifier_cues.h"

namespace firesmoke {

/// Samples a track keeps: the longest vote window (kMaxSmokeWindow) at the fastest
/// frame rate the clock admits (FrameClock, 60 frames per second).
constexpr int kMaxTrackSamples = 64;
/// Longest vote window of smoke tracks, seconds.
constexpr double kMaxSmokeWindow = 1.0;
/// Frames that a window spans at least, however slow the camera.
constexpr int kMinWindowFrames = 5;

/// @brief The verification rules. Values come from the detector's constants.
struct VerifierConfig {
    int voteWindow = 15;         ///< frames at the reference rate that a track remembers
    int voteThreshold = 8;       ///< high-score hits (of voteWindow) that confirm a track
    int lowVoteThreshold = 6;    ///< low-score hits (of voteWindow) that confirm a flickering fire track
    double referenceFps = 25.0;  ///< frame rate at which the counts above are frames
    /// Window of smoke tracks in seconds (smoke builds up over seconds), at most
    /// kMaxSmokeWindow; 0 gives smoke the window of fire, voteWindow frames at the reference rate.
    double smokeWindow = 0.0;
    float highConf = 0.5f;      ///< score of a high hit
    float lowConfFire = 0.25f;  ///< score of a low hit (fire only)
    float boxChange = 0.05f;    ///< a track whose box changed less over the window is static
    double flickerStd = 3.0;    ///< std of the box's brightness that counts as flicker
    int flickerMinSamples = 6;  ///< brightness samples needed to judge flicker
    int maxTracks = 32;         ///< tracks kept per camera
    /// Flame flicker: a fire track is confirmed only while, over the hits in its window,
    /// the median share of its flame-coloured pixels that flicker (reversal rate at least
    /// flameFlickerRate on FlickerMap's 0..255 scale) is at least minFlameFlicker.
    /// Orange cloth, signs, shirts and lamps have the colour but not the flicker.
    ColourConfig flameColour;
    int flameFlickerRate = 96;
    float minFlameFlicker = 0.01f;
    /// Light: a fire track is confirmed only while, over the hits in its window, the
    /// median EmissionRatio of its box is at least minEmission (0 turns the rule off).
    /// A lit cloth is darker than the wall the light falls on; a flame is not.
    float minEmission = 0.0f;
    /// Bodies: a fire track is confirmed only while, over the hits in its window, the
    /// median FlameConcentration of its box is at least minConcentration (0 turns the
    /// rule off). A fire is a few bodies of flame; a lit sign is many small lights.
    float minConcentration = 0.0f;
    /// Sure fire: a fire track whose median model confidence over the window is at least
    /// sureScore (0 turns it off) and whose box covers at least sureArea of the frame is
    /// not held back by flicker, light or bodies.
    float sureScore = 0.0f;
    float sureArea = 0.005f;
    /// Locality: a smoke track is confirmed only while the median MotionLocality of its
    /// box over the window is at least minLocality (0 turns the rule off).
    float minLocality = 0.0f;
};

/// @brief One frame's evidence for a track.
struct TrackSample {
    double time = 0.0;    ///< camera time of the frame, seconds
    float weight = 0.0f;  ///< seconds that the frame stands for (time since the previous one)
    bool hit = false;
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
    /// @brief Confirms or unconfirms @p t; returns the cues that it lacks.
    CueSet Evaluate(Track& t, float sensitivity, double window, double frameArea) const;
    /// @brief What a hit's box shows in this frame: brightness, and for fire its flicker,
    /// light and bodies.
    TrackSample Measure(const Candidate& c, const cv::Mat& work, const FlickerMap* flicker,
                        std::vector<FlameRun>& runs, const cv::Mat* motion) const;

    VerifierConfig config_;
    std::vector<Track> tracks_;
    std::vector<char> used_;
    std::vector<CueSet> heldBy_;
    double now_ = 0.0;               ///< camera time of the latest frame, seconds
    std::vector<FlameRun> ownRuns_;  // FlameConcentration's scratch when Update gets none
    int nextId_ = 1;
};

/// @brief Intersection over union of two boxes (0 when either is empty).
float IoU(const cv::Rect& a, const cv::Rect& b);

}  // namespace firesmoke
