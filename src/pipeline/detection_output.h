// Last stage: working-frame boxes to the caller's records.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "IVEKCustomClass.h"
#include "config/runtime_params.h"
#include "verification/temporal_verifier.h"

namespace firesmoke {

/// @brief @p box of the working frame (of size @p work) in the pixels of the caller's
/// frame (of size @p frame): scaled outwards to whole pixels and clipped to the frame.
cv::Rect ToFrame(const cv::Rect& box, cv::Size work, cv::Size frame);

/// @brief Appends @p found to @p out as CustomDetection records.
///
/// Boxes are scaled from @p work to @p frame, clipped to the frame, and dropped when
/// smaller than @p minArea frame pixels, below @p threshold (or, for smoke, below the
/// host's SmokeScore), or centred inside an exclusive rectangle.
void AppendDetections(const std::vector<Confirmation>& found, cv::Size work, cv::Size frame, float threshold,
                      double minArea, const RuntimeParams& params, std::vector<CustomDetection>& out);

}  // namespace firesmoke
