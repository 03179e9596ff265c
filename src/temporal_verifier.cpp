#include "temporal_verifier.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>

#include "emission.h"
#include "motion_locality.h"

namespace firesmoke {
namespace {

// Tracks a camera's list has room for from the start.
constexpr int kUsualTracks = 8;

// Tracks and candidates match when they overlap this much, or when one's centre
// lies inside the other (flames change shape a lot from frame to frame).
constexpr float kMatchIoU = 0.1f;

bool CentreInside(const cv::Rect& a, const cv::Rect& b) {
    const cv::Point ca(a.x + a.width / 2, a.y + a.height / 2);
    const cv::Point cb(b.x + b.width / 2, b.y + b.height / 2);
    return b.contains(ca) || a.contains(cb);
}

float MeanBrightness(const cv::Mat& work, const cv::Rect& box) {
    const cv::Rect r = box & cv::Rect(0, 0, work.cols, work.rows);
    if (r.empty()) {
        return 0.0f;
    }
    std::uint64_t sum = 0;
    for (int y = r.y; y < r.y + r.height; ++y) {
        const uchar* p = work.ptr<uchar>(y) + 3 * r.x;
        unsigned row = 0;  // at most 255 x the width: no overflow
        for (int x = 0; x < r.width; ++x, p += 3) {
            row += std::max(p[0], std::max(p[1], p[2]));
        }
        sum += row;
    }
    return static_cast<float>(static_cast<double>(sum) / r.area());
}

}  // namespace

float IoU(const cv::Rect& a, const cv::Rect& b) {
    const int inter = (a & b).area();
    const int uni = a.area() + b.area() - inter;
    return uni > 0 ? static_cast<float>(inter) / static_cast<float>(uni) : 0.0f;
}

void Track::Push(const TrackSample& s, double window) {
    if (filled_ == kMaxTrackSamples) {  // the clock keeps a window within the ring; this is a guard
        first_ = (first_ + 1) % kMaxTrackSamples;
        --filled_;
    }
    samples_[static_cast<std::size_t>((first_ + filled_) % kMaxTrackSamples)] = s;
    ++filled_;
    // A sample leaves the window once it is a whole window old (a little slack keeps
    // sums of frame periods from dropping a sample that sits on the edge).
    while (filled_ > 0 && s.time - At(0).time > window - 1e-4) {
        first_ = (first_ + 1) % kMaxTrackSamples;
        --filled_;
    }
}

void Track::MarkHit(const Candidate& c, const TrackSample& measured, double window) {
    box = c.box;
    seenNow = true;
    TrackSample s = measured;
    s.hit = true;
    s.score = c.score;
    s.model = c.model;
    s.box = c.box;
    Push(s, window);
}

void Track::MarkMissed(const TrackSample& frame, double window) {
    seenNow = false;
    TrackSample s;
    s.time = frame.time;
    s.weight = frame.weight;
    Push(s, window);
    if (Votes(0.0f) == 0) {
        state = State::Lost;
    }
}

double Track::HitTime(float minScore) const {
    double seconds = 0.0;
    for (int i = 0; i < filled_; ++i) {
        const auto& s = At(i);
        seconds += (s.hit && s.score >= minScore) ? s.weight : 0.0;
    }
    return seconds;
}

int Track::Votes(float minScore) const {
    int votes = 0;
    for (int i = 0; i < filled_; ++i) {
        const auto& s = At(i);
        votes += (s.hit && s.score >= minScore) ? 1 : 0;
    }
    return votes;
}

float Track::MeanHitScore() const {
    double sum = 0.0;
    int n = 0;
    for (int i = 0; i < filled_; ++i) {
        const auto& s = At(i);
        if (s.hit) {
            sum += s.score;
            ++n;
        }
    }
    return n > 0 ? static_cast<float>(sum / n) : 0.0f;
}

double Track::BrightnessStd(int& samples) const {
    double sum = 0.0, sq = 0.0;
    samples = 0;
    for (int i = 0; i < filled_; ++i) {
        const auto& s = At(i);
        if (s.hit) {
            sum += s.brightness;
            sq += static_cast<double>(s.brightness) * s.brightness;
            ++samples;
        }
    }
    if (samples < 2) {
        return 0.0;
    }
    const double mean = sum / samples;
    return std::sqrt(std::max(0.0, sq / samples - mean * mean));
}

float Track::MedianOf(float TrackSample::*value) const {
    std::array<float, kMaxTrackSamples> values{};
    std::size_t n = 0;
    for (int i = 0; i < filled_; ++i) {
        const auto& s = At(i);
        if (s.hit && s.*value >= 0.0f) {
            values[n++] = s.*value;
        }
    }
    if (n == 0) {
        return -1.0f;
    }
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), mid, values.begin() + static_cast<std::ptrdiff_t>(n));
    return *mid;
}

