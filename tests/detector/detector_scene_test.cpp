// The detector on synthetic scenes: finds the flame, stays quiet on the empty
// room and on a steady lamp, keeps cameras apart and applies host parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <opencv2/imgproc.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VEKCustomFS.h"
#include "VEKCustomFSReport.h"
#include "synthetic_scene.h"

namespace {

// The time of frame @p i of a 25 frames/s camera: the scene's frames come with their
// capture times, so that what the detector confirms does not depend on how fast the
// machine runs the test.
double At(int i) {
    return i / 25.0;
}

const cv::Size kSize(640, 360);

cv::Mat Frame(int i, bool withFire = true) {
    return firesmoke::RenderSyntheticFrame(i, kSize, withFire);
}

class DetectorScene : public testing::Test {
protected:
    void SetUp() override {
        std::string labels;
        ASSERT_TRUE(detector.Initialize(FIRESMOKE_TEST_MODEL_DIR, 0.5f, labels));
    }
    void TearDown() override { detector.Destroy(); }

    // Forgets every camera, as a new detector would.
    void Reload() {
        std::string labels;
        ASSERT_TRUE(detector.Destroy());
        ASSERT_TRUE(detector.Initialize(FIRESMOKE_TEST_MODEL_DIR, 0.5f, labels));
    }

    // Runs frames [from, from + count) of the scene on @p camera; returns the
    // 1-based index of the first frame with detections (0 for none) and collects
    // every detection in found.
    int FirstDetection(const std::string& camera, int count, bool withFire = true, int from = 0) {
        int first = 0;
        for (int i = 0; i < count; ++i) {
            const auto d = detector.RunInferenceAt(Frame(from + i, withFire), camera, At(i));
            found.insert(found.end(), d.begin(), d.end());
            if (!d.empty() && first == 0) {
                first = i + 1;
            }
        }
        return first;
    }

    void SetExclusive(const cv::Rect2d& r, float smokeScore = 0.5f) {
        CustomParams p;
        CustomParameter smoke;
        smoke.Name = "SmokeScore";
        smoke.Number = smokeScore;
        p.Parameters.push_back(smoke);
        if (!r.empty()) {
            CustomItem item;
            item.Text = "ExclusiveROIs";
            item.Values = {r.x, r.y, r.width, r.height};
            p.Items.push_back(item);
        }
        ASSERT_TRUE(detector.SetParameters(p));
    }

