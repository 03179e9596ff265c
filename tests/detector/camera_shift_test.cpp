#include "pipeline/camera_shift.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "camera_shake.h"
#include "pipeline/flicker.h"

namespace {

using firesmoke::AlignPrevious;
using firesmoke::EstimateShift;
using firesmoke::ShiftScratch;

// A still scene with texture at several scales: blurred noise, a few bright and dark blocks.
cv::Mat Scene(cv::Size size) {
    cv::Mat scene(size, CV_8UC3);
    cv::RNG rng(21);
    rng.fill(scene, cv::RNG::UNIFORM, 40, 200);
    cv::GaussianBlur(scene, scene, cv::Size(0, 0), 2.0);
    for (int i = 0; i < 8; ++i) {
        const cv::Point corner(rng.uniform(0, size.width - 40), rng.uniform(0, size.height - 30));
        cv::rectangle(scene, cv::Rect(corner, cv::Size(rng.uniform(10, 40), rng.uniform(8, 30))),
                      cv::Scalar::all(rng.uniform(0, 2) == 0 ? 20 : 235), cv::FILLED);
    }
    return scene;
}

cv::Mat Grey(const cv::Mat& bgr) {
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

TEST(CameraShift, FindsTheCamerasShakeBetweenTwoFrames) {
    // Two frames of a still scene, each moved by the camera's shake: the estimate is the
    // difference of the two offsets. A patch that changes at random (flames) and a square
    // that moves on its own (a person) must not pass for the camera.
    struct Case {
        double percent;  // the shake's radius, percent of the width
        bool flames;     // a sixth of the frame changes at random
        bool mover;      // a square walks 6 pixels a frame
    };
    const Case cases[] = {{0.0, false, false}, {0.25, false, false}, {0.8, false, false},
                          {0.25, true, false}, {0.25, false, true},  {0.8, true, true}};
    const cv::Size size(320, 180);
    const cv::Mat scene = Scene(size);
    ShiftScratch scratch;
    for (const Case& c : cases) {
        const std::string what =
            cv::format("shake %g%%%s%s", c.percent, c.flames ? ", flames" : "", c.mover ? ", a mover" : "");
        cv::RNG rng(5);
        double worst = 0.0;
        for (std::uint64_t seed = 0; seed < 10; ++seed) {
            cv::Mat before = scene.clone(), after = scene.clone();
            if (c.mover) {
                before(cv::Rect(100, 60, 40, 40)).setTo(cv::Scalar::all(250));
                after(cv::Rect(106, 60, 40, 40)).setTo(cv::Scalar::all(250));
            }
            const cv::Point2d from = firesmoke::ShakeCamera(before, c.percent, 2 * seed);
            const cv::Point2d to = firesmoke::ShakeCamera(after, c.percent, 2 * seed + 1);
            if (c.flames) {
                rng.fill(before(cv::Rect(200, 90, 80, 60)), cv::RNG::UNIFORM, 60, 255);
                rng.fill(after(cv::Rect(200, 90, 80, 60)), cv::RNG::UNIFORM, 60, 255);
            }
            const cv::Point2f found = EstimateShift(Grey(after), Grey(before), scratch);
            const cv::Point2d expected = to - from;
            worst = std::max(worst, std::hypot(found.x - expected.x, found.y - expected.y));
        }
        EXPECT_LT(worst, 0.1) << what << ": the worst estimate of 10, pixels off";
    }
}

TEST(CameraShift, NoShiftWithoutAPreviousFrameOrTexture) {
    ShiftScratch scratch;
    const cv::Mat grey = Grey(Scene({160, 120}));
    const cv::Mat flat(120, 160, CV_8U, cv::Scalar(128));
    cv::Mat stripes(120, 160, CV_8U, cv::Scalar(60));  // texture along one axis only
    for (int x = 0; x < stripes.cols; x += 8) {
        stripes.colRange(x, x + 4).setTo(200);
    }
    cv::Mat stripesMoved;
    const cv::Matx23f down(1, 0, 0, 0, 1, 2);
    cv::warpAffine(stripes.t(), stripesMoved, down, stripes.t().size(), cv::INTER_LINEAR,
                   cv::BORDER_REPLICATE);
    EXPECT_EQ(EstimateShift(grey, cv::Mat(), scratch), cv::Point2f()) << "no previous frame";
    EXPECT_EQ(EstimateShift(grey, cv::Mat(60, 80, CV_8U, cv::Scalar(0)), scratch), cv::Point2f())
        << "a previous frame of another size";
    EXPECT_EQ(EstimateShift(flat, flat, scratch), cv::Point2f()) << "a flat frame";
    const cv::Point2f alongStripes = EstimateShift(stripesMoved, cv::Mat(stripes.t()), scratch);
    EXPECT_EQ(alongStripes, cv::Point2f()) << "stripes show no shift along them: no estimate";
}

TEST(CameraShift, AShakingCamerasStillSceneDoesNotFlicker) {
    // A still scene seen by a shaking camera, through the flicker map as the detector feeds
    // it. Compared with the previous frame as it is, the scene's edges flicker; compared with
    // the previous frame moved as the camera shook, few pixels do.
    const cv::Size size(320, 180);
    const cv::Mat scene = Scene(size);
    double flicker[2] = {0.0, 0.0};  // the worst frame's share of pixels that flicker
    for (const bool aligned : {false, true}) {
        firesmoke::FlickerMap map;
        firesmoke::ShakeFilter filter;
        ShiftScratch scratch;
        cv::Mat previous, moved;
        for (int i = 0; i < 40; ++i) {
            cv::Mat frame = scene.clone();
            firesmoke::ShakeCamera(frame, 0.5, static_cast<std::uint64_t>(i));
            const cv::Mat gray = Grey(frame);
            const cv::Point2f shift =
                aligned ? filter.Shake(EstimateShift(gray, previous, scratch)) : cv::Point2f();
            map.Update(gray, AlignPrevious(previous, shift, moved));
            previous = gray;
            if (i >= 20) {
                flicker[aligned] = std::max(
                    flicker[aligned], cv::countNonZero(map.Rate() >= 96) / static_cast<double>(size.area()));
            }
        }
    }
    EXPECT_GT(flicker[0], 0.02) << "compared as it is, the shake must show, or this test shows nothing";
    EXPECT_LT(flicker[1], 0.25 * flicker[0]) << "compared with the previous frame moved as the camera shook";
}

TEST(CameraShift, TheShakeFilterTakesOutTheDriftOnly) {
    // A pan or a drifting sky moves the picture the same way frame after frame: after a
    // second of it, little of it is taken for shake. A shake back and forth passes whole,
    // and a still camera's wander under kMinShift leaves the drift alone.
    firesmoke::ShakeFilter filter;
    for (int i = 0; i < 40; ++i) {
        filter.Shake({1.5f, -0.5f});
    }
    const cv::Point2f drift = filter.Shake({1.5f, -0.5f});
    EXPECT_LT(std::hypot(drift.x, drift.y), 0.05f) << "a steady drift of 1.6 pixels a frame, after 40 frames";
    EXPECT_NEAR(filter.Drift().x, 1.5f, 0.05f);

    filter.Reset();
    for (int i = 0; i < 40; ++i) {
        const cv::Point2f shift(i % 2 == 0 ? 1.0f : -1.0f, 0.0f);
        const cv::Point2f shake = filter.Shake(shift);
        ASSERT_NEAR(shake.x, shift.x, 0.11f) << "a shake back and forth, frame " << i;
    }
    const cv::Point2f before = filter.Drift();
    EXPECT_EQ(filter.Shake({0.05f, 0.0f}), cv::Point2f(0.05f, 0.0f)) << "a wander under kMinShift";
    EXPECT_EQ(filter.Drift(), before) << "leaves the drift as it was";
}

TEST(CameraShift, AlignPreviousMovesTheFrameOrKeepsIt) {
    cv::Mat previous = Grey(Scene({160, 120})), aligned;
    EXPECT_EQ(AlignPrevious(previous, {0.05f, -0.05f}, aligned).data, previous.data)
        << "a shift under kMinShift keeps the previous frame";
    const cv::Mat& moved = AlignPrevious(previous, {3.0f, -2.0f}, aligned);
    EXPECT_EQ(moved.data, aligned.data);
    EXPECT_EQ(moved.at<uchar>(50, 80), previous.at<uchar>(52, 77)) << "content at x moves to x + shift";
}

}  // namespace
