/*
 * Scales a frame by a sine of its clip time, keeping no state between calls.
 */
#include "light_pulse.h"

#include <cmath>

namespace firesmoke {

double PulseLight(cv::Mat& frame, double percent, double seconds) {
    // The negated test also catches a NaN percent.
    if (frame.empty() || !(percent > 0.0)) {
        return 1.0;
    }
    CV_Assert(frame.depth() == CV_8U);
    const double gain = 1.0 + percent / 100.0 * std::sin(2.0 * CV_PI * kLightPulseHz * seconds);
    frame.convertTo(frame, -1, gain);  // saturates to 0..255
    return gain;
}

}  // namespace firesmoke
