/*
 * Turns one candidate box into the evidence that EvaluateCues later judges over a window of hits.
 * Brightness is taken for either class; smoke then returns early with at most its locality, while
 * fire goes on to flicker, emission and concentration. A skipped cue keeps its negative default,
 * which the rules read as unmeasured, not as a low value.
 */
#include "verification/cue_measurement.h"

#include <algorithm>
#include <cstdint>

#include "verification/emission.h"
#include "verification/motion_locality.h"

namespace firesmoke {
namespace {

float MeanBrightness(const cv::Mat& work, const cv::Rect& box) {
    const cv::Rect r = box & cv::Rect(0, 0, work.cols, work.rows);
    if (r.empty()) {
        return 0.0f;
    }
    std::uint64_t sum = 0;
    for (int y = r.y; y < r.y + r.height; ++y) {
        const uchar* p = work.ptr<uchar>(y) + 3 * r.x;
        unsigned row = 0;  // at most 255 x the width: no overflow
        for (int x = 0; x < r.width; ++x, p += 3) {
            row += std::max(p[0], std::max(p[1], p[2]));
        }
        sum += row;
    }
    // Divides by the clipped area, so a box that hangs over the frame edge is not darkened by
    // pixels that do not exist.
    return static_cast<float>(static_cast<double>(sum) / r.area());
}

}  // namespace

TrackSample MeasureCues(const Candidate& c, const cv::Mat& work, const FlickerMap* flicker,
                        const cv::Mat* motion, const VerifierConfig& config, std::vector<FlameRun>& runs) {
    TrackSample s;
    s.brightness = MeanBrightness(work, c.box);
    if (c.classId != kFireClass) {
        // One enabled threshold is enough, since both rules read the same locality.
        if ((config.minLocality > 0.0f || config.stillLocality > 0.0f) && motion != nullptr &&
            motion->size() == work.size()) {
            s.locality =
                static_cast<float>(MotionLocality(*motion, c.box, config.flameColour.motionThreshold));
        }
        return s;
    }
    if (flicker != nullptr && flicker->Rate().size() == work.size()) {
        // A camera's first frames cannot show a flicker: their hits wait for later ones
        // rather than count as steady colour.
        if (flicker->CanShow(config.flameFlickerRate)) {
            s.flameFlicker = static_cast<float>(flicker->FlameShare(
                work, c.box, config.flameColour, config.flameFlickerRate, config.flickerMinFlame));
        } else {
            // While no hit in the window has a measured share, this flag lets EvaluateCues hold
            // the track back for flicker.
            s.flickerPending = true;
        }
    }
    if (config.minEmission > 0.0f) {
        s.emission = static_cast<float>(EmissionRatio(work, c.box, config.flameColour));
    }
    if (config.minConcentration > 0.0f) {
        s.concentration = static_cast<float>(FlameConcentration(work, c.box, config.flameColour, runs));
    }
    return s;
}

}  // namespace firesmoke
