// The network scorer on a camera's stream: one forward pass per interval of
// frames (or of seconds, on a slow camera), and in between the camera's last grid
// judged against the new frame.
#include "scoring/network_scorer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "config/model_config.h"
#include "synthetic_scene.h"

namespace {

// The bundled model with a forward pass every @p interval frames or @p intervalSeconds
// (0: frames only), and one pass in @p smokeInterval computing the smoke channel.
firesmoke::ModelConfig Bundled(int interval, int smokeInterval = 1, double intervalSeconds = 0.0) {
    firesmoke::ModelConfig config;
    std::string error;
    EXPECT_TRUE(firesmoke::LoadModelConfig(FIRESMOKE_TEST_MODEL_DIR, config, error)) << error;
    config.network.interval = interval;
    config.network.intervalSeconds = intervalSeconds;
    config.network.smokeInterval = smokeInterval;
    return config;
}

constexpr double kFramePeriod = 1.0 / 25.0;  // seconds between the test streams' frames

// Plane @p plane (0 fire, 1 smoke) of a 1 x 2 x h x w grid.
cv::Mat Plane(const cv::Mat& grid, int plane) {
    return cv::Mat(grid.size[2], grid.size[3], CV_32F, const_cast<float*>(grid.ptr<float>(0, plane))).clone();
}

bool HasFire(const std::vector<firesmoke::Candidate>& candidates) {
    for (const auto& c : candidates) {
        if (c.classId == firesmoke::kFireClass) {
            return true;
        }
    }
    return false;
}

class NetworkScorerStream : public testing::Test {
protected:
    void SetUp() override {
        if (Bundled(1).scorer != "network") {
            GTEST_SKIP() << "the bundled model does not use the network";
        }
        Use(3);
        const cv::Size size = scorer_->WorkSize({1920, 1080});
        cv::resize(firesmoke::RenderSyntheticFrame(0, {1920, 1080}), fire_, size);
        // A textured scene with nothing in it, so that no region counts as flat.
        quiet_.create(size, CV_8UC3);
        cv::randu(quiet_, cv::Scalar::all(90), cv::Scalar::all(110));
        still_ = cv::Mat::zeros(size, CV_8U);
    }

    // Scores with a network that runs once per @p interval frames of a camera, or once
    // per @p intervalSeconds of its stream when that comes first.
    void Use(int interval, double intervalSeconds = 0.0) {
        scorer_ = firesmoke::MakeScorer(Bundled(interval, 1, intervalSeconds));
    }

    std::vector<firesmoke::Candidate> Score(const cv::Mat& work, firesmoke::ScorerMemory* memory,
                                            double elapsed = kFramePeriod) {
        std::vector<firesmoke::Candidate> out;
        scorer_->Score(work, work, still_, 4, out, scratch_, memory, elapsed);
        return out;
    }

