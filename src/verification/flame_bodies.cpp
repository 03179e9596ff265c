#include "verification/flame_bodies.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace firesmoke {
namespace {

// Root of run @p i's region, halving the path on the way.
int Find(std::vector<FlameRun>& runs, int i) {
    while (runs[static_cast<std::size_t>(i)].parent != i) {
        FlameRun& r = runs[static_cast<std::size_t>(i)];
        r.parent = runs[static_cast<std::size_t>(r.parent)].parent;
        i = r.parent;
    }
    return i;
}

void Join(std::vector<FlameRun>& runs, int a, int b) {
    a = Find(runs, a);
    b = Find(runs, b);
    if (a != b) {  // the older run stays the root: links always point back
        runs[static_cast<std::size_t>(std::max(a, b))].parent = std::min(a, b);
    }
}

}  // namespace

double FlameConcentration(const cv::Mat& work, const cv::Rect& box, const ColourConfig& colour,
                          std::vector<FlameRun>& runs) {
    CV_Assert(work.type() == CV_8UC3);
    const cv::Rect r = box & cv::Rect(0, 0, work.cols, work.rows);
    runs.clear();
    int total = 0;
    int previous = 0;  // first run of the row above
    // Runs in scan order: a run-length labelling allocates nothing once the buffer has
    // grown, unlike a labelling over a label image.
    for (int y = r.y; y < r.y + r.height; ++y) {
        const int rowStart = static_cast<int>(runs.size());
        const uchar* p = work.ptr<uchar>(y) + 3 * r.x;
        const auto flame = [&](int x) { return colour.IsFlame(p[3 * x], p[3 * x + 1], p[3 * x + 2]); };
        for (int x = 0; x < r.width; ++x) {
            if (!flame(x)) {
                continue;
            }
            const int start = x;
            while (x + 1 < r.width && flame(x + 1)) {
                ++x;
            }
            const int id = static_cast<int>(runs.size());
            runs.push_back({start, x, id, x - start + 1});
            total += x - start + 1;
        }
        // Join with the runs above that touch, diagonals included.
        int above = previous;
        for (int i = rowStart; i < static_cast<int>(runs.size()); ++i) {
            const FlameRun cur = runs[static_cast<std::size_t>(i)];
            while (above < rowStart && runs[static_cast<std::size_t>(above)].x1 < cur.x0 - 1) {
                ++above;
            }
            for (int j = above; j < rowStart && runs[static_cast<std::size_t>(j)].x0 <= cur.x1 + 1; ++j) {
                Join(runs, i, j);
            }
        }
        previous = rowStart;
    }
    if (total < kMinConcentrationPixels) {
        return -1.0;
    }

    // Gather each region's pixels at its root; roots precede their runs in scan order.
    for (int i = 0; i < static_cast<int>(runs.size()); ++i) {
        const int root = Find(runs, i);
        if (root != i) {
            runs[static_cast<std::size_t>(root)].pixels += runs[static_cast<std::size_t>(i)].pixels;
            runs[static_cast<std::size_t>(i)].pixels = 0;
        }
    }
    std::array<int, kFlameBodies> largest{};  // descending
    for (const FlameRun& run : runs) {
        int v = run.pixels;
        for (int& l : largest) {
            if (v > l) {
                std::swap(v, l);
            }
        }
    }
    int bodies = 0;
    for (const int l : largest) {
        bodies += l;
    }
    return bodies / static_cast<double>(total);
}

}  // namespace firesmoke