    VEKCustomFS detector;
    std::vector<CustomDetection> found;
};

TEST_F(DetectorScene, FindsTheFlameWithinAFewFramesAndReportsValidRecords) {
    const int first = FirstDetection("fire", 40);
    EXPECT_GE(first, 8) << "confirmed before 8 votes could be collected";
    EXPECT_LE(first, 20) << "confirmation took too long";
    ASSERT_FALSE(found.empty());
    const firesmoke::SyntheticLayout layout;
    const double w = kSize.width, h = kSize.height;
    const cv::Rect2d flame(layout.flame.x * w, layout.flame.y * h, layout.flame.width * w,
                           layout.flame.height * h);
    bool fireOnFlame = false;
    for (const auto& d : found) {
        EXPECT_TRUE(d.classId == 0 || d.classId == 2) << d.classId;
        EXPECT_GE(d.confidence, 0.5f);
        EXPECT_LE(d.confidence, 1.0f);
        EXPECT_EQ(d.box & cv::Rect(cv::Point(), kSize), d.box) << "box outside the frame";
        fireOnFlame = fireOnFlame || (d.classId == 0 && (cv::Rect2d(d.box) & flame).area() > 0);
    }
    EXPECT_TRUE(fireOnFlame) << "no fire box overlaps the flame";
}

// The network runs on one frame in three of a camera, and a live viewer may analyse only
// some of a camera's frames: the flame must be confirmed soon whichever frames of the
// scene the network sees. Starting the scene at frames 0, 1 and 2 shows the network each
// third of it; a stride of 5 (a 25 frames/s scene analysed 5 times a second) needs 15
// starts for the same.
TEST_F(DetectorScene, FindsTheFlameWhicheverFramesTheNetworkSees) {
    constexpr double kLimitS = 3.0;
    constexpr int kHorizon = 25 * 10;    // frames of the scene after each start: 10 s
    constexpr int kNetworkInterval = 3;  // the model folder's network/interval
    constexpr std::array<int, 2> kStrides = {1, 5};
    constexpr int kLargestStride = *std::max_element(kStrides.begin(), kStrides.end());
    // Rendered once, on first use; covers the last start of the largest stride.
    std::vector<cv::Mat> frames(kHorizon + kNetworkInterval * kLargestStride);
    for (const int stride : kStrides) {
        for (int start = 0; start < kNetworkInterval * stride; ++start) {
            const std::string camera = "stride" + std::to_string(stride) + "-start" + std::to_string(start);
            double confirmedAt = -1.0;
            for (int i = start; i < start + kHorizon && confirmedAt < 0.0; i += stride) {
                if (frames[static_cast<size_t>(i)].empty()) {
                    frames[static_cast<size_t>(i)] = Frame(i);
                }
                if (!detector.RunInferenceAt(frames[static_cast<size_t>(i)], camera, At(i)).empty()) {
                    confirmedAt = At(i - start);
                }
            }
            EXPECT_GE(confirmedAt, 0.0)
                << camera << ": the flame was not confirmed within " << kHorizon << " frames";
            EXPECT_LE(confirmedAt, kLimitS) << camera << ": confirmed after " << kLimitS << " s";
        }
    }
}

TEST_F(DetectorScene, StaysQuietOnTheEmptyRoomAndOnASteadyLamp) {
    EXPECT_EQ(FirstDetection("room", 60, false), 0);

    // An orange lamp: fire-coloured, but it never moves or flickers.
    cv::Mat lamp = Frame(0, false);
    cv::ellipse(lamp, cv::Point(320, 120), cv::Size(30, 45), 0, 0, 360, cv::Scalar(40, 150, 255), cv::FILLED);
    for (int i = 0; i < 60; ++i) {
        EXPECT_TRUE(detector.RunInference(lamp, "lamp").empty()) << "frame " << i;
    }
}

TEST_F(DetectorScene, TheReportSaysWhichCueHeldATrackBack) {
    // The fire collects votes, then is confirmed; the lamp has the colour but its box
    // never moves, and flame colour that does not flicker.
    cv::Mat lamp = Frame(0, false);
    cv::ellipse(lamp, cv::Point(320, 120), cv::Size(30, 45), 0, 0, 360, cv::Scalar(40, 150, 255), cv::FILLED);
    VEKFrameReport report;
    std::set<std::string> fireHeldBy, lampHeldBy;
    bool fireConfirmed = false;
    for (int i = 0; i < 40; ++i) {
        detector.RunInferenceAt(Frame(i), "fire", At(i), &report);
        EXPECT_NEAR(report.elapsed, 1.0 / 25, 1e-9);
        for (const VEKTrackVerdict& v : report.tracks) {
            EXPECT_TRUE(v.classId == 0 || v.classId == 2);
            EXPECT_EQ(v.box & cv::Rect(cv::Point(), kSize), v.box) << "box outside the frame";
            EXPECT_EQ(v.confirmed, v.heldBy.empty()) << v.heldBy;
            fireConfirmed = fireConfirmed || (v.classId == 0 && v.confirmed);
            if (v.classId == 0) {
                fireHeldBy.insert(v.heldBy);
            }
        }
        detector.RunInferenceAt(lamp, "lamp", At(i), &report);
        for (const VEKTrackVerdict& v : report.tracks) {
            EXPECT_FALSE(v.confirmed) << "the lamp's track " << v.trackId << " was confirmed";
            lampHeldBy.insert(v.heldBy);
        }
    }
    EXPECT_TRUE(fireConfirmed);
    bool lackedVotes = false;
    for (const std::string& held : fireHeldBy) {
        lackedVotes = lackedVotes || held.rfind("votes", 0) == 0;
    }
    EXPECT_TRUE(lackedVotes) << "a new fire track lacks votes at first";
    bool lampStill = false;
    for (const std::string& held : lampHeldBy) {
        lampStill = lampStill || held.find("moving") != std::string::npos ||
                    held.find("flicker") != std::string::npos;
    }
    if (!lampHeldBy.empty()) {
        EXPECT_TRUE(lampStill) << "the lamp's tracks were held back only by too few votes";
    }
}

TEST_F(DetectorScene, CamerasKeepSeparateHistories) {
    // Interleaving a quiet camera does not change when the fire camera confirms.
    const int alone = FirstDetection("busy", 30);
    Reload();
    int interleaved = 0;
    for (int i = 0; i < 30; ++i) {
        EXPECT_TRUE(detector.RunInferenceAt(Frame(i, false), "quiet", At(i)).empty());
        if (!detector.RunInferenceAt(Frame(i), "busy", At(i)).empty() && interleaved == 0) {
            interleaved = i + 1;
        }
    }
    EXPECT_GT(alone, 0);
    EXPECT_EQ(interleaved, alone);
}

TEST_F(DetectorScene, ASizeChangeRestartsTheCamerasHistory) {
    ASSERT_GT(FirstDetection("cam", 30), 0);
    // The same frames again at twice the size: evidence must be collected anew. (Twice,
    // not half: the working frame is then the same as before, so the flame looks as it did.)
    int first = 0;
    for (int i = 0; i < 30 && first == 0; ++i) {
        cv::Mat twice;
        cv::resize(Frame(i), twice, kSize * 2);
        if (!detector.RunInferenceAt(twice, "cam", At(30 + i)).empty()) {
            first = i + 1;
        }
    }
    EXPECT_GE(first, 8) << "confirmed before 8 votes could be collected";
    EXPECT_GT(first, 0) << "the fire was never confirmed again";
}

TEST_F(DetectorScene, SingleImagesShareNoHistory) {
    // The one-argument overload answers the same for a frame whatever came before.
    const auto before = detector.RunInference(Frame(5));
    FirstDetection("cam", 20);
    for (int i = 0; i < 10; ++i) {
        detector.RunInference(Frame(i));
    }
    const auto after = detector.RunInference(Frame(5));
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(before[i].box, after[i].box);
        EXPECT_EQ(before[i].confidence, after[i].confidence);
    }
}

