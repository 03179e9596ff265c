/*
 * Checks FlameConcentration, the share of a box's flame-coloured pixels that lies in its three
 * largest 8-connected regions. Drawn shapes with shares worked out by hand pin down the rules on
 * corners, joins, clipping and boxes too poor to judge; random masks are then compared with
 * OpenCV's own labelling. Both tests hand one vector of runs to call after call, so what an
 * earlier call left in it must not change a later result.
 */
#include "verification/flame_bodies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace {

using firesmoke::FlameConcentration;
using firesmoke::FlameRun;

// BGR order. The expected shares hold only while the default colour settings count kFlame as flame
// colour and kDark as not.
const cv::Scalar kFlame(40, 140, 250), kDark(30, 30, 30);

// Share of the mask's pixels in its three largest 8-connected regions, by OpenCV's labelling.
double ReferenceConcentration(const cv::Mat& mask) {
    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    std::vector<int> areas;
    // Label 0 is the background, so the regions start at 1.
    for (int i = 1; i < n; ++i) {
        areas.push_back(stats.at<int>(i, cv::CC_STAT_AREA));
    }
    // Sorting through reverse iterators puts the largest area first, so the first three entries
    // are the ones to sum; with fewer regions all of them count and the share is 1.
    std::sort(areas.rbegin(), areas.rend());
    int total = 0, top = 0;
    for (std::size_t i = 0; i < areas.size(); ++i) {
        total += areas[i];
        top += i < 3 ? areas[i] : 0;
    }
    return total > 0 ? top / static_cast<double>(total) : 0.0;
}

