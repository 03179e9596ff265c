// Unit tests of `firesmoke watch`'s parts: the configuration file, the newest-frame
// mailbox, the camera reader's reconnects and stall reports (with a scripted
// source), the alarm state machine, exclusive rectangles and the delivery queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alarm_tracker.h"
#include "camera_reader.h"
#include "cli_error.h"
#include "delivery_queue.h"
#include "latest_frame.h"
#include "watch_config.h"

using namespace firesmoke::cli;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------- configuration

WatchConfig Parse(const std::string& text) {
    // Every test reads its text under the name "watch.yaml", which is the prefix the rejection
    // cases expect in front of the line number.
    std::istringstream in(text);
    return ParseWatchConfig(in, "watch.yaml");
}

TEST(WatchConfig, DefaultsAndEveryKey) {
    const WatchConfig minimal = Parse("cameras:\n  - id: a\n    url: rtsp://h/s\n");
    // ASSERT rather than EXPECT, because the next lines index the first camera and must not run on
    // an empty list.
    ASSERT_EQ(minimal.cameras.size(), 1u);
    EXPECT_EQ(minimal.cameras[0].fps, 5.0);
    EXPECT_EQ(minimal.cameras[0].sensitivity, 0.5f);
    EXPECT_TRUE(minimal.mqtt.host.empty());
    EXPECT_TRUE(minimal.webhook.url.empty());

    const WatchConfig full = Parse(R"(model: /m
threshold: 0.6
fps: 2
stall_seconds: 3
reconnect: {min_seconds: 1, max_seconds: 8}
quiet_seconds: 20
snapshots: /tmp/s
queue_limit: 50
mqtt:
  host: 127.0.0.1
  port: 1884
  client_id: me
  topic_prefix: site/fire
webhook:
  url: http://127.0.0.1:9/hook
  timeout_seconds: 2
cameras:
  - id: lobby
    url: udp://127.0.0.1:5000
    sensitivity: 0.7
    exclude:
      - [0, 0, 0.25, 0.5]
      - [0.5, 0.5, 0.5, 0.5]
  - id: yard
    url: "0"
    fps: 1
)");
    EXPECT_EQ(full.model, "/m");
    EXPECT_FLOAT_EQ(full.threshold, 0.6f);
    EXPECT_EQ(full.stallS, 3.0);
    EXPECT_EQ(full.reconnectMinS, 1.0);
    EXPECT_EQ(full.reconnectMaxS, 8.0);
    EXPECT_EQ(full.quietS, 20.0);
    EXPECT_EQ(full.queueLimit, 50);
    EXPECT_EQ(full.mqtt.port, 1884);
    EXPECT_EQ(full.mqtt.topicPrefix, "site/fire");
    EXPECT_EQ(full.webhook.timeoutS, 2.0);
    ASSERT_EQ(full.cameras.size(), 2u);
    EXPECT_EQ(full.cameras[0].fps, 2.0);  // the file's default
    EXPECT_FLOAT_EQ(full.cameras[0].sensitivity, 0.7f);
    ASSERT_EQ(full.cameras[0].exclude.size(), 2u);
    // Rectangles are [x, y, width, height], so this is the width of the second one.
    EXPECT_FLOAT_EQ(full.cameras[0].exclude[1][2], 0.5f);
    // The quoted 0 in the file must arrive as text, since the url field holds strings.
    EXPECT_EQ(full.cameras[1].url, "0");
    EXPECT_EQ(full.cameras[1].fps, 1.0);
    EXPECT_EQ(full.cameras[1].line, 24);
}

// One faulty configuration. The name becomes the suffix of the test name, so it must be unique
// within the suite and made of letters, digits or underscores.
struct BadConfig {
    const char* name;
    std::string text;
    // Starts with ":LINE:" where the error belongs to a line, and with ": " where there is none,
    // as for the empty file.
    std::string message;  // expected start of the error, after "watch.yaml:"
};

class WatchConfigRejects : public testing::TestWithParam<BadConfig> {};

