#include "verification/emission.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

using firesmoke::EmissionRatio;

// Luma of one BGR colour, as OpenCV's grey conversion computes it.
double Luma(const cv::Scalar& bgr) {
    cv::Mat pixel(1, 1, CV_8UC3, bgr), gray;
    cv::cvtColor(pixel, gray, cv::COLOR_BGR2GRAY);
    return gray.at<uchar>(0, 0);
}

TEST(EmissionRatio, FlameColourAgainstTheLightAroundIt) {
    const cv::Scalar flame(120, 230, 255), cloth(30, 120, 220), dark(40, 40, 40), wall(235, 235, 235),
        black(0, 0, 0);
    struct Case {
        const char* name;
        cv::Scalar around, inside;
        cv::Rect box;     // the region painted and measured, in a 60x60 frame
        double expected;  // < 0: not judged
    };
    const cv::Rect centre(20, 20, 20, 20);
    const Case cases[] = {
        {"a flame in a dark room", dark, flame, centre, Luma(flame) / Luma(dark)},
        {"an orange cloth before a lit white wall", wall, cloth, centre, Luma(cloth) / Luma(wall)},
        {"black around counts as 1, not a division by zero", black, cloth, centre, Luma(cloth)},
        {"a box at the corner is measured where the frame has it",
         dark,
         flame,
         {-5, -5, 20, 20},
         Luma(flame) / Luma(dark)},
        {"flame colour everywhere leaves nothing to compare with", flame, flame, centre, -1.0},
        {"fewer than 20 flame-coloured pixels", dark, flame, {28, 28, 4, 4}, -1.0},
        {"a box outside the frame", dark, flame, {70, 70, 10, 10}, -1.0},
    };
    for (const auto& c : cases) {
        cv::Mat work(60, 60, CV_8UC3, c.around);
        work(c.box & cv::Rect(0, 0, 60, 60)).setTo(c.inside);
        EXPECT_NEAR(EmissionRatio(work, c.box, {}), c.expected, 1e-9) << c.name;
    }
}

TEST(EmissionRatio, OnlyTheBrightestTenthOfEachSideCounts) {
    // Half the box is a dim flame edge, and flame colour just outside the box is neither
    // the flame (outside the box) nor its surroundings (flame-coloured).
    const cv::Scalar core(120, 230, 255), edge(20, 110, 200), wall(120, 120, 120), lamp(250, 250, 250);
    cv::Mat work(60, 60, CV_8UC3, wall);
    work(cv::Rect(20, 20, 20, 20)).setTo(core);
    work(cv::Rect(20, 30, 20, 10)).setTo(edge);
    work(cv::Rect(12, 12, 36, 6)).setTo(cv::Scalar(20, 110, 250));
    EXPECT_NEAR(EmissionRatio(work, {20, 20, 20, 20}, {}), Luma(core) / Luma(wall), 1e-9);
    // A lamp on 5% of the surroundings does not set their level; on 15% it does.
    work(cv::Rect(10, 42, 20, 3)).setTo(lamp);  // 60 of the 984 surrounding pixels
    EXPECT_NEAR(EmissionRatio(work, {20, 20, 20, 20}, {}), Luma(core) / Luma(wall), 1e-9);
    work(cv::Rect(10, 42, 40, 5)).setTo(lamp);  // 200 of them
    EXPECT_NEAR(EmissionRatio(work, {20, 20, 20, 20}, {}), Luma(core) / Luma(lamp), 1e-9);
}

}  // namespace
