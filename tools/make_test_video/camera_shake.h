// What a shaking camera would have delivered: a clip's frames moved by a random offset each.
#ifndef FIRESMOKE_CAMERA_SHAKE_H
#define FIRESMOKE_CAMERA_SHAKE_H

#include <cstdint>
#include <opencv2/core.hpp>

namespace firesmoke {

/// Largest shake that `firesmoke eval --shake` applies, percent of the frame's width.
constexpr double kMaxCameraShake = 5.0;

/// @brief Moves an 8-bit frame by a random offset, as a camera on a mast or a wall that wind
/// or traffic shakes would deliver it: the offset is drawn afresh for every frame, uniformly
/// over a disc, to a fraction of a pixel (bilinear). The edge that the move uncovers repeats
/// the frame's border. Frames drawn apart jitter against each other at random: the hardest
/// shake for a detector, which sees every edge of the scene move back and forth.
/// @param frame 8-bit, any number of channels; empty or @p percent of 0 or less leaves it as it is.
/// @param percent the disc's radius, percent of the frame's width, 0 to kMaxCameraShake.
/// @param seed which offset: a clip's frame index, say, so that a clip shakes the same way in
///             every run.
/// @return the offset applied (pixels, x to the right, y down).
cv::Point2d ShakeCamera(cv::Mat& frame, double percent, std::uint64_t seed);

}  // namespace firesmoke

#endif  // FIRESMOKE_CAMERA_SHAKE_H
