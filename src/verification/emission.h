// Light emission: flames give off light, so they are among the brightest things
// near them. An orange cloth, a shirt or a painted wall has the colour of flames
// but only reflects the light of a lamp or the sun, and what that light falls on
// around it (a white wall, a ceiling) is as bright or brighter.
#pragma once

#include <opencv2/core.hpp>

#include "config/model_config.h"

namespace firesmoke {

/// @brief How bright the flame-coloured pixels of @p box are against the pixels around
/// them that lack flame colour.
///
/// Both sides are the 90th percentile of luma (OpenCV's grey weights): the flame side
/// over @p box, the surroundings over @p box grown by half its width and height on each
/// side, clipped to the frame. Above 1 the flame colour is the brightest thing around,
/// as a flame is; a lit cloth before a white wall lies near 0.5.
/// @param work   8-bit BGR working frame.
/// @param box    region in @p work's pixels (clipped to it).
/// @param colour the flame colour rule.
/// @return the ratio (the surroundings' percentile counts as at least 1), or a negative
///         value when either side has fewer than kMinEmissionPixels pixels.
double EmissionRatio(const cv::Mat& work, const cv::Rect& box, const ColourConfig& colour);

/// Fewest pixels on either side for EmissionRatio to judge.
constexpr int kMinEmissionPixels = 20;

}  // namespace firesmoke
