#include "pipeline/camera_shift.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>

namespace firesmoke {

namespace {

constexpr int kStride = 4;              // grid step of the sample points at full size
constexpr int kMargin = 2;              // points keep off the frame's edge
constexpr float kMinGradient2 = 9.0f;   // squared gradient (grey levels per pixel) of a point
constexpr std::size_t kMinPoints = 24;  // fewer points with texture: no estimate
constexpr int kIterations = 10;         // Gauss-Newton steps per level, at most
constexpr float kConverged = 0.01f;     // a step shorter than this (pixels) ends the level
constexpr float kTukeyScale = 4.685f;   // Tukey's constant, in robust standard deviations
constexpr float kMinTukeyCut = 8.0f;    // grey levels: interpolation alone leaves this much
constexpr float kMadToSigma = 1.4826f;  // median absolute residual to standard deviation

// @p image at (x, y), bilinear, clamped to the frame.
float Sample(const cv::Mat& image, float x, float y) {
    x = std::clamp(x, 0.0f, static_cast<float>(image.cols - 1) - 1e-3f);
    y = std::clamp(y, 0.0f, static_cast<float>(image.rows - 1) - 1e-3f);
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
    const uchar* r0 = image.ptr<uchar>(y0) + x0;
    const uchar* r1 = image.ptr<uchar>(y0 + 1) + x0;
    const float top = static_cast<float>(r0[0]) + fx * static_cast<float>(r0[1] - r0[0]);
    const float bottom = static_cast<float>(r1[0]) + fx * static_cast<float>(r1[1] - r1[0]);
    return top + fy * (bottom - top);
}

// The points of a grid of step @p stride over @p templ whose gradient is steep enough to show a shift, and
// their gradients.
void SelectPoints(const cv::Mat& templ, int stride, ShiftScratch& s) {
    s.points.clear();
    s.gradients.clear();
    for (int y = kMargin; y < templ.rows - kMargin; y += stride) {
        const uchar* up = templ.ptr<uchar>(y - 1);
        const uchar* row = templ.ptr<uchar>(y);
        const uchar* down = templ.ptr<uchar>(y + 1);
        for (int x = kMargin; x < templ.cols - kMargin; x += stride) {
            const float gx = 0.5f * static_cast<float>(row[x + 1] - row[x - 1]);
            const float gy = 0.5f * static_cast<float>(down[x] - up[x]);
            if (gx * gx + gy * gy >= kMinGradient2) {
                s.points.emplace_back(x, y);
                s.gradients.emplace_back(gx, gy);
            }
        }
    }
}

// Moves @p shift (pixels of this level; the points a grid of step @p stride) towards the one that carries @p
// templ onto @p image at the selected points: inverse-compositional Gauss-Newton, the gradients those of the
// template. Points are weighed by Tukey's biweight of their residual, its scale taken from
// the median residual, so that what moves in the scene counts little.
// @return false when the points are too few or show no shift in some direction (an edge
// along one axis only).
bool Refine(const cv::Mat& image, const cv::Mat& templ, int stride, cv::Point2f& shift, ShiftScratch& s) {
    SelectPoints(templ, stride, s);
    const std::size_t n = s.points.size();
    if (n < kMinPoints) {
        return false;
    }
    s.residuals.resize(n);
    for (int step = 0; step < kIterations; ++step) {
        for (std::size_t i = 0; i < n; ++i) {
            const cv::Point& p = s.points[i];
            s.residuals[i] =
                Sample(image, static_cast<float>(p.x) + shift.x, static_cast<float>(p.y) + shift.y) -
                static_cast<float>(templ.at<uchar>(p));
        }
        s.sorted.resize(n);
        std::transform(s.residuals.begin(), s.residuals.end(), s.sorted.begin(),
                       [](float r) { return std::abs(r); });
        const auto middle = s.sorted.begin() + static_cast<std::ptrdiff_t>(n / 2);
        std::nth_element(s.sorted.begin(), middle, s.sorted.end());
        const float cut = std::max(kMinTukeyCut, kTukeyScale * kMadToSigma * *middle);
        double hxx = 0.0, hxy = 0.0, hyy = 0.0, bx = 0.0, by = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const float r = s.residuals[i];
            const double u = static_cast<double>(r / cut);
            const double w = std::abs(u) < 1.0 ? (1.0 - u * u) * (1.0 - u * u) : 0.0;
            const cv::Point2f& g = s.gradients[i];
            hxx += w * static_cast<double>(g.x * g.x);
            hxy += w * static_cast<double>(g.x * g.y);
            hyy += w * static_cast<double>(g.y * g.y);
            bx += w * static_cast<double>(g.x * r);
            by += w * static_cast<double>(g.y * r);
        }
        const double det = hxx * hyy - hxy * hxy;
        // Both directions must be seen: the smaller eigenvalue against the larger.
        const double trace = hxx + hyy;
        if (!(det > 1e-3 * trace * trace)) {
            return false;
        }
        const cv::Point2f delta(static_cast<float>(-(hyy * bx - hxy * by) / det),
                                static_cast<float>(-(hxx * by - hxy * bx) / det));
        shift += delta;
        if (std::hypot(delta.x, delta.y) < kConverged) {
            break;
        }
    }
    return std::isfinite(shift.x) && std::isfinite(shift.y);
}

// @p dst = @p src halved: each pixel the mean of a 2x2 block (an odd last row or column is
// dropped). Written out so that a warm call allocates nothing.
void Halve(const cv::Mat& src, cv::Mat& dst) {
    dst.create(src.rows / 2, src.cols / 2, CV_8U);
    for (int y = 0; y < dst.rows; ++y) {
        const uchar* a = src.ptr<uchar>(2 * y);
        const uchar* b = src.ptr<uchar>(2 * y + 1);
        uchar* out = dst.ptr<uchar>(y);
        for (int x = 0; x < dst.cols; ++x) {
            out[x] = static_cast<uchar>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
        }
    }
}

// @p dst = @p src smoothed by the 5x5 binomial kernel (1 4 6 4 1 / 16 each way, close to a
// Gaussian of 1 pixel; edges repeat). Written out so that a warm call allocates nothing.
void Smooth(const cv::Mat& src, cv::Mat& dst, cv::Mat& rows) {
    rows.create(src.size(), CV_16U);
    const int lastX = src.cols - 1, lastY = src.rows - 1;
    const auto at = [](int i, int last) { return std::clamp(i, 0, last); };
    for (int y = 0; y <= lastY; ++y) {
        const uchar* in = src.ptr<uchar>(y);
        ushort* out = rows.ptr<ushort>(y);
        const auto tap = [&](int x) {
            return static_cast<ushort>(in[at(x - 2, lastX)] + 4 * in[at(x - 1, lastX)] + 6 * in[x] +
                                       4 * in[at(x + 1, lastX)] + in[at(x + 2, lastX)]);
        };
        const int edge = std::min(2, src.cols);
        for (int x = 0; x < edge; ++x) {
            out[x] = tap(x);
        }
        // The inner pixels without the edges' clamping, which the compiler vectorises.
        for (int x = 2; x <= lastX - 2; ++x) {
            out[x] = static_cast<ushort>(in[x - 2] + 4 * in[x - 1] + 6 * in[x] + 4 * in[x + 1] + in[x + 2]);
        }
        for (int x = std::max(edge, lastX - 1); x <= lastX; ++x) {
            out[x] = tap(x);
        }
    }
    dst.create(src.size(), CV_8U);
    for (int y = 0; y <= lastY; ++y) {
        const ushort* r0 = rows.ptr<ushort>(at(y - 2, lastY));
        const ushort* r1 = rows.ptr<ushort>(at(y - 1, lastY));
        const ushort* r2 = rows.ptr<ushort>(y);
        const ushort* r3 = rows.ptr<ushort>(at(y + 1, lastY));
        const ushort* r4 = rows.ptr<ushort>(at(y + 2, lastY));
        uchar* out = dst.ptr<uchar>(y);
        for (int x = 0; x <= lastX; ++x) {
            const int sum = r0[x] + 4 * r1[x] + 6 * r2[x] + 4 * r3[x] + r4[x];
            out[x] = static_cast<uchar>((sum + 128) >> 8);
        }
    }
}

}  // namespace