    std::unique_ptr<firesmoke::Scorer> scorer_;
    firesmoke::ScorerScratch scratch_;
    cv::Mat fire_, quiet_, still_;
};

TEST_F(NetworkScorerStream, TheScenesAreWhatTheTestAssumes) {
    EXPECT_TRUE(HasFire(Score(fire_, nullptr))) << "the network finds no fire in the synthetic scene";
    EXPECT_FALSE(HasFire(Score(quiet_, nullptr))) << "the network finds fire in grey noise";
}

TEST_F(NetworkScorerStream, ANewHistoryOrAnotherCameraRunsTheNetworkAtOnce) {
    firesmoke::ScorerMemory camera, other;
    ASSERT_TRUE(HasFire(Score(fire_, &camera)));
    EXPECT_FALSE(HasFire(Score(quiet_, &other))) << "a camera saw another camera's grid";
    camera.Reset();  // what a new frame size does
    EXPECT_FALSE(HasFire(Score(quiet_, &camera))) << "the grid outlived the camera's history";
}

TEST_F(NetworkScorerStream, AGridIsTheCamerasOwnNotTheLentNetworksBuffer) {
    // Both cameras borrow the same idle network: had the first kept a view of its output,
    // the second camera's pass on a quiet frame would wipe the fire from the first's grid.
    firesmoke::ScorerMemory camera, other;
    ASSERT_TRUE(HasFire(Score(fire_, &camera)));
    ASSERT_FALSE(HasFire(Score(quiet_, &other)));
    EXPECT_TRUE(HasFire(Score(quiet_, &camera))) << "another camera's pass changed this camera's grid";
}

TEST_F(NetworkScorerStream, AGridServesTheFramesUntilTheNextPassAtTheCamerasPhase) {
    // A pass on the fire, then quiet frames: those that reuse the pass's grid judge
    // the fire's cells on the new frame; the next pass sees the quiet frame.
    struct Case {
        unsigned phase;
        int reused;  // frames after the first pass that still see its grid (interval 3)
    };
    for (const Case c : {Case{0, 2}, Case{1, 1}, Case{2, 0}, Case{4, 1}}) {
        SCOPED_TRACE("phase " + std::to_string(c.phase));
        firesmoke::ScorerMemory camera;
        camera.phase = c.phase;
        ASSERT_TRUE(HasFire(Score(fire_, &camera))) << "the first pass must run at once";
        for (int i = 0; i < c.reused; ++i) {
            EXPECT_TRUE(HasFire(Score(quiet_, &camera))) << "frame " << i + 1 << " ran the network";
        }
        EXPECT_FALSE(HasFire(Score(quiet_, &camera))) << "frame " << c.reused + 1 << " reused the grid";
    }
}

TEST_F(NetworkScorerStream, ASlowCameraRunsTheNetworkEveryIntervalOfSecondsAFastOneEveryIntervalOfFrames) {
    // Interval 3 frames or 0.12 s: a pass on the frame nearest to 0.12 s after the last,
    // unless 3 frames come first.
    struct Case {
        double fps;
        double intervalSeconds;
        int reused;  // frames after the first pass that still see its grid
    };
    const Case cases[] = {
        {60.0, 0.12, 2},  // a host feeding frames as fast as it can: 3 frames come first
        {30.0, 0.12, 2},  // 0.1 s after 3 frames
        {25.0, 0.12, 2},  // both rules agree
        {15.0, 0.12, 1},  // 0.133 s after 2 frames is nearer to 0.12 than 0.067 s after 1
        {10.0, 0.12, 0},  // 0.1 s after 1 frame is nearer than 0.2 s after 2
        {5.0, 0.12, 0},   // every frame
        {5.0, 0.0, 2},    // off: frames only
        {5.0, 1.0, 2},    // a second is further off than 3 frames
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fps) + " frames/s, " + std::to_string(c.intervalSeconds) + " s");
        Use(3, c.intervalSeconds);
        firesmoke::ScorerMemory camera;
        const double period = 1.0 / c.fps;
        ASSERT_TRUE(HasFire(Score(fire_, &camera, period))) << "the first pass must run at once";
        for (int i = 0; i < c.reused; ++i) {
            EXPECT_TRUE(HasFire(Score(quiet_, &camera, period))) << "frame " << i + 1 << " ran the network";
        }
        EXPECT_FALSE(HasFire(Score(quiet_, &camera, period)))
            << "frame " << c.reused + 1 << " reused the grid";
    }
}

TEST_F(NetworkScorerStream, AnIntervalOfOneRunsTheNetworkOnEveryFrame) {
    Use(1);
    firesmoke::ScorerMemory camera;
    ASSERT_TRUE(HasFire(Score(fire_, &camera)));
    EXPECT_FALSE(HasFire(Score(quiet_, &camera)));
}

