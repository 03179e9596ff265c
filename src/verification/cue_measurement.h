// What a hit's box shows in one frame, for the cues of verifier_cues.h: its
// brightness, for fire its flicker, light and bodies, for smoke its locality.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "pipeline/flicker.h"
#include "scoring/scorer.h"
#include "verification/flame_bodies.h"
#include "verification/track.h"
#include "verification/verifier_config.h"

namespace firesmoke {

/// @brief Measures the cues of candidate @p c in the working frame @p work. Cues whose
/// rule is off in @p config, or whose input is missing, stay unmeasured (< 0).
/// @param flicker the camera's flicker map of @p work's size, or null (no flicker measured).
/// @param motion  the frame's motion magnitude of @p work's size, or null (no locality measured).
/// @param runs    scratch for FlameConcentration.
/// @return the sample without time, weight or hit; the caller adds them.
TrackSample MeasureCues(const Candidate& c, const cv::Mat& work, const FlickerMap* flicker,
                        const cv::Mat* motion, const VerifierConfig& config, std::vector<FlameRun>& runs);

}  // namespace firesmoke