cv::Point2f EstimateShift(const cv::Mat& gray, const cv::Mat& previous, ShiftScratch& scratch) {
    if (previous.empty() || previous.size() != gray.size() || gray.cols < 16 || gray.rows < 16) {
        return {};
    }
    CV_Assert(gray.type() == CV_8UC1 && previous.type() == CV_8UC1);
    // Smaller sizes first: a shake of a few pixels is within reach of their first steps.
    // The full size is lightly smoothed, which widens the reach of the steps on sharp edges;
    // each smaller level is the one above it halved.
    constexpr int kLevels = ShiftScratch::kLevels;
    Smooth(gray, scratch.grayLevels[0], scratch.rows);
    Smooth(previous, scratch.previousLevels[0], scratch.rows);
    for (int level = 1; level < kLevels; ++level) {
        Halve(scratch.grayLevels[level - 1], scratch.grayLevels[level]);
        Halve(scratch.previousLevels[level - 1], scratch.previousLevels[level]);
    }
    cv::Point2f shift(0.0f, 0.0f);
    for (int level = kLevels - 1; level > 0; --level) {
        const float factor = static_cast<float>(1 << level);
        cv::Point2f coarse = shift / factor;
        if (scratch.grayLevels[level].cols >= 16 && scratch.grayLevels[level].rows >= 16 &&
            Refine(scratch.grayLevels[level], scratch.previousLevels[level], std::max(1, kStride >> level),
                   coarse, scratch) &&
            std::hypot(coarse.x, coarse.y) * factor <= kMaxShift) {
            shift = coarse * factor;
        }
    }
    if (!Refine(scratch.grayLevels[0], scratch.previousLevels[0], kStride, shift, scratch) ||
        std::hypot(shift.x, shift.y) > kMaxShift) {
        return {};
    }
    return shift;
}

cv::Point2f ShakeFilter::Shake(cv::Point2f shift) {
    if (std::hypot(shift.x, shift.y) < kMinShift) {
        return shift;
    }
    const cv::Point2f shake = shift - drift_;
    drift_ += kDriftRate * shake;
    return shake;
}

const cv::Mat& AlignPrevious(const cv::Mat& previous, cv::Point2f shift, cv::Mat& aligned) {
    if (previous.empty() || std::hypot(shift.x, shift.y) < kMinShift) {
        return previous;
    }
    const cv::Matx23f move(1.0f, 0.0f, shift.x, 0.0f, 1.0f, shift.y);
    cv::warpAffine(previous, aligned, move, previous.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return aligned;
}

}  // namespace firesmoke
