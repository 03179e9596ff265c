/*
 * Checks how FrameClock turns timestamps into the time each frame stands for, held between 1/60 s
 * and one second, and how it measures the pause since the detector finished its last frame. The
 * calls follow a frame's course: Advance when it arrives, SinceFinished with the time Advance
 * returned, then Finished when the work ends. Reset must forget both the last timestamp and the
 * last end.
 */
#include "pipeline/frame_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using firesmoke::FrameClock;

TEST(FrameClock, FramesStandForTheTimeSinceThePreviousWithinBounds) {
    struct Step {
        double timestamp;
        double expected;
        // Expected flag: set when the timestamp is not later than the latest one kept, or is not a
        // number.
        bool backwards;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A rejected time must not become the new starting point. After 5.0 and 4.0, the frame at 5.1
    // stands for 5.1 - 5.0 = 0.1 s; measured from 4.0 it would be 1.1 s, cut to 1. In the same way
    // 0.5 after the NaN is measured from 0.0.
    const Case cases[] = {
        {"a 5 frames/s camera",
         {{100.0, FrameClock::kFirstPeriod, false}, {100.2, 0.2, false}, {100.4, 0.2, false}}},
        {"a file read faster than 60 frames/s",
         {{0.0, FrameClock::kFirstPeriod, false}, {0.001, 1.0 / 60, false}}},
        {"a stall counts as one second", {{0.0, FrameClock::kFirstPeriod, false}, {30.0, 1.0, false}}},
        {"a repeated time",
         {{1.0, FrameClock::kFirstPeriod, false}, {1.0, 1.0 / 60, true}, {1.04, 0.04, false}}},
        {"time going back keeps the later time",
         {{5.0, FrameClock::kFirstPeriod, false}, {4.0, 1.0 / 60, true}, {5.1, 0.1, false}}},
        {"a time that is no number",
         {{0.0, FrameClock::kFirstPeriod, false}, {nan, 1.0 / 60, true}, {0.5, 0.5, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameClock clock;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            // Starts as the opposite of the expected value, so the check fails if Advance leaves
            // the flag unwritten.
            bool backwards = !c.steps[i].backwards;
            EXPECT_NEAR(clock.Advance(c.steps[i].timestamp, backwards), c.steps[i].expected, 1e-9)
                << "step " << i;
            EXPECT_EQ(backwards, c.steps[i].backwards) << "step " << i;
        }
    }
}

TEST(FrameClock, TheTimeSinceTheDetectorFinishedLeavesOutItsOwnWork) {
    // Frames 0.2 s apart on the steady clock; the detector worked on each for @p busy.
    struct Case {
        const char* name;
        double busy;      // seconds from a frame's call to the end of its work
        double expected;  // SinceFinished for the next frame
    };
    // The expected value is 0.2 - busy, but never below 0: an end at 10.25 lies 0.05 s after the
    // next call and gives 0.
    const Case cases[] = {
        {"a host that waits for its 5 frames/s camera", 0.02, 0.18},
        {"a host that hands over frames as soon as the detector is done", 0.2, 0.0},
        {"an end later than the next call (not on one clock, but never a negative time)", 0.25, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameClock clock;
        bool backwards = false;
        clock.Advance(10.0, backwards);
        clock.Finished(10.0 + c.busy);
        const double elapsed = clock.Advance(10.2, backwards);
        // The elapsed time is 0.2 s here, so the results 0.18 and 0 show that a known end takes
        // precedence over it.
        EXPECT_NEAR(clock.SinceFinished(10.2, elapsed), c.expected, 1e-9);
    }
}

TEST(FrameClock, WithoutAKnownEndTheTimeSinceTheDetectorFinishedIsTheFramesOwn) {
    FrameClock clock;
    bool backwards = false;
    const double first = clock.Advance(3.0, backwards);
    EXPECT_DOUBLE_EQ(clock.SinceFinished(3.0, first), first) << "no frame has finished yet";
    clock.Finished(3.01);
    clock.Reset();
    const double restarted = clock.Advance(4.0, backwards);
    // Measured from the old end at 3.01, this would be 0.99 s.
    EXPECT_DOUBLE_EQ(clock.SinceFinished(4.0, restarted), restarted) << "the end before a reset was kept";
}

TEST(FrameClock, ResetStartsAfresh) {
    FrameClock clock;
    bool backwards = false;
    clock.Advance(10.0, backwards);
    clock.Reset();
    // Without the reset, 2.0 after 10.0 would count as time going back and give 1/60 s.
    EXPECT_DOUBLE_EQ(clock.Advance(2.0, backwards), FrameClock::kFirstPeriod);
    EXPECT_FALSE(backwards) << "an earlier time after a reset is a new start, not time going back";
}

}  // namespace
