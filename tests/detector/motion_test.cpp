#include "pipeline/motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <opencv2/core.hpp>
#include <string>

#include "pipeline/flicker.h"
#include "sensor_noise.h"

namespace {

using firesmoke::MotionModel;
using firesmoke::MotionScratch;

TEST(MotionModel, DiffIsTheLargerChangeAgainstBackgroundAndPreviousFrame) {
    MotionModel motion;
    MotionScratch scratch;
    cv::Mat gray(30, 40, CV_8U, cv::Scalar(100)), diff;
    motion.Update(gray, 0.05, false, diff, scratch);
    ASSERT_EQ(diff.size(), gray.size());
    EXPECT_EQ(cv::countNonZero(diff), 0) << "the first frame has no motion";
    EXPECT_EQ(cv::countNonZero(motion.Previous() != gray), 0);

    // A square appears: it differs from both the background and the previous frame.
    const cv::Rect square(10, 10, 8, 8);
    gray(square).setTo(180);
    motion.Update(gray, 0.05, false, diff, scratch);
    EXPECT_EQ(diff.at<uchar>(12, 12), 80);
    EXPECT_EQ(diff.at<uchar>(0, 0), 0) << "outside the square";

    // It stays: the previous frame holds it, the slow background still does not
    // (after one frame at rate 0.05 the background has moved 4 of the 80 levels).
    motion.Update(gray, 0.05, false, diff, scratch);
    EXPECT_EQ(diff.at<uchar>(12, 12), 76);
}

TEST(MotionModel, ARepeatedPictureShowsTheChangeOfThePictureItRepeats) {
    // Footage converted from a lower frame rate shows each picture several times. A
    // bright square jumps 10 pixels on every new picture, which is shown three times.
    MotionModel motion;
    MotionScratch scratch;
    cv::Mat diff;
    const auto picture = [](int n) {
        cv::Mat gray(40, 60, CV_8U, cv::Scalar(100));
        gray(cv::Rect(5 + 10 * n, 10, 8, 8)).setTo(200);
        return gray;
    };
    motion.Update(picture(0), 0.05, false, diff, scratch);
    for (int n = 1; n <= 3; ++n) {
        const cv::Mat gray = picture(n);
        const int left = 7 + 10 * (n - 1);  // a pixel that the square has just left
        for (int copy = 0; copy < 3; ++copy) {
            motion.Update(gray, 0.05, copy > 0, diff, scratch);
            // The background has not learnt the empty scene there yet (from picture 2 on it
            // held the square for three frames only), and between two copies nothing changes:
            // each copy shows the change that its picture brought.
            EXPECT_EQ(diff.at<uchar>(12, left), 100) << "picture " << n << ", copy " << copy;
            EXPECT_EQ(diff.at<uchar>(30, 50), 0) << "still scene, picture " << n << ", copy " << copy;
        }
    }
    // The background learnt on every copy: after the last square's three showings at rate
    // 0.05 it is 100 x 0.95^3 = 86 levels from it (95 had it learnt on new pictures only).
    motion.Update(picture(3), 0.05, false, diff, scratch);
    EXPECT_NEAR(diff.at<uchar>(12, 37), 86, 1);
}

TEST(MotionModel, BackgroundConvergesAtItsRateWithoutOverflow) {
    struct Case {
        double rate;
        int frames;
        int maxDiffAfter;  // what remains of a 200-level step
    };
    // (1 - rate)^frames of the 200 levels remain, plus rounding.
    const Case cases[] = {{0.05, 100, 2}, {0.5, 12, 1}, {0.999, 2, 1}, {1e-6, 10, 200}};
    for (const auto& c : cases) {
        MotionModel motion;
        MotionScratch scratch;
        cv::Mat gray(4, 4, CV_8U, cv::Scalar(20)), diff;
        motion.Update(gray, c.rate, false, diff, scratch);
        gray.setTo(220);
        for (int i = 0; i < c.frames; ++i) {
            motion.Update(gray, c.rate, false, diff, scratch);
        }
        double maxDiff = 0.0;
        cv::minMaxLoc(diff, nullptr, &maxDiff);
        EXPECT_LE(maxDiff, c.maxDiffAfter) << "rate " << c.rate << " after " << c.frames << " frames";
    }
}

TEST(MotionModel, TakeOffNoiseRaisesTheThresholdToTwoAndAHalfTimesTheNoise) {
    struct Case {
        double noise;
        int threshold;
        int floor;  // grey levels taken off
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {0.0, 10, 0},     {-1.0, 10, 0}, {nan, 10, 0},  // no reading
        {0.5, 10, 0},     {4.0, 10, 0},                 // 2.5 x noise within the threshold
        {4.1, 10, 1},     {8.0, 10, 10},                // ceil(2.5 x noise) - threshold
        {8.0, 30, 0},                                   // a threshold above 2.5 x noise
        {200.0, 10, 245},                               // nothing reaches 255 + threshold
    };
    for (const Case& c : cases) {
        cv::Mat motion = (cv::Mat_<uchar>(1, 4) << 0, 5, 30, 255);
        const cv::Mat before = motion.clone();
        const int floor = firesmoke::TakeOffNoise(motion, c.noise, c.threshold);
        const std::string what = cv::format("noise %g, threshold %d", c.noise, c.threshold);
        EXPECT_EQ(floor, c.floor) << what;
        cv::Mat expected;
        cv::subtract(before, cv::Scalar::all(c.floor), expected);
        EXPECT_EQ(cv::norm(motion, expected, cv::NORM_INF), 0.0) << what << ": values saturate at 0";
    }
}

TEST(MotionModel, ANoisyCamerasStillSceneDoesNotMove) {
    // A still scene with a square that slides 3 pixels a frame, seen by cameras of growing
    // noise, the motion map taken off the camera's noise as the detector does. Noise alone
    // may count as motion at the threshold of 10 on about 1% of the pixels of a frame (under
    // 4% on the worst of 20 frames), and the square's leading edge must count.
    // Without the noise taken off, noise of 4 grey levels makes 12% of the still pixels
    // "move" on the worst frame, and noise of 8 levels 54%.
    const int threshold = 10;
    const cv::Rect still(0, 50, 120, 30);
    for (const double sigma : {0.0, 1.0, 4.0, 8.0}) {
        firesmoke::FlickerMap map;
        MotionModel motion;
        MotionScratch scratch;
        cv::Mat diff;
        double stillShare = 0.0, edgeShare = 0.0;
        for (int i = 0; i < 30; ++i) {
            cv::Mat gray(80, 120, CV_8U, cv::Scalar(110));
            const cv::Rect square(10 + 3 * i, 10, 20, 20);
            gray(square).setTo(170);
            firesmoke::AddSensorNoise(gray, sigma, static_cast<std::uint64_t>(i));
            map.Update(gray, motion.Previous());
            motion.Update(gray, 0.05, false, diff, scratch);
            firesmoke::TakeOffNoise(diff, map.Noise(), threshold);
            if (i >= 10) {  // the camera's noise has been read on 8 pictures
                stillShare = std::max(stillShare, cv::countNonZero(diff(still) >= threshold) /
                                                      static_cast<double>(still.area()));
                const cv::Rect edge(square.x + square.width - 3, square.y, 3, square.height);
                edgeShare = std::max(
                    edgeShare, cv::countNonZero(diff(edge) >= threshold) / static_cast<double>(edge.area()));
            }
        }
        EXPECT_LT(stillShare, 0.04) << "noise " << sigma << ": the still part, on its worst frame";
        EXPECT_GT(edgeShare, 0.9) << "noise " << sigma << ": the square's leading edge";
    }
}

TEST(MotionModel, ResetAndSizeChangeStartAfresh) {
    MotionModel motion;
    MotionScratch scratch;
    cv::Mat diff;
    motion.Update(cv::Mat(10, 10, CV_8U, cv::Scalar(0)), 0.05, false, diff, scratch);
    motion.Update(cv::Mat(20, 10, CV_8U, cv::Scalar(255)), 0.05, false, diff, scratch);
    EXPECT_EQ(diff.size(), cv::Size(10, 20));
    EXPECT_EQ(cv::countNonZero(diff), 0) << "a new size has no history";
    motion.Reset();
    EXPECT_TRUE(motion.Previous().empty());
    motion.Update(cv::Mat(20, 10, CV_8U, cv::Scalar(0)), 0.05, false, diff, scratch);
    EXPECT_EQ(cv::countNonZero(diff), 0) << "after Reset";
}

}  // namespace

namespace {

TEST(MotionRate, TheBackgroundForgetsAsMuchPerSecondAtAnyFrameRate) {
    // What is left of the old background after one second, at 5 to 60 frames per second.
    const double perFrame = 0.05;
    const double atReference = std::pow(1.0 - perFrame, 25.0);
    for (const double fps : {5.0, 15.0, 25.0, 30.0, 60.0}) {
        const double rate = firesmoke::RateForElapsed(perFrame, 1.0 / fps);
        EXPECT_NEAR(std::pow(1.0 - rate, fps), atReference, 1e-9) << fps << " frames/s";
    }
    EXPECT_NEAR(firesmoke::RateForElapsed(perFrame, 1.0 / 25.0), perFrame, 1e-12);
    EXPECT_DOUBLE_EQ(firesmoke::RateForElapsed(perFrame, 0.0), perFrame) << "no time: the rate as given";
}

}  // namespace
