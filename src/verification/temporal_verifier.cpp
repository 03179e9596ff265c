#include "verification/temporal_verifier.h"

#include <algorithm>

#include "verification/cue_measurement.h"
#include "verification/cue_rules.h"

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

// The unused candidate of @p t's class that overlaps @p t most (at least kMatchIoU,
// or a centre inside the other box); -1 when there is none.
int BestMatch(const Track& t, const std::vector<Candidate>& candidates, const std::vector<char>& used) {
    int best = -1;
    float bestIoU = 0.0f;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Candidate& c = candidates[i];
        if (used[i] != 0 || c.classId != t.classId) {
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
    return best;
}

}  // namespace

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
        TrackSample s = MeasureCues(c, work, flicker, motion, config_, scratch);
        s.time = frame.time;
        s.weight = frame.weight;
        return s;
    };
    used_.assign(candidates.size(), 0);

    // Greedy matching: each track takes its best unused candidate of its class.
    for (auto& t : tracks_) {
        const int best = BestMatch(t, candidates, used_);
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
        t.born = now_;
        t.MarkHit(candidates[i], measure(candidates[i]), WindowSeconds(elapsed, t.classId));
        tracks_.push_back(t);
    }

    heldBy_.clear();
    for (auto& t : tracks_) {
        heldBy_.push_back(EvaluateCues(t, config_, sensitivity, WindowSeconds(elapsed, t.classId),
                                       static_cast<double>(work.total())));
        if (t.state == Track::State::Confirmed && t.seenNow) {
            confirmed.push_back({t.classId, t.box, t.confidence});
        }
    }
}

}  // namespace firesmoke
