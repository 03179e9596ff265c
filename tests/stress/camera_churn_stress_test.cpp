// A host that sees an endless stream of new camera identifiers (one frame each):
// the detector must forget old cameras, so resident memory stays bounded, and
// Destroy must give the cameras' memory back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <string>

#include "VEKCustomFS.h"
#include "stress_support.h"

namespace {

// Bounds, over what the process held after Initialize and OptimizeModel:
// - resident memory while running: the cameras the detector keeps, at most 128 of
//   some 0.5 MB of heap each for these 320x240 frames (63 MB measured), plus what
//   malloc's per-thread arenas (two inference threads, OpenCV's TBB workers) keep
//   around them: 65 to 103 MB measured over runs, hence 128 MB;
// - heap in use from the 2,000th camera to the end: at most 40 bytes per camera seen
//   after it, so that a camera forgotten without freeing even 40 bytes of its state
//   fails the test (measured over that span: -5.3 MB with 100,000 cameras, +0.0 MB
//   with 25,000);
// - heap in use after Destroy: back to the start, give or take the detector's
//   bounded log memory;
// - resident memory after Destroy, once the allocator has returned its free pages
//   (malloc_trim): within 40 MB of the start. What stays is fragmentation, pages
//   that still hold a few live blocks of OpenCV's or the runtime's: -9 to +28 MB
//   measured over runs. Without Destroy the cameras' 63 MB would stay on top.
constexpr double kRunningBoundMb = 128.0;
constexpr double kLateHeapGrowthBytesPerCamera = 40.0;
constexpr double kHeapAfterDestroyBoundMb = 2.0;
constexpr double kResidentAfterDestroyBoundMb = 40.0;
constexpr long kSettled = 2000;

// A 320x240 frame with texture and a fire-coloured blob, so every new camera gets
// candidates and tracks, not only a background.
cv::Mat ChurnFrame() {
    cv::Mat frame(240, 320, CV_8UC3);
    cv::RNG rng(20240611);
    rng.fill(frame, cv::RNG::UNIFORM, cv::Scalar(40, 40, 40), cv::Scalar(120, 120, 120));
    cv::ellipse(frame, {160, 150}, {30, 45}, 0, 0, 360, cv::Scalar(30, 140, 250), cv::FILLED);
    cv::circle(frame, {250, 60}, 25, cv::Scalar(190, 190, 190), cv::FILLED);
    return frame;
}

// Every 500th identifier is longer than the detector's key limit, so long
// identifiers (stored under a hashed key) churn too.
std::string Identifier(long i) {
    std::string id = "churn-" + std::to_string(i);
    if (i % 500 == 0) {
        id += std::string(300, 'x');
    }
    return id;
}

TEST(CameraChurnStress, ThousandsOfCamerasKeepMemoryBoundedAndDestroyReleasesIt) {
    // Each new camera's first frame runs the network, so the count sets the run's length.
    // The heap settles by the 2,000th camera; 5,000 are 39 times the cameras kept, enough for
    // the bounds below, and FIRESMOKE_STRESS_CAMERAS runs more (20,000 and up adds the check
    // of the heap's late growth). Under a sanitizer, which checks no bound here, 1,000 and
    // 400 cameras still see 872 and 272 of them forgotten: enough for the leak checker and
    // for races between the two threads' evictions.
    const long cameras = stress::EnvCount("FIRESMOKE_STRESS_CAMERAS", stress::ByBuild(5000, 1000, 400));
    const cv::Mat frame = ChurnFrame();
    VEKCustomFS detector;
    std::string labels;
    ASSERT_TRUE(detector.Initialize(FIRESMOKE_TEST_MODEL_DIR, 0.5f, labels));
    ASSERT_TRUE(detector.OptimizeModel(true));

    const std::size_t start = stress::ResidentBytes();
    const std::size_t heapStart = stress::HeapInUse();
    // Two threads, each with its own half of the identifiers.
    constexpr int kThreads = 2;
    std::atomic<std::size_t> peak{start};
    std::atomic<std::size_t> heapSettled{0};
    const auto t0 = std::chrono::steady_clock::now();
    stress::RunWithDeadline(
        kThreads, std::chrono::seconds(stress::ByBuild(900, 900, 900)), "camera churn", [&](int t) {
            for (long i = t; i < cameras; i += kThreads) {
                // One frame is never enough evidence for an alarm.
                ASSERT_TRUE(detector.RunInference(frame, Identifier(i)).empty()) << Identifier(i);
                if (i % 1000 == t) {
                    const std::size_t now = stress::ResidentBytes();
                    std::size_t seen = peak.load();
                    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                    }
                    if (i == kSettled) {
                        heapSettled = stress::HeapInUse();
                    }
                }
            }
        });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::size_t running = stress::ResidentBytes();
    const std::size_t heapEnd = stress::HeapInUse();
    const std::size_t highest = std::max(peak.load(), running);
    ASSERT_TRUE(detector.Destroy());
    const std::size_t destroyed = stress::ResidentBytes();
    const std::size_t heapDestroyed = stress::HeapInUse();
    stress::ReturnFreeMemory();
    const std::size_t trimmed = stress::ResidentBytes();

