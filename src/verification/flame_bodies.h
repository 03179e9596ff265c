// Flame bodies: a fire is one body of flame, or a few, so most of the flame-coloured
// pixels of its box join up into a few connected regions. A neon sign, a string of
// bulbs or the lights of a street at night have the colour in many small, separate
// spots, none of which holds much of it.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "config/model_config.h"

namespace firesmoke {

/// @brief A horizontal run of flame-coloured pixels, a node of the region labelling.
struct FlameRun {
    int x0 = 0, x1 = 0;  ///< first and last column, inclusive
    int parent = 0;      ///< union-find link to a run of the same region
    int pixels = 0;      ///< pixels of the region, once gathered at its root
};

/// Regions that count as the fire's bodies.
constexpr int kFlameBodies = 3;
/// Fewest flame-coloured pixels for FlameConcentration to judge.
constexpr int kMinConcentrationPixels = 20;

/// @brief Share of the flame-coloured pixels of @p box that lie in its kFlameBodies
/// largest 8-connected regions of flame colour.
///
/// 1 when the colour forms at most kFlameBodies regions; a flame with a few sparks or
/// embers lies near 1, the bulbs and letters of a lit sign far below.
/// @param work   8-bit BGR working frame.
/// @param box    region in @p work's pixels (clipped to it); regions are cut at its edge.
/// @param colour the flame colour rule.
/// @param runs   scratch for the labelling, reused from call to call (it only grows).
/// @return the share in (0, 1], or a negative value when @p box holds fewer than
///         kMinConcentrationPixels flame-coloured pixels.
double FlameConcentration(const cv::Mat& work, const cv::Rect& box, const ColourConfig& colour,
                          std::vector<FlameRun>& runs);

}  // namespace firesmoke