TEST_F(NetworkScorerStream, BetweenSmokePassesFireIsFreshAndSmokeComesFromTheLastFullPass) {
    // The grids of a full pass on each scene, without a camera's memory.
    std::vector<firesmoke::Candidate> out;
    scorer_->Score(fire_, fire_, still_, 4, out, scratch_, nullptr, kFramePeriod);
    const cv::Mat fireScene = scratch_.output.clone();
    scorer_->Score(quiet_, quiet_, still_, 4, out, scratch_, nullptr, kFramePeriod);
    const cv::Mat quietScene = scratch_.output.clone();
    ASSERT_GT(cv::norm(Plane(fireScene, 1), Plane(quietScene, 1), cv::NORM_INF), 1e-3)
        << "the scenes' smoke planes must differ for the test to tell them apart";

    const auto dnnScorer = firesmoke::MakeScorer(Bundled(1, 3));
    const auto* network = dynamic_cast<const firesmoke::NetworkScorer*>(dnnScorer.get());
    ASSERT_NE(network, nullptr);
    ASSERT_FALSE(network->FireOnlyLayer().empty()) << "the bundled graph computes fire before smoke";
    // Every frame is a pass (interval 1); one pass in 3 computes smoke.
    struct Step {
        const cv::Mat* frame;
        const cv::Mat* smokeFrom;  // the scene whose full pass the smoke plane must come from
    };
    const Step steps[] = {{&fire_, &fireScene},   {&quiet_, &fireScene}, {&quiet_, &fireScene},
                          {&quiet_, &quietScene}, {&fire_, &quietScene}, {&fire_, &quietScene},
                          {&fire_, &fireScene}};
    firesmoke::ScorerMemory camera;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        const cv::Mat& expectedFire = steps[i].frame == &fire_ ? fireScene : quietScene;
        dnnScorer->Score(*steps[i].frame, *steps[i].frame, still_, 4, out, scratch_, &camera, kFramePeriod);
        EXPECT_LE(cv::norm(Plane(camera.maps, 0), Plane(expectedFire, 0), cv::NORM_INF), 1e-6)
            << "the fire plane is not this frame's";
        EXPECT_LE(cv::norm(Plane(camera.maps, 1), Plane(*steps[i].smokeFrom, 1), cv::NORM_INF), 1e-6)
            << "the smoke plane is not the last full pass's";
    }
    camera.Reset();  // a new history starts with a full pass
    dnnScorer->Score(quiet_, quiet_, still_, 4, out, scratch_, &camera, kFramePeriod);
    EXPECT_LE(cv::norm(Plane(camera.maps, 1), Plane(quietScene, 1), cv::NORM_INF), 1e-6)
        << "the first pass after a reset kept the old smoke plane";
}

TEST_F(NetworkScorerStream, ASmokeIntervalOfOneRunsEveryPassInFull) {
    const auto dnnScorer = firesmoke::MakeScorer(Bundled(1, 1));
    const auto* network = dynamic_cast<const firesmoke::NetworkScorer*>(dnnScorer.get());
    ASSERT_NE(network, nullptr);
    EXPECT_TRUE(network->FireOnlyLayer().empty());
    std::vector<firesmoke::Candidate> out;
    scorer_->Score(quiet_, quiet_, still_, 4, out, scratch_, nullptr, kFramePeriod);
    const cv::Mat quietScene = scratch_.output.clone();
    firesmoke::ScorerMemory camera;
    dnnScorer->Score(fire_, fire_, still_, 4, out, scratch_, &camera, kFramePeriod);
    dnnScorer->Score(quiet_, quiet_, still_, 4, out, scratch_, &camera, kFramePeriod);
    EXPECT_LE(cv::norm(camera.maps, quietScene, cv::NORM_INF), 1e-6) << "the second pass was not in full";
}

