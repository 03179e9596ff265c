/*
 * Sizes the working frame and builds the configured scorer, using the colour scorer for every name
 * but "network".
 */
#include "scoring/scorer.h"

#include <algorithm>
#include <cmath>

#include "scoring/colour_scorer.h"
#include "scoring/network_scorer.h"

namespace firesmoke {

cv::Size WorkingSize(cv::Size frame, int workWidth) {
    if (frame.width <= workWidth) {
        return frame;
    }
    // A 1920 x 1080 frame at width 640 becomes 640 x 360; the minimum of 1 keeps a very flat frame
    // from rounding to no rows.
    const double scale = static_cast<double>(workWidth) / frame.width;
    return {workWidth, std::max(1, static_cast<int>(std::lround(frame.height * scale)))};
}

std::unique_ptr<Scorer> MakeScorer(const ModelConfig& config) {
    // LoadModelConfig accepts only scorers that exist here.
    if (config.scorer == "network") {
        return std::make_unique<NetworkScorer>(config.network, config.colour, config.workWidth);
    }
    return std::make_unique<ColourScorer>(config.colour, config.workWidth);
}

}  // namespace firesmoke