TEST_P(WatchConfigRejects, NamingFileAndLine) {
    const BadConfig& c = GetParam();
    try {
        Parse(c.text);
        // FAIL returns from the test body, so it is reached only if Parse accepted the text. A
        // CliError goes to the handler below; an exception of another type is reported by the test
        // framework as a failure.
        FAIL() << "accepted";
    } catch (const CliError& e) {
        // rfind with position 0 can match at index 0 alone, which makes this a "starts with"
        // check. The cases can therefore give just the first words of a long message.
        EXPECT_EQ(std::string(e.what()).rfind("watch.yaml" + c.message, 0), 0u) << e.what();
    }
}

const std::string kCam = "cameras:\n  - id: a\n    url: u\n";

INSTANTIATE_TEST_SUITE_P(
    WatchConfig, WatchConfigRejects,
    testing::Values(
        BadConfig{"UnknownTopKey", "fsp: 5\n" + kCam, ":1: unknown key 'fsp' in the file"},
        BadConfig{"UnknownCameraKey", kCam + "    sensitivty: 0.3\n",
                  ":4: unknown key 'sensitivty' in a camera"},
        BadConfig{"UnknownMqttKey", "mqtt:\n  host: h\n  qos: 2\n" + kCam, ":3: unknown key 'qos' in 'mqtt'"},
        BadConfig{"NotANumber", "stall_seconds: soon\n" + kCam, ":1: 'stall_seconds' must be a number"},
        BadConfig{"OutOfRange", kCam + "    sensitivity: 1.5\n", ":4: 'sensitivity' must lie in [0, 1]"},
        BadConfig{"ZeroFps", kCam + "    fps: 0\n", ":4: 'fps' must lie in (0, 60]"},
        BadConfig{"PortNotWhole", "mqtt:\n  host: h\n  port: 18.5\n" + kCam,
                  ":3: 'port' must be a whole number"},
        BadConfig{"RectangleOfThree", kCam + "    exclude:\n      - [0, 0, 1]\n",
                  ":5: an exclusive rectangle must be [x, y, width, height]"},
        BadConfig{"EmptyRectangle", kCam + "    exclude:\n      - [0, 0, 0, 1]\n",
                  ":5: 'exclude' must lie in (0, 1]"},
        BadConfig{"DuplicateId", kCam + "  - id: a\n    url: v\n",
                  ":4: camera id 'a' is used twice (first on line 2)"},
        BadConfig{"IdWithSlash", "cameras:\n  - id: a/b\n    url: u\n", ":2: camera id 'a/b' must be"},
        BadConfig{"MissingUrl", "cameras:\n  - id: a\n", ":2: camera 'a' needs a 'url'"},
        BadConfig{"NoCameras", "fps: 5\n", ":1: 'cameras' is missing"},
        BadConfig{"EmptyCameraList", "cameras: []\n", ":1: 'cameras' must be a list of at least one camera"},
        BadConfig{"RepeatedKey", "fps: 5\nfps: 6\n" + kCam, ":2: 'fps' is given twice"},
        BadConfig{"BackoffCapBelowStart", "reconnect:\n  min_seconds: 5\n  max_seconds: 1\n" + kCam,
                  ":2: 'max_seconds' must not be below"},
        BadConfig{"WebhookNotHttp", "webhook:\n  url: ftp://x\n" + kCam, ":2: the webhook 'url' must start"},
        BadConfig{"BadYaml", kCam + "    url: [unclosed\n", ":5: not valid YAML"},
        BadConfig{"EmptyFile", "", ": the file is empty"}),
    [](const testing::TestParamInfo<BadConfig>& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------- newest frame only

TEST(LatestFrame, KeepsOnlyTheNewestAndCountsTheSkipped) {
    // The consumer keeps the number of the last frame it saw and passes it in. TakeNewer returns
    // false when the slot holds nothing newer, which includes a slot that was never filled.
    LatestFrame slot;
    long seen = 0;
    StampedFrame frame;
    EXPECT_FALSE(slot.TakeNewer(seen, frame));
    for (int i = 1; i <= 5; ++i) {
        // Each image is filled with its own number, so a single pixel tells which frame survived.
        slot.Put(cv::Mat(4, 4, CV_8UC1, cv::Scalar(i)), Clock::now());
    }
    ASSERT_TRUE(slot.TakeNewer(seen, frame));
    EXPECT_EQ(frame.image.at<unsigned char>(0, 0), 5);
    EXPECT_EQ(seen, 5);
    EXPECT_FALSE(slot.TakeNewer(seen, frame));  // nothing newer
    // Frames 1 to 4 were replaced before anyone took them; frame 5 was taken and does not count.
    EXPECT_EQ(slot.Dropped(), 4);
    slot.Put(cv::Mat(4, 4, CV_8UC1, cv::Scalar(6)), Clock::now());
    ASSERT_TRUE(slot.TakeNewer(seen, frame));
    EXPECT_EQ(slot.Dropped(), 4);  // taken in time: not skipped
}

// ---------------------------------------------------------------- camera reader

/// A source whose frames come from a script shared with the test: each Read takes
/// the next step ('f' a frame, 'e' the end, 'b' block until released, then end;
/// 'x' block until released, then one frame).
struct Script {
    // Guards all the other fields, which the test and the reading thread share. Change released
    // and closed under it and notify afterwards, or a read about to wait could miss the change and
    // sit out its full timeout.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<char> steps;
    // Good for one blocking step: the read that wakes up sets it back to false, so a later 'b' or
    // 'x' waits again.
    bool released = false;
    int opens = 0;
    int failOpens = 0;  // the next this many opens fail
    std::vector<Clock::time_point> openTimes;
    // Has no effect while steps remain, so a script can play a fixed opening first.
    bool endless = false;  // after the steps: frames without end, as fast as possible
    bool closed = false;   // every read ends at once (so that Stop need not wait)

    void Close() {
        {
            // The lock ends before the notification, so the woken read does not run straight into
            // a mutex that is still held.
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
        }
        changed.notify_all();
    }
};

// Plays the shared script. The position lives in the Script and not here, so a source opened after
// a reconnect carries on with the next step instead of starting over. That is how one script can
// describe several connections in a row.
class ScriptedSource : public StreamSource {
public:
    explicit ScriptedSource(Script& script) : script_(script) {}
    bool Read(cv::Mat& image) override {
        std::unique_lock<std::mutex> lock(script_.mutex);
        if (script_.steps.empty()) {
            if (script_.endless) {
                // Sleeping with the mutex held would keep the test and the opener from reaching
                // the script.
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // up to 1000 frames/s
                // A new Mat for every frame gives each its own pixels. Writing into the old buffer
                // would change frames already handed out, because copies of a cv::Mat share their
                // data.
                image = cv::Mat(8, 8, CV_8UC1, cv::Scalar(1));
                return true;
            }
            // With the script used up the read blocks, which freezes the camera's health at its
            // last state while the test looks at it. Close ends the wait; the 15 s limit keeps a
            // failing test from hanging and then counts as the end of the stream.
            script_.changed.wait_for(lock, std::chrono::seconds(15),
                                     [this] { return !script_.steps.empty() || script_.closed; });
            if (script_.steps.empty() || script_.closed) {
                return false;
            }
        }
        const char step = script_.steps.front();
        // Taken off before any waiting, so that a blocking step is not played again by the next
        // connection.
        script_.steps.pop_front();
        if (step == 'b' || step == 'x') {
            // wait_for gives up the mutex while it sleeps, which lets the test set released. If
            // nobody does so within 15 s, the step goes on as if it had been released.
            script_.changed.wait_for(lock, std::chrono::seconds(15),
                                     [this] { return script_.released || script_.closed; });
            script_.released = false;
            if (step == 'b') {
                return false;
            }
            image = cv::Mat(8, 8, CV_8UC1, cv::Scalar(1));  // 'x': one last frame, as a decoder drains
            return true;
        }

        if (step == 'e') {
            return false;
        }
        // What is left is 'f', a plain frame.
        image = cv::Mat(8, 8, CV_8UC1, cv::Scalar(1));
        return true;
    }

private:
    // Not owned: the script must outlive the reader and its sources. The tests get this by
    // declaring it before the reader, since locals are destroyed in reverse order.
    Script& script_;
};

// Each attempt, failed or not, is counted and timed before its outcome is decided, so the gaps
// between openTimes show the waits between attempts. A refusal is a null source with the cause in
// error.
SourceOpener ScriptedOpener(Script& script) {
    return [&script](std::string& error) -> std::unique_ptr<StreamSource> {
        std::lock_guard<std::mutex> lock(script.mutex);
        ++script.opens;
        script.openTimes.push_back(Clock::now());
        if (script.failOpens > 0) {
            --script.failOpens;
            error = "refused";
            return nullptr;
        }
        return std::make_unique<ScriptedSource>(script);
    };
}

/// Collects health changes; waits for a given sequence.
struct HealthLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<HealthChange> changes;

    // The listener keeps a pointer to this log, so the log has to be declared before the reader
    // that calls it.
    HealthListener Listener() {
        return [this](const HealthChange& c) {
            std::lock_guard<std::mutex> lock(mutex);
            changes.push_back(c);
            changed.notify_all();
        };
    }
    // Names joined by single spaces, so the number of changes is the number of spaces plus one. It
    // takes the mutex itself and must not be called with it held.
    std::string States() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string s;
        for (const HealthChange& c : changes) {
            s += std::string(s.empty() ? "" : " ") + HealthName(c.health);
        }
        return s;
    }
    // Returns true once there are at least count changes, perhaps more, and false on timeout.
    // Changes are only ever appended, so one that arrived before the call is seen too.
    bool WaitFor(size_t count, double seconds = 15.0) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                [&] { return changes.size() >= count; });
    }
};

