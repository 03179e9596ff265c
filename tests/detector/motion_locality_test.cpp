/*
 * Checks MotionLocality, which divides the moving share of a box by that of the ring around it, on
 * painted motion maps with known shares.
 */
#include "verification/motion_locality.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

namespace {

TEST(MotionLocality, ComparesTheBoxWithTheRingAroundIt) {
    const cv::Rect box(40, 30, 40, 30);
    struct Case {
        const char* name;
        cv::Rect moving;  // where the motion mask is set
        cv::Rect box;
        double expected;  // < 0: unmeasured
    };
    // A still ring counts as 0.01, which avoids a division by zero: the plume covers 600 of the
    // box's 1200 pixels, giving 0.5 / 0.01 = 50. The clipped box keeps 20 of its 40 columns, all
    // moving, so its share is 1; counting the lost columns would halve it.
    const Case cases[] = {
        {"a plume before a still scene", cv::Rect(50, 30, 20, 30), box, 0.5 / 0.01},
        {"fog: everything moves", cv::Rect(0, 0, 160, 120), box, 1.0},
        {"nothing moves", cv::Rect(), box, 0.0},
        {"motion only around the box", cv::Rect(0, 0, 160, 25), box, 0.0},
        {"a box that fills the frame has no ring", cv::Rect(0, 0, 160, 120), cv::Rect(0, 0, 160, 120), -1.0},
        {"a box too small to judge", cv::Rect(0, 0, 160, 120), cv::Rect(10, 10, 7, 7), -1.0},
        {"a box over the frame's edge is clipped", cv::Rect(140, 0, 20, 40), cv::Rect(140, 0, 40, 40),
         1.0 / 0.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat motion = cv::Mat::zeros(120, 160, CV_8U);
        motion(c.moving).setTo(40);
        const double locality = firesmoke::MotionLocality(motion, c.box, 10);
        if (c.expected < 0.0) {
            EXPECT_LT(locality, 0.0);
        } else {
            EXPECT_NEAR(locality, c.expected, 1e-9);
        }
    }
}

TEST(MotionLocality, ValuesBelowTheThresholdDoNotMove) {
    // 9 lies just under the threshold and 10 just on it. If 9 counted, the ring would move too and
    // the result would be 1, not 100.
    cv::Mat motion(120, 160, CV_8U, cv::Scalar(9));
    motion(cv::Rect(40, 30, 40, 30)).setTo(10);
    EXPECT_NEAR(firesmoke::MotionLocality(motion, cv::Rect(40, 30, 40, 30), 10), 100.0, 1e-9);
}

}  // namespace