TEST_F(NetworkScorerStream, SmokeNeedsTheShareOfMovingPixelsThatTheModelFolderSets) {
    // Every other pixel moves: full motion evidence at a share of 0.2, 0.2 + 0.8 * 0.5
    // of it at a share of 1.
    cv::Mat half(still_.size(), CV_8U);
    for (int y = 0; y < half.rows; ++y) {
        for (int x = 0; x < half.cols; ++x) {
            half.at<uchar>(y, x) = static_cast<uchar>((x + y) % 2 == 0 ? 255 : 0);
        }
    }
    auto bestSmoke = [&](double share) {
        firesmoke::ModelConfig config = Bundled(3);
        config.network.smokeFullMotion = share;
        // Motion weighs whatever the network calls smoke; a low threshold lets the drawn
        // scene's grey plume through, however sure of it the bundled network is.
        config.network.smokeThreshold = 0.05f;
        const auto scorer = firesmoke::MakeScorer(config);
        std::vector<firesmoke::Candidate> out;
        scorer->Score(fire_, fire_, half, 4, out, scratch_, nullptr, kFramePeriod);
        float best = 0.0f;
        for (const auto& c : out) {
            best = c.classId == firesmoke::kSmokeClass ? std::max(best, c.score) : best;
        }
        return best;
    };
    const float easy = bestSmoke(0.2), hard = bestSmoke(1.0);
    ASSERT_GT(easy, 0.0f) << "the network finds no smoke in the synthetic scene";
    EXPECT_NEAR(hard / easy, 0.6f, 0.02f)
        << "smoke score " << easy << " at a share of 0.2, " << hard << " at a share of 1";
}

TEST(NetworkInput, PixelsBecomeTheInputInTheNetworksChannelOrderAndScaling) {
    // One pixel per channel value that tells the channels apart: B 10, G 100, R 200.
    const cv::Mat pixel(1, 2, CV_8UC3, cv::Scalar(10, 100, 200));
    struct Case {
        const char* name;
        bool rgb;
        cv::Scalar mean;  // in the network's channel order
        double scale;
        float expected[3];  // planes 0, 1, 2 of the blob
    };
    const Case cases[] = {
        {"BGR / 255", false, cv::Scalar::all(0), 1.0 / 255.0, {10.f / 255, 100.f / 255, 200.f / 255}},
        {"RGB to [-1, 1]",
         true,
         cv::Scalar::all(127.5),
         1.0 / 127.5,
         {200.f / 127.5f - 1, 100.f / 127.5f - 1, 10.f / 127.5f - 1}},
        {"RGB, a mean per channel", true, cv::Scalar(200, 50, 0), 2.0, {0.f, 100.f, 20.f}},
        {"BGR, a mean per channel", false, cv::Scalar(10, 0, 100), 0.5, {0.f, 50.f, 50.f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        firesmoke::NetworkConfig network;
        network.inputRgb = c.rgb;
        network.inputMean = c.mean;
        network.inputScale = c.scale;
        cv::Mat blob, planes;
        firesmoke::FillInputBlob(pixel, network, blob, planes);
        ASSERT_EQ(blob.dims, 4);
        ASSERT_EQ(blob.size[1], 3);
        for (int ch = 0; ch < 3; ++ch) {
            for (int x = 0; x < 2; ++x) {
                EXPECT_NEAR(blob.ptr<float>(0, ch)[x], c.expected[ch], 1e-5)
                    << "plane " << ch << ", pixel " << x;
            }
        }
    }
}

TEST_F(NetworkScorerStream, BoxesCoverTheWorkingFrameWhateverItsSize) {
    // The network sees the frame at its own input size; the boxes come in the working
    // frame's pixels, here a frame of another size than the network's input.
    const cv::Mat frame = firesmoke::RenderSyntheticFrame(0, {1920, 1080});
    for (const cv::Size size : {cv::Size(320, 180), cv::Size(500, 281), cv::Size(384, 224)}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        cv::Mat work;
        cv::resize(frame, work, size, 0, 0, cv::INTER_AREA);
        std::vector<firesmoke::Candidate> out;
        scorer_->Score(frame, work, cv::Mat::zeros(size, CV_8U), 4, out, scratch_, nullptr, kFramePeriod);
        ASSERT_TRUE(HasFire(out));
        for (const auto& c : out) {
            EXPECT_EQ(c.box & cv::Rect({}, size), c.box) << "a box leaves the working frame";
            if (c.classId == firesmoke::kFireClass) {
                // The synthetic flame sits in the lower middle of the scene.
                const double cx = (c.box.x + c.box.width / 2.0) / size.width;
                EXPECT_GT(cx, 0.2);
                EXPECT_LT(cx, 0.8);
            }
        }
    }
}

}  // namespace
