#include "pipeline/flicker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "sensor_noise.h"

namespace {

using firesmoke::FlickerMap;

// Feeds @p gray to @p map as the camera's next frame; @p previous is the one before.
// Returns false when the map took the frame as a repeat.
bool Feed(FlickerMap& map, const cv::Mat& gray, cv::Mat& previous,
          double repeatShare = firesmoke::FlickerConfig().repeatShare) {
    const bool looked = map.Update(gray, previous, repeatShare);
    gray.copyTo(previous);
    return looked;
}

// Feeds @p frames grey frames whose value inside a 10x10 patch is valueOf(i) and
// returns the rate at the patch's centre. Another patch changes on every frame, so
// that a frame in which the first holds still is a new picture, not a repeat.
int RateAfter(int frames, const std::function<int(int)>& valueOf) {
    FlickerMap map;
    cv::Mat gray(40, 40, CV_8U, cv::Scalar(100)), previous;
    for (int i = 0; i < frames; ++i) {
        gray(cv::Rect(15, 15, 10, 10)).setTo(valueOf(i));
        gray(cv::Rect(30, 0, 10, 10)).setTo(i % 2 == 0 ? 0 : 255);
        Feed(map, gray, previous);
    }
    EXPECT_EQ(map.Rate().at<uchar>(0, 0), 0) << "a pixel outside the patch never changed";
    return map.Rate().at<uchar>(20, 20);
}

TEST(FlickerMap, RateFollowsHowOftenABrightnessChangeReverses) {
    struct Case {
        const char* name;
        std::function<int(int)> valueOf;
        int minRate, maxRate;
    };
    const Case cases[] = {
        {"steady", [](int) { return 100; }, 0, 0},
        {"noise below the step keeps no direction",
         [](int i) { return 100 + (i % 2) * (FlickerMap::kMinStep - 1); }, 0, 0},
        {"an edge passing once", [](int i) { return i < 10 ? 60 : 200; }, 0, 0},
        {"a slow ramp up and down (a sign fading every 10 frames)",
         [](int i) { return (i / 10) % 2 == 0 ? 60 + 12 * (i % 10) : 180 - 12 * (i % 10); }, 1, 95},
        {"reverses every other frame", [](int i) { return (i / 2) % 2 == 0 ? 60 : 200; }, 96, 200},
        {"reverses on every frame (flames)", [](int i) { return i % 2 == 0 ? 60 : 200; }, 200, 255},
    };
    for (const auto& c : cases) {
        const int rate = RateAfter(40, c.valueOf);
        EXPECT_GE(rate, c.minRate) << c.name;
        EXPECT_LE(rate, c.maxRate) << c.name;
    }
}

// The rule per pixel, written plainly: the map computes many pixels at once and
// must agree with it exactly, in every lane and in the columns left over.
// @p minStep is the step that the map judged the frame by (FlickerMap::MinStep).
void ReferenceUpdate(const cv::Mat& gray, const cv::Mat& previous, int minStep, cv::Mat& direction,
                     cv::Mat& rate) {
    for (int y = 0; y < gray.rows; ++y) {
        for (int x = 0; x < gray.cols; ++x) {
            const int step = gray.at<uchar>(y, x) - previous.at<uchar>(y, x);
            int r = rate.at<uchar>(y, x);
            r -= (r + 7) / 8;
            schar& d = direction.at<schar>(y, x);
            if (std::abs(step) >= minStep) {
                const schar dir = step > 0 ? 1 : -1;
                if (d == -dir) {
                    r = std::min(255, r + FlickerMap::kReversalGain);
                }
                d = dir;
            }
            rate.at<uchar>(y, x) = static_cast<uchar>(r);
        }
    }
}

TEST(FlickerMap, EveryPixelFollowsTheRuleExactly) {
    // 37 columns: two blocks of 16 and 5 left over. Random pixels cross the step in
    // both directions and stay below it; the first rows reverse fully on every frame,
    // which drives the rate to its highest value. The random spread sets the step: a
    // few grey levels keep kMinStep, the whole range gives the largest step.
    cv::RNG rng(7);
    std::vector<int> steps;  // of every frame judged
    for (const int spread : {4, 40, 256}) {
        for (const cv::Size size : {cv::Size(37, 9), cv::Size(16, 3), cv::Size(5, 4)}) {
            FlickerMap map;
            cv::Mat gray(size, CV_8U), previous, direction(size, CV_8S, cv::Scalar(0)),
                rate(size, CV_8U, cv::Scalar(0));
            for (int i = 0; i < 40; ++i) {
                rng.fill(gray, cv::RNG::UNIFORM, 128 - spread / 2, 128 + (spread + 1) / 2);
                gray.rowRange(0, 2).setTo(i % 2 == 0 ? 0 : 255);
                cv::Mat before = previous.clone();
                Feed(map, gray, previous);
                if (i > 0) {
                    ReferenceUpdate(gray, before, map.MinStep(), direction, rate);
                    steps.push_back(map.MinStep());
                }
                ASSERT_EQ(cv::norm(map.Rate(), rate, cv::NORM_INF), 0.0)
                    << size << " spread " << spread << " frame " << i << ": the rate differs from the rule";
            }
            // Each frame takes 1/8 (rounded up) and a reversal adds 32: 249 - 32 + 32.
            EXPECT_EQ(map.Rate().at<uchar>(0, size.width - 1), 249)
                << size << " spread " << spread << ": reversing on every frame";
        }
    }
    const auto count = [&](const std::function<bool(int)>& which) {
        return std::count_if(steps.begin(), steps.end(), which);
    };
    EXPECT_GT(count([](int step) { return step == FlickerMap::kMinStep; }), 0)
        << "frames judged by the least step";
    EXPECT_GT(count([](int step) { return step == FlickerMap::kMaxStep; }), 0) << "by the largest";
    EXPECT_GT(count([](int step) { return step > FlickerMap::kMinStep && step < FlickerMap::kMaxStep; }), 0)
        << "by one in between";
}

// Share of the pixels of @p box whose rate shows a flicker (at least 96).
double FlickeringShare(const FlickerMap& map, const cv::Rect& box) {
    cv::Mat shows = map.Rate()(box) >= 96;
    return cv::countNonZero(shows) / static_cast<double>(box.area());
}

TEST(FlickerMap, ANoisyCamerasStillPixelsDoNotFlicker) {
    // A still scene with a patch that flickers as flames do (a new random brightness on
    // every frame), seen by cameras of growing noise. The step follows the noise, so
    // noise alone never shows as flicker, and the flames still do. A fixed step of
    // kMinStep would let a camera with noise of 4 grey levels "flicker" all over.
    // At night most of the frame is black, and the sensor's range clips the noise there:
    // the noise must be read off the rest.
    struct Case {
        double sigma;
        bool night;  ///< the lower half of the frame black
        int minStep, maxStep;
    };
    const Case cases[] = {
        {0.0, false, FlickerMap::kMinStep, FlickerMap::kMinStep},
        {1.0, false, FlickerMap::kMinStep, FlickerMap::kMinStep},
        {4.0, false, 15, 19},  // 3 x 4 x sqrt(2) = 17: the change of two noisy frames
        {8.0, false, 30, 38},  // 34
        {4.0, true, 15, 21},   // the flames are a sixth of the pixels left: a little more
    };
    const cv::Rect flames(60, 45, 30, 30), still(10, 5, 30, 30);
    for (const Case& c : cases) {
        cv::RNG rng(11);
        FlickerMap map;
        cv::Mat previous;
        for (int i = 0; i < 40; ++i) {
            cv::Mat gray(80, 120, CV_8U, cv::Scalar(110));
            if (c.night) {
                gray.rowRange(40, 80).setTo(0);
            }
            rng.fill(gray(flames), cv::RNG::UNIFORM, 40, 220);
            firesmoke::AddSensorNoise(gray, c.sigma, static_cast<std::uint64_t>(i));
            Feed(map, gray, previous);
        }
        const std::string what = cv::format("noise %g%s", c.sigma, c.night ? " at night" : "");
        EXPECT_GE(map.MinStep(), c.minStep) << what;
        EXPECT_LE(map.MinStep(), c.maxStep) << what;
        EXPECT_LT(FlickeringShare(map, still), 0.01) << what << ": the still part";
        EXPECT_GT(FlickeringShare(map, flames), 0.5) << what << ": the flames";
    }
}

TEST(FlickerMap, ACutDoesNotCountAsNoise) {
    // A clean camera whose picture changes as a whole for one frame (a cut, a key frame,
    // the light switched on) keeps its step: the noise is the least of the recent frames'.
    FlickerMap map;
    cv::Mat gray(60, 80, CV_8U, cv::Scalar(100)), previous;
    for (int i = 0; i < 30; ++i) {
        gray.setTo(i == 15 ? 180 : 100);
        gray(cv::Rect(0, 0, 4, 4)).setTo(i % 2 == 0 ? 0 : 255);  // a new picture on every frame
        if (i == 15) {
            firesmoke::AddSensorNoise(gray, 30.0, 1);
        }
        Feed(map, gray, previous);
        ASSERT_EQ(map.MinStep(), FlickerMap::kMinStep) << "frame " << i;
    }
}

TEST(FlickerMap, CanShowARateOnceAPixelFlickeringSinceItsStartWouldHaveIt) {
    // A patch that reverses its brightness change on every frame since the map started
    // is as fast as a flicker can be: the map can show a rate exactly when the patch has it.
    // After a change of size and after Reset the map starts afresh.
    FlickerMap map;
    cv::Mat previous;
    int frame = 0;
    const auto feedFrames = [&](cv::Size size, int frames) {
        for (int i = 0; i < frames; ++i, ++frame) {
            cv::Mat gray(size, CV_8U, cv::Scalar(100));
            gray(cv::Rect(2, 2, 4, 4)).setTo(frame % 2 == 0 ? 60 : 200);
            Feed(map, gray, previous);
            const int patch = map.Rate().at<uchar>(3, 3);
            for (const int minRate : {1, 32, 96, 200, 249}) {
                ASSERT_EQ(map.CanShow(minRate), patch >= minRate)
                    << size << " frame " << i << ": rate " << minRate << ", the patch has " << patch;
            }
        }
    };
    EXPECT_FALSE(map.CanShow(1)) << "a new map";
    feedFrames({12, 10}, 5);
    EXPECT_FALSE(map.CanShow(96)) << "five frames cannot show a rate of 96";
    feedFrames({12, 10}, 1);
    EXPECT_TRUE(map.CanShow(96)) << "the sixth can";
    feedFrames({12, 10}, 30);
    EXPECT_FALSE(map.CanShow(250)) << "no pixel goes above 249";
    feedFrames({16, 10}, 10);
    map.Reset();
    previous.release();
    EXPECT_FALSE(map.CanShow(1)) << "after Reset";
    feedFrames({12, 10}, 8);
}

TEST(FlickerMap, RateDecaysWhenTheFlickerStops) {
    FlickerMap map;
    cv::Mat gray(20, 20, CV_8U, cv::Scalar(100)), previous;
    for (int i = 0; i < 30; ++i) {
        gray.setTo(i % 2 == 0 ? 60 : 200);
        Feed(map, gray, previous);
    }
    const int flickering = map.Rate().at<uchar>(10, 10);
    // The first still frames may be repeats of the last picture; after kRepeatMemory of
    // them nothing has changed lately, and every still frame is a new look at the scene.
    for (int i = 0; i < 40; ++i) {
        Feed(map, gray, previous);
    }
    EXPECT_GE(flickering, 200);
    EXPECT_LT(map.Rate().at<uchar>(10, 10), 5) << "40 still frames after flickering at " << flickering;
}

TEST(FlickerMap, APictureShownSeveralTimesCountsOnce) {
    // Footage converted from a lower frame rate shows each picture two to four times,
    // with coding noise on the copies: a pixel or two of a calm picture, 0.3 to 3% of the
    // frame around a large, bright fire (mostly under 1%). A flame patch that reverses on
    // every new picture must keep the rate it has when each picture is shown once, as
    // long as the copies' noise stays under the repeat share.
    const auto run = [](int noisePixels, int showings, double share, int& repeatsSeen) {
        FlickerMap map;
        cv::Mat gray(80, 80, CV_8U, cv::Scalar(100)), previous;
        repeatsSeen = 0;
        for (int picture = 0; picture < 20; ++picture) {
            gray(cv::Rect(25, 25, 30, 30)).setTo(picture % 2 == 0 ? 60 : 200);
            for (int shown = 0; shown < showings; ++shown) {
                gray(cv::Rect(0, 0, noisePixels, 1)).setTo(shown % 2 == 0 ? 100 : 110);  // coding noise
                repeatsSeen += Feed(map, gray, previous, share) ? 0 : 1;
            }
        }
        return static_cast<int>(map.Rate().at<uchar>(40, 40));
    };
    // 32 pixels are 0.5% of the frame, about a thirtieth of what a new picture changes.
    const struct {
        int noise;
        double share;
        bool copiesAreRepeats;
    } cases[] = {
        {1, firesmoke::FlickerConfig().repeatShare, true},
        {32, firesmoke::FlickerConfig().repeatShare, true},
        {32, 0.002, false},  // more noise than a copy may carry: every frame is a new look
        {1, 0.0, false},     // 0 takes no frame for a copy
    };
    for (const auto& c : cases) {
        int repeats = 0;
        const int once = run(c.noise, 1, c.share, repeats);
        EXPECT_EQ(repeats, 0) << c.noise << " pixels of noise: every picture is new";
        EXPECT_GE(once, 200) << c.noise << " pixels of noise: the patch reverses on every picture";
        for (const int showings : {2, 3, 4}) {
            const std::string what =
                cv::format("%d pixels of noise, repeat share %g, each picture shown %d times", c.noise,
                           c.share, showings);
            const int rate = run(c.noise, showings, c.share, repeats);
            if (c.copiesAreRepeats) {
                EXPECT_EQ(rate, once) << what;
                EXPECT_EQ(repeats, 19 * (showings - 1))
                    << what << ": the copies after the first picture's are repeats";
            } else {
                EXPECT_EQ(repeats, 0) << what;
                EXPECT_LT(rate, once)
                    << what << ": each copy is a look without a reversal, and the rate decays";
            }
        }
    }
}

TEST(FlickerMap, AQuietSceneIsNotARepeat) {
    // A small flame in a still scene changes few pixels, but about as many on every
    // frame: none of its frames is a repeat, though each changes under the repeat share.
    FlickerMap map;
    cv::Mat gray(100, 100, CV_8U, cv::Scalar(100)), previous;
    int repeats = 0;
    for (int i = 0; i < 30; ++i) {
        gray(cv::Rect(50, 50, 2, 2)).setTo(i % 2 == 0 ? 60 : 200);  // 4 pixels of 10,000 change
        repeats += Feed(map, gray, previous) ? 0 : 1;
    }
    EXPECT_EQ(repeats, 0);
    EXPECT_GE(map.Rate().at<uchar>(50, 50), 200);
}

TEST(FlickerMap, FlameShareCountsFlameColouredPixelsWhileThereAreEnough) {
    FlickerMap map;
    const firesmoke::ColourConfig colour;
    // Left half: grey pixels that flicker. Right half: orange pixels, of which the
    // top half flicker and the bottom half hold still.
    cv::Mat work(40, 40, CV_8UC3, cv::Scalar(120, 120, 120));
    const cv::Rect orange(20, 0, 20, 40), orangeTop(20, 0, 20, 20), greyHalf(0, 0, 20, 40);
    cv::Mat gray, previous;
    for (int i = 0; i < 20; ++i) {
        const int swing = i % 2 == 0 ? 0 : 60;
        work(greyHalf).setTo(cv::Scalar(80 + swing, 80 + swing, 80 + swing));
        work(orange).setTo(cv::Scalar(20, 120, 230));
        work(orangeTop).setTo(cv::Scalar(20, 100 + swing, 190 + swing / 2));
        cv::cvtColor(work, gray, cv::COLOR_BGR2GRAY);
        Feed(map, gray, previous);
    }
    EXPECT_NEAR(map.FlameShare(work, cv::Rect(0, 0, 40, 40), colour, 96), 0.5, 1e-9)
        << "half of the orange pixels flicker; the flickering grey ones do not count";
    EXPECT_EQ(map.FlameShare(work, greyHalf, colour, 96), 0.0) << "a box without flame colour";
    EXPECT_EQ(map.FlameShare(work, cv::Rect(100, 100, 10, 10), colour, 96), 0.0) << "a box outside the map";

    // With too few flame-coloured pixels to judge, the flicker of all the box's pixels.
    struct Case {
        cv::Rect box;
        int minFlame;
        double share;
        const char* what;
    };
    const Case cases[] = {
        {greyHalf, 20, 1.0, "no flame colour: every grey pixel flickers"},
        {cv::Rect(0, 20, 40, 20), 20, 0.0, "400 still orange pixels are enough to judge by"},
        {cv::Rect(0, 20, 40, 20), 401, 0.5, "fewer than 401 orange pixels: the flickering grey half"},
        {cv::Rect(0, 0, 40, 40), 800, 0.5, "800 orange pixels, 800 needed: the orange ones"},
        {cv::Rect(0, 0, 40, 40), 801, 0.75, "fewer than 801: grey 800 and orange 400 of 1600 flicker"},
        {cv::Rect(100, 100, 10, 10), 20, 0.0, "a box outside the map"},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(map.FlameShare(work, c.box, colour, 96, c.minFlame), c.share, 1e-9) << c.what;
    }
    map.Reset();
    EXPECT_TRUE(map.Rate().empty());
    EXPECT_EQ(map.FlameShare(work, orange, colour, 96), 0.0) << "after Reset";
}

}  // namespace
