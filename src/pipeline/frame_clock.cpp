/*
 * Clamps the gap between successive timestamps into a frame period; Advance's result is then the
 * upper bound that SinceFinished works within.
 */
#include "pipeline/frame_clock.h"

#include <algorithm>
#include <cmath>

namespace firesmoke {

double FrameClock::Advance(double timestamp, bool& backwards) {
    backwards = false;
    if (!std::isfinite(timestamp)) {
        // Returns before started_ or last_ change, so a NaN never enters a later subtraction.
        backwards = true;
        return kMinPeriod;
    }
    if (!started_) {
        started_ = true;
        last_ = timestamp;
        return kFirstPeriod;
    }
    const double elapsed = timestamp - last_;
    if (!(elapsed > 0.0)) {
        backwards = true;
        return kMinPeriod;  // keeps last_: the camera's time does not go back
    }
    last_ = timestamp;
    return std::clamp(elapsed, kMinPeriod, kMaxPeriod);
}

double FrameClock::SinceFinished(double timestamp, double elapsed) const {
    if (!hasFinished_ || !std::isfinite(timestamp)) {
        return elapsed;
    }
    // A finish stamped later than this frame gives 0.
    return std::clamp(timestamp - finished_, 0.0, elapsed);
}

}  // namespace firesmoke
