/*
 * Rates how bright the flame-coloured pixels of a box are against the other pixels in and around
 * it. One pass over the enlarged box fills two luma histograms, and the result is the ratio of
 * their 90% levels, or -1 when either side has too few pixels.
 */
#include "verification/emission.h"

#include <algorithm>
#include <array>

namespace firesmoke {
namespace {

using Histogram = std::array<int, 256>;

// OpenCV's BGR to grey weights in 14-bit fixed point, rounded as cvtColor rounds.
inline int Luma(int b, int g, int r) {
    // The weights add up to 1 << 14, so white gives 255 and the result always fits a 256-bin
    // histogram.
    return (b * 1868 + g * 9617 + r * 4899 + (1 << 13)) >> 14;
}

// Smallest value that at least 90% of the @p n values counted in @p h do not exceed.
int Upper(const Histogram& h, int n) {
    const long long need = (9LL * n + 9) / 10;  // ceil(0.9 n)
    long long seen = 0;
    for (int v = 0; v < 256; ++v) {
        seen += h[static_cast<std::size_t>(v)];
        if (seen >= need) {
            return v;
        }
    }
    return 255;
}

}  // namespace

double EmissionRatio(const cv::Mat& work, const cv::Rect& box, const ColourConfig& colour) {
    CV_Assert(work.type() == CV_8UC3);
    const cv::Rect frame(0, 0, work.cols, work.rows);
    const cv::Rect inner = box & frame;
    const int growX = box.width / 2, growY = box.height / 2;
    // A 40x20 box at (100, 100) becomes 80x40 at (80, 90) before clipping.
    const cv::Rect outer =
        cv::Rect(box.x - growX, box.y - growY, box.width + 2 * growX, box.height + 2 * growY) & frame;
    if (inner.empty()) {
        return -1.0;
    }
    Histogram flame{}, around{};
    int flames = 0, others = 0;
    for (int y = outer.y; y < outer.y + outer.height; ++y) {
        const uchar* p = work.ptr<uchar>(y) + 3 * outer.x;
        const bool innerRow = y >= inner.y && y < inner.y + inner.height;
        for (int x = outer.x; x < outer.x + outer.width; ++x, p += 3) {
            const int luma = Luma(p[0], p[1], p[2]);
            // Flame colour outside the inner box enters neither histogram, so a neighbouring flame
            // does not brighten the surroundings.
            if (!colour.IsFlame(p[0], p[1], p[2])) {
                ++around[static_cast<std::size_t>(luma)];
                ++others;
            } else if (innerRow && x >= inner.x && x < inner.x + inner.width) {
                ++flame[static_cast<std::size_t>(luma)];
                ++flames;
            }
        }
    }
    if (flames < kMinEmissionPixels || others < kMinEmissionPixels) {
        return -1.0;
    }
    // The floor of 1 avoids dividing by zero in black surroundings; levels 240 and 160 give 1.5.
    return Upper(flame, flames) / static_cast<double>(std::max(Upper(around, others), 1));
}

}  // namespace firesmoke