TEST(CameraReader, EndOfStreamReconnectsAndFramesFlowAgain) {
    Script script;
    script.steps = {'f', 'f', 'e', 'f'};
    HealthLog log;
    // The timing holds the seconds without a frame that make a stall, the first wait before a new
    // attempt and the cap on that wait.
    CameraReader reader("cam", ScriptedOpener(script), ReaderTiming{5.0, 0.01, 0.1}, log.Listener());
    reader.Start();
    ASSERT_TRUE(log.WaitFor(4));
    // The first 'f' makes the camera live and the second changes nothing. The 'e' brings the
    // second "connecting", and the last 'f' the second "live". After that the read blocks on the
    // empty script.
    EXPECT_EQ(log.States(), "connecting live connecting live");
    script.Close();
    reader.Stop();
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_EQ(log.changes[2].reason.rfind("end of stream", 0), 0u) << log.changes[2].reason;
    EXPECT_EQ(reader.Reconnects(), 1);
    // One for each 'f' in the script; the count runs on across the reconnect.
    EXPECT_EQ(reader.Frames().Received(), 3);
}

// A script that hangs after its first frame, with the health changes expected once the hang is
// released.
struct StallCase {
    const char* name;
    std::deque<char> steps;
    const char* states;
    const char* reason;  // the start of the reconnect's reason
};

