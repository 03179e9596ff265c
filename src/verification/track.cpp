/*
 * Keeps a track's recent samples in a fixed ring and computes the statistics of its current window
 * from them. MarkHit and MarkMissed each add one sample through Push, which also drops the samples
 * that have aged out, so the statistics need no time check of their own. A miss takes a place in
 * the ring too, but without the hit flag, and the statistics pass over it. Sample times must not
 * go backwards, since Push drops samples from the oldest end only.
 */
#include "verification/track.h"

#include <algorithm>
#include <cmath>

namespace firesmoke {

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
        // With frames 0.04 s apart and a window of 0.6 s, the 16th sample finds the first one 0.6
        // s old and drops it, so 15 remain.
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
    // Counted after Push, so a hit that has just aged out no longer keeps the track alive.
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
    // Rounding can make the variance of nearly equal values slightly negative, and the root would
    // then be NaN.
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
    // An even count gives the upper of the two middle values: 3 for 1, 2, 3, 4.
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), mid, values.begin() + static_cast<std::ptrdiff_t>(n));
    return *mid;
}

bool Track::FlickerPending() const {
    for (int i = 0; i < filled_; ++i) {
        if (At(i).hit && At(i).flickerPending) {
            return true;
        }
    }
    return false;
}

float Track::BoxChange() const {
    float change = 0.0f;
    for (int i = 0; i < filled_; ++i) {
        const auto& s = At(i);
        if (s.hit) {
            // A miss leaves the track's box as it was, so the comparison is then with the box of
            // the last hit.
            change = std::max(change, 1.0f - IoU(s.box, box));
        }
    }
    return change;
}

}  // namespace firesmoke
