#include "scoring/grid_candidates.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "pipeline/motion.h"

namespace firesmoke {

namespace {

// Standard deviation (grey levels) below which a region counts as flat.
constexpr double kFlatStdDev = 2.0;

// Share of a fire box's pixels that must move for full motion evidence: flames move
// in a small part of their box. Smoke's share comes from the model folder, since a
// plume drifts through most of its box, whereas a wall or a pole that people walk
// past changes in a few of its pixels.
constexpr double kFireFullMotion = 0.1;

// Share of the pixels of @p box whose motion value is at least @p threshold.
double MovingShare(const cv::Mat& motion, const cv::Rect& box, int threshold) {
    return box.area() > 0 ? CountMoving(motion, box, threshold) / static_cast<double>(box.area()) : 0.0;
}

// Share of the pixels of @p box that have the colour of flames.
double FireColourShare(const cv::Mat& work, const cv::Rect& box, const ColourConfig& c) {
    int hits = 0;
    for (int y = box.y; y < box.y + box.height; ++y) {
        const uchar* p = work.ptr<uchar>(y) + 3 * box.x;
        for (int x = 0; x < box.width; ++x, p += 3) {
            const int b = p[0], g = p[1], r = p[2];
            hits += c.IsFlame(b, g, r) ? 1 : 0;
        }
    }
    return box.area() > 0 ? hits / static_cast<double>(box.area()) : 0.0;
}

}  // namespace

float CalibratedScore(float p, float threshold) {
    if (p <= threshold) {
        return 0.5f * p / threshold;
    }
    return 0.5f + 0.5f * (p - threshold) / (1.0f - threshold);
}

void GridCandidates(const cv::Mat& prob, int classId, float threshold, const cv::Mat& work,
                    const cv::Mat& motion, int minArea, const ColourConfig& colour, double smokeFullMotion,
                    std::vector<Candidate>& out, ScorerScratch& s) {
    // Cells at half the calibrated threshold (a score of 0.25) are candidates; each
    // 8-connected group of them is one region. The grid is a few hundred cells, so a
    // flood fill over reused buffers finds the groups, their bounds and their best
    // cell at once, without allocating.
    CV_Assert(prob.type() == CV_32F && prob.isContinuous());
    const float cut = 0.5f * threshold;
    const int cols = prob.cols, cells = prob.rows * prob.cols;
    const float* p = prob.ptr<float>();
    s.counts.assign(static_cast<std::size_t>(cells), 0);  // 1 once a cell belongs to a region
    // Cell edges in the working frame: the grid covers the whole frame, whatever its size.
    const auto edgeX = [&](int cx) { return cx * work.cols / cols; };
    const auto edgeY = [&](int cy) { return cy * work.rows / prob.rows; };
    for (int seed = 0; seed < cells; ++seed) {
        if (p[seed] < cut || s.counts[static_cast<std::size_t>(seed)] != 0) {
            continue;
        }
        float best = 0.0f;
        int left = cols, top = prob.rows, right = -1, bottom = -1;
        s.cells.assign(1, seed);
        s.counts[static_cast<std::size_t>(seed)] = 1;
        while (!s.cells.empty()) {
            const int cell = s.cells.back();
            s.cells.pop_back();
            const int cx = cell % cols, cy = cell / cols;
            best = std::max(best, p[cell]);
            left = std::min(left, cx);
            right = std::max(right, cx);
            top = std::min(top, cy);
            bottom = std::max(bottom, cy);
            for (int y = std::max(0, cy - 1); y <= std::min(prob.rows - 1, cy + 1); ++y) {
                for (int x = std::max(0, cx - 1); x <= std::min(cols - 1, cx + 1); ++x) {
                    const int next = y * cols + x;
                    if (p[next] >= cut && s.counts[static_cast<std::size_t>(next)] == 0) {
                        s.counts[static_cast<std::size_t>(next)] = 1;
                        s.cells.push_back(next);
                    }
                }
            }
        }
        const cv::Rect box(cv::Point(edgeX(left), edgeY(top)),
                           cv::Point(edgeX(right + 1), edgeY(bottom + 1)));
        if (box.empty()) {
            continue;
        }
        if (box.area() < minArea) {
            continue;
        }
        // A flat region (a blank frame, a lost signal, a plain wall) carries no
        // evidence of anything, whatever the network makes of it.
        cv::Scalar mean, stddev;
        cv::meanStdDev(work(box), mean, stddev);
        if (std::max({stddev[0], stddev[1], stddev[2]}) < kFlatStdDev) {
            continue;
        }
        double factor = 1.0;  // without history the calibrated probability is the evidence
        if (!motion.empty()) {
            // Fire flickers and smoke drifts: a region that does not change at all is
            // a lamp, a sunset, fog or a wall until it does.
            const double moving = MovingShare(motion, box, colour.motionThreshold);
            factor = classId == kFireClass ? 0.4 + 0.6 * std::min(1.0, moving / kFireFullMotion)
                                           : 0.2 + 0.8 * std::min(1.0, moving / smokeFullMotion);
        }
        if (classId == kFireClass) {
            // Flame colour in the box adds evidence; a "fire" with none of it loses some.
            factor *= 0.8 + 0.4 * std::min(1.0, FireColourShare(work, box, colour) / 0.1);
        }
        const float model = CalibratedScore(best, threshold);
        const float score = static_cast<float>(model * factor);
        out.push_back({classId, box, std::clamp(score, 0.0f, 1.0f), std::clamp(model, 0.0f, 1.0f)});
    }
}

}  // namespace firesmoke
