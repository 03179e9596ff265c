// What a camera under lights that pulse would have delivered: a clip's frames brightened
// and dimmed in turn.
#ifndef FIRESMOKE_LIGHT_PULSE_H
#define FIRESMOKE_LIGHT_PULSE_H

#include <opencv2/core.hpp>

namespace firesmoke {

/// Largest pulse that `firesmoke eval --light-pulse` applies, percent of the brightness.
constexpr double kMaxLightPulse = 30.0;

/// How often the light pulses, per second. Lamps on 50 Hz mains flicker at 100 Hz, which a
/// camera at 30 frames/s with a short exposure sees beating at 10 Hz; on 60 Hz mains a camera
/// at 25 frames/s sees 5 Hz. 10 Hz is the beat that flames flicker at, the hardest for a
/// detector.
constexpr double kLightPulseHz = 10.0;

/// @brief Scales every pixel of an 8-bit frame by 1 + @p percent / 100 * sin(2 pi
/// kLightPulseHz @p seconds), clipped to 0..255 as a sensor's would be: the whole picture
/// brightens and dims as under fluorescent or cheap LED lights that beat with the camera's
/// frame rate, or under an exposure that hunts.
/// @param frame 8-bit, any number of channels; empty or @p percent of 0 or less leaves it as it is.
/// @param percent the pulse's depth, percent of the brightness, 0 to kMaxLightPulse.
/// @param seconds the frame's time in the clip.
/// @return the gain applied (1 when the frame was left as it is).
double PulseLight(cv::Mat& frame, double percent, double seconds);

}  // namespace firesmoke

#endif  // FIRESMOKE_LIGHT_PULSE_H
