// What a noisier camera would have delivered: a clip's frames with sensor noise added.
#ifndef FIRESMOKE_SENSOR_NOISE_H
#define FIRESMOKE_SENSOR_NOISE_H

#include <cstdint>
#include <opencv2/core.hpp>

namespace firesmoke {

/// Largest noise that `firesmoke eval --noise` adds, grey levels.
constexpr double kMaxSensorNoise = 32.0;

/// @brief Adds Gaussian noise of standard deviation @p sigma grey levels, drawn afresh for
/// every pixel and channel, to an 8-bit frame; the values are clipped to 0..255 as a
/// sensor's would be. The same @p seed gives the same noise.
/// @param frame 8-bit, any number of channels; empty or @p sigma of 0 or less leaves it as it is.
/// @param sigma grey levels, 0 to kMaxSensorNoise.
/// @param seed which noise: a clip's frame index, say, so that a clip gets the same noise
///             in every run.
void AddSensorNoise(cv::Mat& frame, double sigma, std::uint64_t seed);

}  // namespace firesmoke

#endif  // FIRESMOKE_SENSOR_NOISE_H