class CameraReaderStall : public testing::TestWithParam<StallCase> {};

// A reader stuck in a read cannot report its own stall, so the test calls CheckStall from its own
// thread while the read hangs. Only after the stall has been seen is the read released, and the
// rest of the script decides whether the camera reconnects or becomes live again.
TEST_P(CameraReaderStall, IsReportedWhileTheReadHangsThenReconnects) {
    const StallCase& c = GetParam();
    Script script;
    script.steps = c.steps;
    HealthLog log;
    CameraReader reader("cam", ScriptedOpener(script), ReaderTiming{0.2, 0.01, 0.1}, log.Listener());
    reader.Start();
    ASSERT_TRUE(log.WaitFor(2));  // connecting, live; the read now hangs
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);
    // With a stall time of 0.2 s and a poll every 20 ms this takes about ten rounds. The deadline
    // turns a stall that is never noticed into a failed check instead of an endless loop.
    while (reader.CurrentHealth() != Health::kStalled && Clock::now() < deadline) {
        reader.CheckStall(Clock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(reader.CurrentHealth(), Health::kStalled);
    {
        std::lock_guard<std::mutex> lock(script.mutex);
        script.released = true;  // the read gives up, as a read timeout would
    }
    script.changed.notify_all();
    const std::string expected = c.states;
    // "connecting live stalled connecting live" has four spaces, so this waits for five changes.
    ASSERT_TRUE(log.WaitFor(static_cast<size_t>(std::count(expected.begin(), expected.end(), ' ') + 1)));
    const std::string states = log.States();  // before Close, whose ending read reconnects
    script.Close();
    reader.Stop();
    EXPECT_EQ(states, expected);
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_EQ(log.changes[2].reason.rfind("no frame for", 0), 0u) << log.changes[2].reason;
    // The search starts after the first three entries (connecting, live, stalled), because the
    // very first "connecting" is the initial attempt and not the reconnect.
    const auto reconnect =
        std::find_if(log.changes.begin() + 3, log.changes.end(),
                     [](const HealthChange& h) { return h.health == Health::kConnecting; });
    ASSERT_NE(reconnect, log.changes.end());
    EXPECT_EQ(reconnect->reason.rfind(c.reason, 0), 0u) << reconnect->reason;
}

INSTANTIATE_TEST_SUITE_P(
    CameraReader, CameraReaderStall,
    testing::Values(
        StallCase{"ReadFails", {'f', 'b', 'f'}, "connecting live stalled connecting live", "stalled"},
        // The frame a decoder hands out as the read gives up does not count as live.
        StallCase{"OneLastFrameThenEnd",
                  {'f', 'x', 'e', 'f'},
                  "connecting live stalled connecting live",
                  "stalled; reconnecting"},
        // Frames that come back by themselves make the camera live again.
        StallCase{"FramesResume",
                  {'f', 'x', 'f', 'f', 'e', 'f'},
                  "connecting live stalled live connecting",
                  "end of stream"}),
    [](const testing::TestParamInfo<StallCase>& test) { return std::string(test.param.name); });

TEST(CameraReader, FailedOpensBackOffExponentiallyUpToTheCap) {
    Script script;
    script.failOpens = 6;
    // The seventh open succeeds and frames keep coming, so the camera stays live until the test
    // stops it.
    script.endless = true;
    HealthLog log;
    CameraReader reader("cam", ScriptedOpener(script), ReaderTiming{5.0, 0.05, 0.1}, log.Listener());
    reader.Start();
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (reader.CurrentHealth() != Health::kLive && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The reader has to be stopped before the checks, as they read log.changes without taking its
    // mutex.
    reader.Stop();
    ASSERT_EQ(reader.CurrentHealth(), Health::kLive);
    std::lock_guard<std::mutex> lock(script.mutex);
    // Six refused attempts and the one that succeeded.
    ASSERT_EQ(script.openTimes.size(), 7u);
    // Waits 0.05 s, then 0.1 s, capped there (without the cap: 0.2, 0.4, 0.8, 1.6 s).
    const double expected[] = {0.05, 0.1, 0.1, 0.1, 0.1, 0.1};
    double lastThree = 0.0;
    for (size_t i = 0; i < 6; ++i) {
        const double gap =
            std::chrono::duration<double>(script.openTimes[i + 1] - script.openTimes[i]).count();
        // Load can make a wait longer but not shorter, so each gap is checked from below, with 5 %
        // tolerance.
        EXPECT_GE(gap, expected[i] * 0.95) << "attempt " << i;
        lastThree += i >= 3 ? gap : 0.0;
    }
    // With the cap the last three gaps add up to about 0.3 s; without it they would be 0.4 + 0.8 +
    // 1.6 = 2.8 s. The limit lies between the two and leaves room for a slow machine.
    EXPECT_LT(lastThree, 1.5);
    // Each refused attempt logs "connecting" and then "failed", so failure number k is at index 2k
    // - 1: the first at 1, the second at 3, the sixth at 11.
    ASSERT_GE(log.changes.size(), 12u);
    EXPECT_EQ(log.changes[1].health, Health::kFailed);
    EXPECT_EQ(log.changes[1].reason, "refused; next attempt in 0.05 s");
    EXPECT_EQ(log.changes[3].reason, "refused; next attempt in 0.1 s");
    EXPECT_EQ(log.changes[11].reason, "refused; next attempt in 0.1 s");
}

TEST(CameraReader, StopEndsAWaitForTheNextAttemptAtOnce) {
    Script script;
    script.failOpens = 1000;
    HealthLog log;
    // The first wait is 30 s, so a Stop that sat it out would be far beyond the 1 s allowed below.
    CameraReader reader("cam", ScriptedOpener(script), ReaderTiming{5.0, 30.0, 60.0}, log.Listener());
    reader.Start();
    ASSERT_TRUE(log.WaitFor(2));  // connecting, failed: now waiting 30 s
    const Clock::time_point start = Clock::now();
    reader.Stop();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
}

TEST(CameraReader, ASourceFasterThanTheConsumerHoldsOneFrameAndTheNewest) {
    Script script;
    script.endless = true;
    // No listener is passed: this test looks at the frames and not at the health.
    CameraReader reader("cam", ScriptedOpener(script), ReaderTiming{5.0, 0.01, 0.1}, nullptr);
    reader.Start();
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);
    // Waits for the first frame, so that start-up time does not count against the steps below.
    while (reader.Frames().Received() == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    long seen = 0;
    double worstAgeS = 0.0;
    int taken = 0;
    // 50 steps of 20 ms make a run of at least one second. At up to one frame per millisecond,
    // around 20 frames arrive per step, of which one is taken.
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a slow detector
        StampedFrame frame;
        if (reader.Frames().TakeNewer(seen, frame)) {
            ++taken;
            worstAgeS =
                std::max(worstAgeS, std::chrono::duration<double>(Clock::now() - frame.captured).count());
        }
    }
    reader.Stop();
    EXPECT_GE(taken, 40);  // nearly every step finds a new frame (a loaded machine may delay the reader)
    // The frame taken was written moments ago; a queue would hand out frames from the
    // start of the run, about a second old by the end.
    EXPECT_LT(worstAgeS, 0.5);
    // A queue would skip none; here most frames are replaced before anyone takes them.
    EXPECT_GT(reader.Frames().Dropped(), static_cast<long>(taken)) << "frames must be skipped, not queued";
}

// ---------------------------------------------------------------- alarms

CustomDetection Det(int classId, float confidence, cv::Rect box = {10, 10, 20, 20}) {
    CustomDetection d;
    d.classId = classId;
    d.confidence = confidence;
    d.box = box;
    return d;
}

// Update gets the time twice, as seconds and as wall-clock time, and the test keeps the two in
// step. Class 0 stands for fire and class 2 for smoke.
TEST(AlarmTracker, StartsOnceEndsAfterTheQuietTimePerClass) {
    AlarmTracker tracker(2.0);
    const WallClock::time_point t0 = WallClock::now();
    auto at = [&](double s) { return t0 + std::chrono::milliseconds(static_cast<long>(s * 1000)); };

    // Two detections of one class in the same frame open one alarm, which takes confidence and box
    // from the stronger.
    auto events = tracker.Update({Det(0, 0.6f), Det(0, 0.9f, {1, 2, 3, 4})}, 0.0, at(0));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].start);
    EXPECT_EQ(events[0].classId, 0);
    EXPECT_FLOAT_EQ(events[0].confidence, 0.9f);  // the best of the frame
    EXPECT_EQ(events[0].box, cv::Rect(1, 2, 3, 4));

    // No event, but the alarm remembers the higher confidence and its box, which the end event
    // reports below. This is also the last sighting of fire, so its quiet time runs from 1.0.
    EXPECT_TRUE(tracker.Update({Det(0, 0.95f, {5, 5, 5, 5})}, 1.0, at(1)).empty());  // still the same alarm
    events = tracker.Update({Det(2, 0.7f)}, 1.5, at(1.5));                           // smoke: its own alarm
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].classId, 2);
    EXPECT_TRUE(tracker.Update({}, 2.9, at(2.9)).empty());  // fire quiet for 1.9 s

    // 3.0 - 1.0 is exactly the quiet time, so the limit itself already ends the alarm. Smoke was
    // last seen at 1.5, 1.5 s ago, and stays open.
    events = tracker.Update({}, 3.0, at(3.0));  // fire quiet for 2 s: ends
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].start);
    EXPECT_EQ(events[0].classId, 0);
    EXPECT_FLOAT_EQ(events[0].confidence, 0.95f);  // the peak
    EXPECT_EQ(events[0].box, cv::Rect(5, 5, 5, 5));
    EXPECT_EQ(events[0].startTime, at(0));
    // The end is the moment the quiet time ran out, not the last sighting at 1.0.
    EXPECT_EQ(events[0].endTime, at(3.0));
    EXPECT_TRUE(tracker.Active());  // smoke still open

    // Finish closes what is still open without waiting: smoke has been quiet for just 1.7 s.
    events = tracker.Finish(at(3.2));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].classId, 2);
    EXPECT_FALSE(tracker.Active());
    EXPECT_EQ(tracker.Update({Det(0, 0.6f)}, 10.0, at(10)).size(), 1u);  // a new alarm
}