float Track::BoxChange() const {
    float change = 0.0f;
    for (int i = 0; i < filled_; ++i) {
        const auto& s = At(i);
        if (s.hit) {
            change = std::max(change, 1.0f - IoU(s.box, box));
        }
    }
    return change;
}

TemporalVerifier::TemporalVerifier(const VerifierConfig& config) : config_(config) {
    config_.voteWindow = std::max(config_.voteWindow, 1);
    config_.referenceFps = config_.referenceFps > 0.0 ? config_.referenceFps : 25.0;
    // Room for the few tracks a camera usually has: a camera that meets more grows its
    // list once. Reserving all maxTracks would cost every camera 32 tracks' samples.
    const auto usual = static_cast<std::size_t>(std::min(config_.maxTracks, kUsualTracks));
    tracks_.reserve(usual);
    heldBy_.reserve(usual);
}

void TemporalVerifier::Reset() {
    tracks_.clear();
    heldBy_.clear();
    now_ = 0.0;
}

double TemporalVerifier::WindowSeconds(double elapsed, int classId) const {
    const double base = classId == kSmokeClass && config_.smokeWindow > 0.0
                            ? std::min(config_.smokeWindow, kMaxSmokeWindow)
                            : config_.voteWindow / config_.referenceFps;
    return std::max(base, kMinWindowFrames * elapsed);
}

TrackSample TemporalVerifier::Measure(const Candidate& c, const cv::Mat& work, const FlickerMap* flicker,
                                      std::vector<FlameRun>& runs, const cv::Mat* motion) const {
    TrackSample s;
    s.brightness = MeanBrightness(work, c.box);
    if (c.classId != kFireClass) {
        if (config_.minLocality > 0.0f && motion != nullptr && motion->size() == work.size()) {
            s.locality =
                static_cast<float>(MotionLocality(*motion, c.box, config_.flameColour.motionThreshold));
        }
        return s;
    }
    if (flicker != nullptr && flicker->Rate().size() == work.size()) {
        s.flameFlicker = static_cast<float>(
            flicker->FlameShare(work, c.box, config_.flameColour, config_.flameFlickerRate));
    }
    if (config_.minEmission > 0.0f) {
        s.emission = static_cast<float>(EmissionRatio(work, c.box, config_.flameColour));
    }
    if (config_.minConcentration > 0.0f) {
        s.concentration = static_cast<float>(FlameConcentration(work, c.box, config_.flameColour, runs));
    }
    return s;
}

void TemporalVerifier::Update(const std::vector<Candidate>& candidates, const cv::Mat& work,
                              float sensitivity, std::vector<Confirmation>& confirmed,
                              const FlickerMap* flicker, std::vector<FlameRun>* runs, double elapsed,
                              const cv::Mat* motion) {
    confirmed.clear();
    std::vector<FlameRun>& scratch = runs != nullptr ? *runs : ownRuns_;
    if (!(elapsed > 0.0)) {
        elapsed = 1.0 / config_.referenceFps;
    }
    now_ += elapsed;
    TrackSample frame;
    frame.time = now_;
    frame.weight = static_cast<float>(elapsed);
    const auto measure = [&](const Candidate& c) {
        TrackSample s = Measure(c, work, flicker, scratch, motion);
        s.time = frame.time;
        s.weight = frame.weight;
        return s;
    };
    used_.assign(candidates.size(), 0);

    // Greedy matching: each track takes its best unused candidate of its class.
    for (auto& t : tracks_) {
        int best = -1;
        float bestIoU = 0.0f;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const Candidate& c = candidates[i];
            if (used_[i] != 0 || c.classId != t.classId) {
                continue;
            }
            float iou = IoU(t.box, c.box);
            if (iou < kMatchIoU && CentreInside(t.box, c.box)) {
                iou = kMatchIoU;
            }
            if (iou >= kMatchIoU && iou > bestIoU) {
                best = static_cast<int>(i);
                bestIoU = iou;
            }
        }
        if (best >= 0) {
            used_[static_cast<std::size_t>(best)] = 1;
            const Candidate& c = candidates[static_cast<std::size_t>(best)];
            t.MarkHit(c, measure(c), WindowSeconds(elapsed, t.classId));
        } else {
            t.MarkMissed(frame, WindowSeconds(elapsed, t.classId));
        }
    }
    tracks_.erase(std::remove_if(tracks_.begin(), tracks_.end(),
                                 [](const Track& t) { return t.state == Track::State::Lost; }),
                  tracks_.end());

    // New candidates start tentative tracks while there is room.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (used_[i] != 0 || static_cast<int>(tracks_.size()) >= config_.maxTracks) {
            continue;
        }
        Track t;
        t.id = nextId_++;
        t.classId = candidates[i].classId;
        t.MarkHit(candidates[i], measure(candidates[i]), WindowSeconds(elapsed, t.classId));
        tracks_.push_back(t);
    }

    heldBy_.clear();
    for (auto& t : tracks_) {
        heldBy_.push_back(
            Evaluate(t, sensitivity, WindowSeconds(elapsed, t.classId), static_cast<double>(work.total())));
        if (t.state == Track::State::Confirmed && t.seenNow) {
            confirmed.push_back({t.classId, t.box, t.confidence});
        }
    }
}

