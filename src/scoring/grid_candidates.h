// From the network's grid of cell probabilities to candidate regions of the working
// frame: connected cells above the candidate level become boxes, and motion and
// flame colour in each box weigh its score.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "config/model_config.h"
#include "scoring/scorer.h"

namespace firesmoke {

/// @brief Maps a cell probability @p p to a score in [0, 1] on which the calibrated
/// threshold @p threshold (0 < threshold < 1) lies at 0.5, linearly on either side.
float CalibratedScore(float p, float threshold);

/// @brief Appends one candidate of @p classId per 8-connected group of cells of @p prob
/// (CV_32F, continuous) at or above half of @p threshold.
/// @param work    the working frame (8-bit BGR); the grid covers all of it.
/// @param motion  the frame's motion magnitude of @p work's size, or empty (no motion evidence).
/// @param minArea smallest box, working-frame pixels; flat boxes are dropped too.
/// @param smokeFullMotion share of a smoke box's pixels that must move for full motion evidence.
/// @param s       reused buffers for the flood fill.
void GridCandidates(const cv::Mat& prob, int classId, float threshold, const cv::Mat& work,
                    const cv::Mat& motion, int minArea, const ColourConfig& colour, double smokeFullMotion,
                    std::vector<Candidate>& out, ScorerScratch& s);

}  // namespace firesmoke