struct ExclusiveCase {
    cv::Rect box;
    bool inside;
};

TEST(ExclusiveRect, TheBoxCentreDecidesEdgesIncluded) {
    // Given as fractions of the frame, [x, y, width, height]: 0.25 of 400 and 0.5 of 200 are both
    // 100 pixels.
    const std::vector<std::array<float, 4>> rects = {{0.0f, 0.0f, 0.25f, 0.5f}};
    const cv::Size frame(400, 200);                              // the rectangle is x 0..100, y 0..100
    const ExclusiveCase cases[] = {{{40, 40, 20, 20}, true},     // centre 50, 50
                                   {{90, 90, 20, 20}, true},     // centre 100, 100: on the corner
                                   {{91, 40, 20, 20}, false},    // centre 101, 50
                                   {{0, 0, 300, 10}, false},     // mostly covered elsewhere, centre 150, 5
                                   {{60, 150, 10, 10}, false}};  // below
    for (const ExclusiveCase& c : cases) {
        EXPECT_EQ(InExclusiveRect(c.box, frame, rects), c.inside) << c.box;
    }
    // The same box as in the first case, now outside because there are no rectangles.
    EXPECT_FALSE(InExclusiveRect({40, 40, 20, 20}, frame, {}));
}

// ---------------------------------------------------------------- delivery queue

