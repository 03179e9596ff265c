// Motion locality: smoke rises from its source through a still scene, so the pixels
// that change are in its box more than around it. Fog, mist, low cloud and haze drift
// as a whole, and a change of light or a shaken camera changes everything: there the
// box moves no more than its surroundings.
#pragma once

#include <opencv2/core.hpp>

namespace firesmoke {

/// @brief How much more of @p box moves than of the ring around it.
///
/// The ring is @p box grown by half its width and height on each side, clipped to the
/// frame, without the box. Both sides are the share of pixels whose motion value is at
/// least @p threshold; the ring's share counts as at least 1/100.
/// @param motion    8-bit motion magnitude of the working frame (MotionModel::Update).
/// @param box       region in @p motion's pixels (clipped to it).
/// @param threshold motion value that counts as moving.
/// @return the ratio, or a negative value when the box or the ring has fewer than
///         kMinLocalityPixels pixels (a box that fills the frame has no surroundings).
double MotionLocality(const cv::Mat& motion, const cv::Rect& box, int threshold);

/// Fewest pixels on either side for MotionLocality to judge.
constexpr int kMinLocalityPixels = 64;

}  // namespace firesmoke
