/*
 * Confidence is tested first, on the raw confirmation; only survivors are mapped by ToFrame, and
 * area and exclusion are then judged on the clipped box in caller pixels. No state is kept between
 * calls, and records already in the output list stay.
 */
#include "pipeline/detection_output.h"

#include <algorithm>
#include <cmath>

#include "scoring/scorer.h"

namespace firesmoke {

namespace {

// The rectangles are fractions of the frame, edges included; a box that overlaps one but is
// centred outside it is kept.
bool InExclusiveArea(const cv::Rect& box, cv::Size frame, const RuntimeParams& params) {
    const float cx =
        (static_cast<float>(box.x) + 0.5f * static_cast<float>(box.width)) / static_cast<float>(frame.width);
    const float cy = (static_cast<float>(box.y) + 0.5f * static_cast<float>(box.height)) /
                     static_cast<float>(frame.height);
    for (int i = 0; i < params.exclusiveCount; ++i) {
        const cv::Rect2f& r = params.exclusive[static_cast<std::size_t>(i)];
        if (cx >= r.x && cx <= r.x + r.width && cy >= r.y && cy <= r.y + r.height) {
            return true;
        }
    }
    return false;
}

}  // namespace

cv::Rect ToFrame(const cv::Rect& box, cv::Size work, cv::Size frame) {
    const double sx = static_cast<double>(frame.width) / work.width;
    const double sy = static_cast<double>(frame.height) / work.height;
    const int x0 = static_cast<int>(std::floor(box.x * sx));
    const int y0 = static_cast<int>(std::floor(box.y * sy));
    // Scales the far edge, not the width: at scale 1.5625, x 3 and width 1 give 4 to 7, where a
    // width rounded up to 2 would stop short of 6.25.
    const int x1 = static_cast<int>(std::ceil((box.x + box.width) * sx));
    const int y1 = static_cast<int>(std::ceil((box.y + box.height) * sy));
    return cv::Rect(x0, y0, x1 - x0, y1 - y0) & cv::Rect(0, 0, frame.width, frame.height);
}

void AppendDetections(const std::vector<Confirmation>& found, cv::Size work, cv::Size frame, float threshold,
                      double minArea, const RuntimeParams& params, std::vector<CustomDetection>& out) {
    for (const auto& f : found) {
        const float conf = std::clamp(f.confidence, 0.0f, 1.0f);
        // Negated so that NaN is dropped too. Smoke must pass both limits: with 0.3 and 0.5, smoke
        // at 0.4 goes.
        if (!(conf >= threshold) || (f.classId == kSmokeClass && conf < params.smokeScore)) {
            continue;
        }
        const cv::Rect box = ToFrame(f.box, work, frame);
        // The empty test comes first: a non-empty box guarantees the non-zero frame sides
        // InExclusiveArea divides by.
        if (box.empty() || box.area() < minArea || InExclusiveArea(box, frame, params)) {
            continue;
        }
        CustomDetection d;
        d.classId = f.classId;
        d.confidence = conf;
        d.box = box;
        d.text = f.classId == kFireClass ? "fire" : "smoke";
        out.push_back(std::move(d));
    }
}

}  // namespace firesmoke
