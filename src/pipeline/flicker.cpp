#include "pipeline/flicker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <opencv2/core/hal/intrin.hpp>

namespace firesmoke {

namespace {

// One pixel: the decay, then a reversal when a large enough change goes against the
// last direction.
inline void UpdatePixel(uchar g, uchar p, int minStep, schar& d, uchar& r) {
    const int step = static_cast<int>(g) - static_cast<int>(p);
    int rate = r - ((r + (1 << FlickerMap::kDecayShift) - 1) >> FlickerMap::kDecayShift);  // reaches 0
    if (step >= minStep || step <= -minStep) {
        const schar dir = step > 0 ? 1 : -1;
        if (d != 0 && d != dir) {
            rate = std::min(255, rate + FlickerMap::kReversalGain);
        }
        d = dir;
    }
    r = static_cast<uchar>(rate);
}

#if CV_SIMD128
// The same for 8 pixels in 16-bit lanes; comparisons give masks of all ones (-1).
inline void UpdateLanes(const cv::v_int16x8& g, const cv::v_int16x8& p, const cv::v_int16x8& minStep,
                        cv::v_int16x8& d, cv::v_int16x8& r) {
    const cv::v_int16x8 step = g - p;
    const cv::v_int16x8 up = step >= minStep;
    const cv::v_int16x8 down = step <= cv::v_setzero_s16() - minStep;
    const cv::v_int16x8 zero = cv::v_setzero_s16();
    const cv::v_int16x8 reversed = (up & (d < zero)) | (down & (d > zero));
    const cv::v_int16x8 decayed =
        r - cv::v_shr<FlickerMap::kDecayShift>(r + cv::v_setall_s16((1 << FlickerMap::kDecayShift) - 1));
    r = cv::v_min(decayed + (reversed & cv::v_setall_s16(FlickerMap::kReversalGain)), cv::v_setall_s16(255));
    d = cv::v_select(up | down, down - up, d);  // masks: up gives +1, down -1
}
#endif

void UpdateRow(const uchar* g, const uchar* p, int minStep, schar* d, uchar* r, int cols) {
    int x = 0;
#if CV_SIMD128
    const cv::v_int16x8 step = cv::v_setall_s16(static_cast<short>(minStep));
    for (; x + 16 <= cols; x += 16) {
        cv::v_uint16x8 g0, g1, p0, p1, r0, r1;
        cv::v_int16x8 d0, d1;
        cv::v_expand(cv::v_load(g + x), g0, g1);
        cv::v_expand(cv::v_load(p + x), p0, p1);
        cv::v_expand(cv::v_load(r + x), r0, r1);
        cv::v_expand(cv::v_load(d + x), d0, d1);
        cv::v_int16x8 s0 = cv::v_reinterpret_as_s16(r0), s1 = cv::v_reinterpret_as_s16(r1);
        UpdateLanes(cv::v_reinterpret_as_s16(g0), cv::v_reinterpret_as_s16(p0), step, d0, s0);
        UpdateLanes(cv::v_reinterpret_as_s16(g1), cv::v_reinterpret_as_s16(p1), step, d1, s1);
        cv::v_store(r + x, cv::v_pack_u(s0, s1));
        cv::v_store(d + x, cv::v_pack(d0, d1));
    }
#endif
    for (; x < cols; ++x) {
        UpdatePixel(g[x], p[x], minStep, d[x], r[x]);
    }
}

// Pixels of a row that changed by at least kMinStep either way.
int CountChanged(const uchar* g, const uchar* p, int cols) {
    int x = 0, count = 0;
#if CV_SIMD128
    const cv::v_uint8x16 minStep = cv::v_setall_u8(static_cast<uchar>(FlickerMap::kMinStep));
    const cv::v_uint8x16 one = cv::v_setall_u8(1);
    for (; x + 16 <= cols; x += 16) {
        const cv::v_uint8x16 changed = cv::v_absdiff(cv::v_load(g + x), cv::v_load(p + x)) >= minStep;
        cv::v_uint16x8 lo, hi;
        cv::v_expand(changed & one, lo, hi);
        count += static_cast<int>(cv::v_reduce_sum(lo + hi));
    }
#endif
    for (; x < cols; ++x) {
        count += std::abs(static_cast<int>(g[x]) - static_cast<int>(p[x])) >= FlickerMap::kMinStep ? 1 : 0;
    }
    return count;
}

// First quartile of the absolute value of a standard normal variable.
constexpr double kNormalAbsQuartile = 0.3186;

// Pixels this close to black or white in either frame are left out of the noise: the
// sensor's range clips their noise (a night scene's black sky shows none).
constexpr int kClipMargin = 16;

// The spread of a still pixel's change between @p gray and @p previous (grey levels):
// the first quartile of the absolute change over every other pixel of every other row,
// divided by kNormalAbsQuartile; 0 when too few of them are clear of black and white.
float ChangeNoise(const cv::Mat& gray, const cv::Mat& previous) {
    std::array<int, 256> histogram{};
    int n = 0, sampled = 0;
    for (int y = 0; y < gray.rows; y += 2) {
        const uchar* g = gray.ptr<uchar>(y);
        const uchar* p = previous.ptr<uchar>(y);
        for (int x = 0; x < gray.cols; x += 2, ++sampled) {
            const int a = g[x], b = p[x];
            if (std::min(a, b) < kClipMargin || std::max(a, b) > 255 - kClipMargin) {
                continue;
            }
            ++histogram[static_cast<std::size_t>(std::abs(a - b))];
            ++n;
        }
    }
    if (n * 16 < sampled) {
        return 0.0f;
    }
    // The quartile, taking the changes of value v as spread over [v - 0.5, v + 0.5)
    // (0 over [0, 0.5)).
    const double quarter = 0.25 * n;
    double below = 0.0;
    for (int v = 0; v < 256; ++v) {
        const double count = histogram[static_cast<std::size_t>(v)];
        if (below + count >= quarter && count > 0.0) {
            const double low = v == 0 ? 0.0 : v - 0.5;
            const double width = v == 0 ? 0.5 : 1.0;
            return static_cast<float>((low + width * (quarter - below) / count) / kNormalAbsQuartile);
        }
        below += count;
    }
    return 0.0f;
}

}  // namespace

void FlickerMap::Reset() {
    direction_.release();
    rate_.release();
    ForgetHistory();
}

void FlickerMap::ForgetHistory() {
    ceilingDirection_ = 0;
    ceiling_ = 0;
    std::fill(std::begin(recentChanges_), std::end(recentChanges_), 0);
    recentNext_ = 0;
    std::fill(std::begin(recentNoise_), std::end(recentNoise_), 0.0f);
    noiseFilled_ = 0;
    noiseNext_ = 0;
    noise_ = 0.0f;
    minStep_ = kMinStep;
}

bool FlickerMap::Update(const cv::Mat& gray, const cv::Mat& previous, double repeatShare) {
    CV_Assert(gray.type() == CV_8UC1);
    if (previous.size() != gray.size() || rate_.size() != gray.size()) {
        CV_Assert(previous.empty() || previous.type() == CV_8UC1);
        ForgetHistory();
        direction_.create(gray.size(), CV_8S);
        direction_.setTo(0);
        rate_.create(gray.size(), CV_8U);
        rate_.setTo(0);
        return true;
    }
    int changed = 0;
    for (int y = 0; y < gray.rows; ++y) {
        changed += CountChanged(gray.ptr<uchar>(y), previous.ptr<uchar>(y), gray.cols);
    }
    const int recent = *std::max_element(std::begin(recentChanges_), std::end(recentChanges_));
    recentChanges_[recentNext_] = changed;
    recentNext_ = (recentNext_ + 1) % kRepeatMemory;
    if (changed * kRepeatRatio < recent && changed < repeatShare * static_cast<double>(gray.total())) {
        return false;
    }
    recentNoise_[noiseNext_] = ChangeNoise(gray, previous);
    noiseNext_ = (noiseNext_ + 1) % kRepeatMemory;
    noiseFilled_ = std::min(noiseFilled_ + 1, kRepeatMemory);
    noise_ = *std::min_element(recentNoise_, recentNoise_ + noiseFilled_);
    minStep_ = std::clamp(static_cast<int>(std::ceil(kNoiseSteps * noise_)), kMinStep, kMaxStep);
    for (int y = 0; y < gray.rows; ++y) {
        UpdateRow(gray.ptr<uchar>(y), previous.ptr<uchar>(y), minStep_, direction_.ptr<schar>(y),
                  rate_.ptr<uchar>(y), gray.cols);
    }
    // A pixel that goes the other way than last time on every frame.
    const bool up = ceilingDirection_ <= 0;
    UpdatePixel(up ? 255 : 0, up ? 0 : 255, kMinStep, ceilingDirection_, ceiling_);
    return true;
}

double FlickerMap::FlameShare(const cv::Mat& work, const cv::Rect& box, const ColourConfig& colour,
                              int minRate, int minFlame) const {
    const cv::Rect r = box & cv::Rect(0, 0, rate_.cols, rate_.rows) & cv::Rect(0, 0, work.cols, work.rows);
    int flame = 0, flickering = 0, anyFlickering = 0;
    for (int y = r.y; y < r.y + r.height; ++y) {
        const uchar* p = work.ptr<uchar>(y) + 3 * r.x;
        const uchar* f = rate_.ptr<uchar>(y) + r.x;
        for (int x = 0; x < r.width; ++x, p += 3) {
            const int flickers = f[x] >= minRate ? 1 : 0;
            anyFlickering += flickers;
            if (colour.IsFlame(p[0], p[1], p[2])) {
                ++flame;
                flickering += flickers;
            }
        }
    }
    if (flame < minFlame) {
        return r.empty() ? 0.0 : anyFlickering / static_cast<double>(r.area());
    }
    return flame > 0 ? flickering / static_cast<double>(flame) : 0.0;
}

}  // namespace firesmoke