TEST(FlameConcentration, ShareOfTheFlameColourInItsThreeLargestRegions) {
    struct Case {
        const char* name;
        std::function<void(cv::Mat&)> draw;  // on a dark 60x60 frame
        cv::Rect box;
        double expected;  // < 0: not judged
    };
    const cv::Rect whole(0, 0, 60, 60);
    // Six dots to a row with 4 dark pixels between neighbours, so each dot stays a region of its
    // own and n equal dots give 3 / n from three upwards.
    const auto dots = [](cv::Mat& m, int count) {  // 4x4 dots, 8 pixels apart
        for (int i = 0; i < count; ++i) {
            m(cv::Rect(4 + 8 * (i % 6), 4 + 8 * (i / 6), 4, 4)).setTo(kFlame);
        }
    };
    const Case cases[] = {
        {"one body of flame", [](cv::Mat& m) { m(cv::Rect(10, 10, 30, 40)).setTo(kFlame); }, whole, 1.0},
        {"three bodies", [&](cv::Mat& m) { dots(m, 3); }, whole, 1.0},
        {"four equal bodies", [&](cv::Mat& m) { dots(m, 4); }, whole, 0.75},
        {"twelve bulbs of a sign", [&](cv::Mat& m) { dots(m, 12); }, whole, 0.25},
        {"a big flame among small sparks",
         [](cv::Mat& m) {
             m(cv::Rect(10, 10, 20, 20)).setTo(kFlame);  // 400 pixels
             for (int i = 0; i < 10; ++i) {
                 // One dark column separates neighbouring sparks, so the top three are the flame
                 // and two single pixels: 400 + 1 + 1 of 410.
                 m(cv::Rect(40 + 2 * (i % 5), 40 + 10 * (i / 5), 1, 1)).setTo(kFlame);
             }
         },
         whole, 402.0 / 410.0},
        {"dots touching only at a corner are one region",
         [&](cv::Mat& m) {
             dots(m, 3);
             // Pixels (7, 7) and (8, 8) touch diagonally, making one region of 16 + 9 = 25. Column
             // 11 stays dark and keeps the square apart from the second dot, which starts at
             // column 12.
             m(cv::Rect(8, 8, 3, 3)).setTo(kFlame);  // joins the first dot at its corner
             m(cv::Rect(40, 40, 4, 4)).setTo(kFlame);
         },
         whole, (25.0 + 16 + 16) / 73.0},  // apart, the five would give 48 / 73
        {"the arms of a U are one region, joined at its foot",
         [](cv::Mat& m) {
             m(cv::Rect(10, 10, 3, 30)).setTo(kFlame);  // 90
             m(cv::Rect(30, 10, 3, 30)).setTo(kFlame);  // 90
             // Seen from the top down, the arms are separate until row 40. If the foot joined only
             // one of them, the top three would be 136 + 90 + 64 = 290 of 418 instead of 354.
             m(cv::Rect(10, 40, 23, 2)).setTo(kFlame);  // 46: the foot
             for (int i = 0; i < 3; ++i) {
                 m(cv::Rect(45, 5 + 10 * i, 8, 8)).setTo(kFlame);  // 64 each
             }
         },
         whole, (226.0 + 64 + 64) / (226.0 + 3 * 64)},
        {"regions joined only outside the box are apart inside it",
         [](cv::Mat& m) {
             for (int i = 0; i < 4; ++i) {
                 m(cv::Rect(10 + 10 * i, 10, 5, 20)).setTo(kFlame);
             }
             // The box ends above row 30, so this bar must not join the four strips: three of four
             // equal areas give 0.75, a joined shape would give 1.
             m(cv::Rect(10, 30, 35, 5)).setTo(kFlame);  // below the box
         },
         cv::Rect(0, 0, 60, 30), 0.75},
        {"a box over the frame's edge is measured where the frame has it",
         [](cv::Mat& m) { m(cv::Rect(0, 0, 10, 10)).setTo(kFlame); }, cv::Rect(-20, -20, 40, 40), 1.0},
        {"fewer than 20 flame-coloured pixels", [](cv::Mat& m) { m(cv::Rect(10, 10, 4, 4)).setTo(kFlame); },
         whole, -1.0},
        {"a box outside the frame", [](cv::Mat& m) { m.setTo(kFlame); }, cv::Rect(70, 70, 10, 10), -1.0},
    };
    std::vector<FlameRun> runs;
    for (const auto& c : cases) {
        cv::Mat work(60, 60, CV_8UC3, kDark);
        c.draw(work);
        // The tolerance also applies to -1, so a box that is not judged must return that very
        // value, not just something negative.
        EXPECT_NEAR(FlameConcentration(work, c.box, {}, runs), c.expected, 1e-9) << c.name;
    }
}

TEST(FlameConcentration, AgreesWithOpenCvLabellingOnRandomMasks) {
    // Random masks of every density, through boxes that cut their regions at the edges.
    cv::RNG rng(20261212);
    std::vector<FlameRun> runs;
    for (int trial = 0; trial < 60; ++trial) {
        // Ten densities from 0.05 to 0.95, six trials each: from scattered specks to nearly solid
        // areas with holes.
        const double density = 0.05 + 0.9 * (trial % 10) / 9.0;
        cv::Mat noise(48, 64, CV_32F), mask, work(48, 64, CV_8UC3, kDark);
        rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
        mask = noise < density;  // 255 where flame
        work.setTo(kFlame, mask);
        const cv::Rect box(rng.uniform(-5, 20), rng.uniform(-5, 15), rng.uniform(20, 60),
                           rng.uniform(15, 45));
        // The box can reach past any edge of the frame. FlameConcentration gets it unclipped and
        // must clip it itself, while the reference sees only the part inside.
        const cv::Rect inside = box & cv::Rect(0, 0, 64, 48);
        const cv::Mat region = mask(inside) / 255;
        // Below this count the function does not judge, whereas the reference still returns a
        // share, so the two cannot be compared.
        if (cv::countNonZero(region) < firesmoke::kMinConcentrationPixels) {
            continue;
        }
        EXPECT_NEAR(FlameConcentration(work, box, {}, runs), ReferenceConcentration(region), 1e-9)
            << "density " << density << ", box " << box;
    }
}

}  // namespace