    // The detector still works after all this.
    ASSERT_TRUE(detector.Initialize(FIRESMOKE_TEST_MODEL_DIR, 0.5f, labels));
    EXPECT_TRUE(detector.RunInference(frame, "after-churn").empty());
    EXPECT_TRUE(detector.Destroy());

    const auto above = [](std::size_t bytes, std::size_t base) {
        return bytes > base ? stress::Megabytes(bytes - base) : -stress::Megabytes(base - bytes);
    };
    const double growth = above(highest, start);
    std::printf(
        "[stress] %ld distinct cameras, one 320x240 frame each, on %d threads: %.0f frames/s; resident "
        "memory "
        "at start %.1f MB, peak %.1f MB (%+.1f MB), at the end %.1f MB, after Destroy %.1f MB (%+.1f MB), "
        "after "
        "malloc_trim %.1f MB (%+.1f MB)",
        cameras, kThreads, static_cast<double>(cameras) / seconds, stress::Megabytes(start),
        stress::Megabytes(highest), growth, stress::Megabytes(running), stress::Megabytes(destroyed),
        above(destroyed, start), stress::Megabytes(trimmed), above(trimmed, start));
    if (stress::kSanitized) {
        // The sanitizer's allocator keeps freed memory in quarantine and malloc's
        // statistics do not see it: the figures are printed, not checked.
        std::printf("; bounds not checked under a sanitizer\n");
    } else {
        std::printf("; heap in use %+.1f MB after %ld cameras, %+.1f MB at the end, %+.1f MB after Destroy\n",
                    above(heapSettled.load(), heapStart), kSettled, above(heapEnd, heapStart),
                    above(heapDestroyed, heapStart));
    }
    std::fflush(stdout);
    RecordProperty("peak_rss_growth_mb", std::to_string(static_cast<long>(growth)));
    if (stress::kSanitized) {
        return;
    }
    EXPECT_LT(growth, kRunningBoundMb) << "the cameras the detector keeps take too much memory";
    if (cameras >= 10 * kSettled) {
        const double bound = stress::Megabytes(static_cast<std::size_t>(
            kLateHeapGrowthBytesPerCamera * static_cast<double>(cameras - kSettled)));
        EXPECT_LT(above(heapEnd, heapSettled.load()), bound)
            << "the heap grows with the number of cameras seen";
    }
    EXPECT_LT(above(heapDestroyed, heapStart), kHeapAfterDestroyBoundMb) << "Destroy leaves memory allocated";
    EXPECT_LT(above(trimmed, start), kResidentAfterDestroyBoundMb)
        << "Destroy does not give the cameras' memory back to the system";
}

}  // namespace