TEST_F(DetectorScene, ExclusiveRectanglesAndSmokeScoreTakeEffect) {
    struct Case {
        const char* name;
        cv::Rect2d exclusive;
        float smokeScore;
        bool expectFire;
        bool expectSmoke;  // whether smoke may appear at all
    };
    const Case cases[] = {
        {"whole frame excluded", {0, 0, 1, 1}, 0.5f, false, false},
        {"a corner excluded", {0, 0, 0.1, 0.1}, 0.5f, true, true},
        {"smoke needs certainty", {}, 1.0f, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetExclusive(c.exclusive, c.smokeScore);
        found.clear();
        FirstDetection(std::string("params-") + c.name, 40);
        bool fire = false, smoke = false;
        for (const auto& d : found) {
            fire = fire || d.classId == 0;
            smoke = smoke || (d.classId == 2 && d.confidence < 1.0f);
        }
        EXPECT_EQ(fire, c.expectFire);
        if (!c.expectSmoke) {
            EXPECT_FALSE(smoke);
        }
    }
}

TEST_F(DetectorScene, ConcurrentCamerasGetTheSameAnswersAsSequentialOnes) {
    constexpr int kCameras = 4;
    constexpr int kFrames = 24;
    // Reference: each camera alone, one after another.
    std::vector<std::vector<std::size_t>> expected(kCameras);
    for (int c = 0; c < kCameras; ++c) {
        for (int i = 0; i < kFrames; ++i) {
            expected[c].push_back(
                detector.RunInferenceAt(Frame(i, c % 2 == 0), "cam-" + std::to_string(c), At(i)).size());
        }
    }
    // The same cameras on four threads at once, from a fresh start.
    Reload();
    std::vector<std::vector<std::size_t>> got(kCameras);
    std::vector<std::thread> threads;
    for (int c = 0; c < kCameras; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < kFrames; ++i) {
                got[c].push_back(
                    detector.RunInferenceAt(Frame(i, c % 2 == 0), "cam-" + std::to_string(c), At(i)).size());
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(got, expected);
}

}  // namespace