std::vector<std::string> Drain(DeliveryQueue& queue) {
    // Empties the queue from the front, so the result is the delivery order and the next check
    // starts with an empty queue.
    std::vector<std::string> out;
    OutgoingMessage m;
    while (queue.Pop(m)) {
        out.push_back(m.payload);
    }
    return out;
}

TEST(DeliveryQueue, DropsTheOldestBeyondTheBoundAndCounts) {
    DeliveryQueue queue(3);
    for (const char* p : {"1", "2", "3"}) {
        EXPECT_EQ(queue.Push({"t", p, false}), 0u);
    }
    // Push returns how many messages this call pushed out, so it is 1 again for the next one,
    // while Dropped keeps the total.
    EXPECT_EQ(queue.Push({"t", "4", false}), 1u);
    EXPECT_EQ(queue.Push({"t", "5", false}), 1u);
    EXPECT_EQ(queue.Dropped(), 2u);
    EXPECT_EQ(Drain(queue), (std::vector<std::string>{"3", "4", "5"}));
}

TEST(DeliveryQueue, UnacknowledgedMessagesGoBackInFrontInOrder) {
    DeliveryQueue queue(4);
    queue.Push({"t", "3", false});
    queue.Push({"t", "4", false});
    // Messages handed back were sent before those still waiting, so they go to the front and keep
    // their own order.
    queue.Requeue({{"t", "1", false}, {"t", "2", false}});
    EXPECT_EQ(Drain(queue), (std::vector<std::string>{"1", "2", "3", "4"}));
    queue.Push({"t", "3", false});
    queue.Push({"t", "4", false});
    queue.Push({"t", "5", false});
    // The bound also holds when messages come back: "1" is the oldest of all five and is dropped,
    // although it was just returned.
    queue.Requeue({{"t", "1", false}, {"t", "2", false}});  // 5 for 4 places: the oldest goes
    EXPECT_EQ(Drain(queue), (std::vector<std::string>{"2", "3", "4", "5"}));
    EXPECT_EQ(queue.Dropped(), 1u);
}

}  // namespace