CueSet TemporalVerifier::Evaluate(Track& t, float sensitivity, double window, double frameArea) const {
    // Sensitivity 0.5 keeps the thresholds; 1 halves them, 0 raises them by half.
    const float factor = 1.5f - std::clamp(sensitivity, 0.0f, 1.0f);
    const float highThr = config_.highConf * factor;
    const float lowThr = config_.lowConfFire * factor;
    // The vote counts are frames of voteWindow: as shares of the window, in seconds.
    const double perVote = window / config_.voteWindow;

    const double highTime = t.HitTime(highThr);
    const bool high = highTime >= config_.voteThreshold * perVote - 1e-6;

    bool lowFlicker = false;
    const double lowTime = t.HitTime(lowThr);
    if (!high && t.classId == kFireClass && lowTime >= config_.lowVoteThreshold * perVote - 1e-6) {
        int samples = 0;
        const double std = t.BrightnessStd(samples);
        lowFlicker = samples >= config_.flickerMinSamples && std > config_.flickerStd;
    }

    CueSet lacking = 0;
    if (!high && !lowFlicker) {
        lacking |= Bit(Cue::Votes);
    }
    // A box that has not changed over the window is a fixed light, a painting or a
    // sign, whatever its colour.
    if (t.HitTime(0.0f) >= config_.lowVoteThreshold * perVote - 1e-6 && t.BoxChange() < config_.boxChange) {
        lacking |= Bit(Cue::Moving);
    }
    // Flames flicker: a fire-coloured region whose colour holds still is cloth, a sign or a lamp.
    // And they give off light: one that is darker than what surrounds it is lit, not burning.
    // And they burn in a few bodies: colour scattered over many small spots is a sign's lights.
    // Unless the model is sure of a large region: a distant fire flickers too little.
    const bool sure = config_.sureScore > 0.0f && t.MedianModel() >= config_.sureScore &&
                      t.box.area() >= config_.sureArea * frameArea;
    if (t.classId == kSmokeClass) {
        const float locality = t.MedianLocality();
        if (locality >= 0.0f && locality < config_.minLocality) {
            lacking |= Bit(Cue::Local);
        }
    }
    if (t.classId == kFireClass && !sure) {
        const float flicker = t.MedianFlameFlicker();
        const float emission = t.MedianEmission();
        const float concentration = t.MedianConcentration();
        if (flicker >= 0.0f && flicker < config_.minFlameFlicker) {
            lacking |= Bit(Cue::Flicker);
        }
        if (emission >= 0.0f && emission < config_.minEmission) {
            lacking |= Bit(Cue::Light);
        }
        if (concentration >= 0.0f && concentration < config_.minConcentration) {
            lacking |= Bit(Cue::Bodies);
        }
    }

    if (lacking == 0) {
        // 0.5 marks the confirmation boundary; stronger and longer evidence goes towards 1.
        const double share = (high ? highTime : lowTime) / window;
        const float conf = 0.5f * (1.0f + t.MeanHitScore() * static_cast<float>(share));
        t.Confirm(std::clamp(conf, 0.5f, 1.0f));
    } else {
        t.Unconfirm();
    }
    return lacking;
}

}  // namespace firesmoke
