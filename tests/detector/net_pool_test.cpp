// The pool of networks lent to threads: every network comes from the one file read
// at load, whatever happens to the file afterwards.
#include "scoring/net_pool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/model_config.h"

namespace {

namespace fs = std::filesystem;

// Each test works on its own copy of the bundled model's network file, so it can delete the copy
// before or after Preload and leave the original alone. SetUp loads the model configuration, skips
// the test when no network is named, and prepares one constant input. Forward runs that input
// through a lent network, so the outputs of different networks can be compared directly.
class NetPoolTest : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(firesmoke::LoadModelConfig(FIRESMOKE_TEST_MODEL_DIR, config_, error)) << error;
        if (config_.network.modelFile.empty()) {
            GTEST_SKIP() << "the bundled model has no network";
        }
        dir_ =
            fs::temp_directory_path() /
            ("firesmoke-pool-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Leftovers of an interrupted run must go first: copy_file without options fails when its
        // target already exists.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        file_ = dir_ / "network.onnx";
        fs::copy_file(firesmoke::PathFromUtf8(config_.network.modelFile), file_);
        input_ = cv::Mat({1, 3, config_.network.inputHeight, config_.network.inputWidth}, CV_32F,
                         cv::Scalar::all(0.25));
    }
    void TearDown() override { fs::remove_all(dir_); }

    cv::Mat Forward(cv::dnn::Net& net) {
        net.setInput(input_);
        // The clone keeps this result from sharing memory with the network's output, which a later
        // pass may overwrite.
        return net.forward().clone();
    }

    firesmoke::ModelConfig config_;
    fs::path dir_;
    fs::path file_;
    cv::Mat input_;
};

TEST_F(NetPoolTest, NetworksLoadedAfterTheFileIsGoneAreTheSameNetwork) {
    firesmoke::NetPool pool(file_.string(), 3);
    pool.Preload();
    fs::remove(file_);

    // The first lease takes the preloaded network; the other two must be made while
    // it is held, after the file has gone.
    auto first = pool.Borrow();
    auto second = pool.Borrow();
    auto third = pool.Borrow();
    const cv::Mat expected = Forward(*first);
    // The tolerance is zero because the same weights on the same input must give identical
    // numbers.
    EXPECT_EQ(cv::norm(Forward(*second), expected, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(Forward(*third), expected, cv::NORM_INF), 0.0);
}

TEST_F(NetPoolTest, BorrowingBeforeLoadingFailsWithAMessage) {
    firesmoke::NetPool pool(file_.string(), 2);
    try {
        pool.Borrow();
        FAIL() << "Borrow before Preload gave a network";
    } catch (const cv::Exception& e) {
        // The message must name the step the caller left out, so throwing some other cv::Exception
        // is not enough.
        EXPECT_NE(e.err.find("Preload"), std::string::npos) << e.err;
    }
}

TEST_F(NetPoolTest, AMissingFileFailsAtLoadNamingIt) {
    fs::remove(file_);
    firesmoke::NetPool pool(file_.string(), 2);
    try {
        pool.Preload();
        FAIL() << "Preload of a missing file succeeded";
    } catch (const cv::Exception& e) {
        EXPECT_NE(e.err.find(file_.string()), std::string::npos) << e.err;
    }
}

}  // namespace
