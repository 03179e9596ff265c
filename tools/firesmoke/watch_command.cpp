/*
 * Watches several cameras at once and sends alarms and health changes to the console, MQTT and a
 * webhook. Each camera has a reader that supplies frames and an analysis thread that takes the
 * newest one at the configured rate, runs a detector shared by sensitivity and feeds an
 * AlarmTracker. Events from all cameras meet in one EventSink. The calling thread checks for
 * stalled readers and prints the status until a stop is requested. Shutdown then runs from the
 * producers of events to their consumers: analysis threads, readers, publishers.
 */
#include "watch_command.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "alarm_tracker.h"
#include "camera_reader.h"
#include "cli_error.h"
#include "console.h"
#include "model_loader.h"
#include "mqtt_publisher.h"
#include "progress.h"
#include "stream_source.h"
#include "watch_config.h"
#include "watch_events.h"
#include "webhook_poster.h"

namespace firesmoke::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Polled by the loop in RunWatch, because a signal handler may not lock a mutex or notify a
// condition variable.
std::atomic<bool> g_stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set in a signal handler");

constexpr double kFlushS = 2.0;  // time left to deliver queued events at exit

/// Stops the analysis threads together.
class StopSignal {
public:
    // The flag changes under the mutex so that a thread which has just tested it and is about to
    // sleep cannot miss the wake-up.
    void Raise() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
    }
    /// Sleeps until @p until; false when stopped first.
    bool SleepUntil(Clock::time_point until) {
        std::unique_lock<std::mutex> lock(mutex_);
        // wait_until returns the value of the predicate, true meaning stopped, hence the negation.
        // A time already past returns at once but still tests the flag, so a thread that is behind
        // its schedule also stops.
        return !wake_.wait_until(lock, until, [this] { return stop_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
};

// Lives behind a unique_ptr, since callbacks and threads keep its address. The detector belongs to
// the DetectorPool, which must outlive the analysis thread. The atomics are written by that thread
// and read by the one in RunWatch.
struct Camera {
    CameraConfig config;
    VEKCustomFS* detector = nullptr;
    std::unique_ptr<CameraReader> reader;
    std::thread analysis;
    std::atomic<long> analysed{0};
    std::atomic<long> maxFrameAgeMs{0};  ///< oldest frame handed to the detector, capture to result
};

/// Detectors shared by the cameras: one per sensitivity (the detector's parameters
/// apply to all its cameras); exclusive rectangles are applied per camera here.
class DetectorPool {
public:
    DetectorPool(std::string modelDir, float threshold)
        : modelDir_(std::move(modelDir)), threshold_(threshold) {}

    // Loads and configures a detector on the first request for a sensitivity and returns the same
    // one afterwards: cameras at 0.5, 0.5 and 0.7 get two detectors. The key is compared as an
    // exact float. There is no lock here; RunWatch makes its calls before it starts the analysis
    // threads.
    LoadedModel& For(float sensitivity) {
        std::unique_ptr<LoadedModel>& slot = models_[sensitivity];
        if (!slot) {
            slot = std::make_unique<LoadedModel>(modelDir_, threshold_);
            CustomParams params;
            CustomParameter parameter;
            parameter.Name = "Sensitivity";
            parameter.DataType = "float";
            parameter.Number = sensitivity;
            parameter.MaxValue = 1;
            params.Parameters.push_back(parameter);
            slot->Detector().SetParameters(params);
        }
        return *slot;
    }
    size_t Size() const { return models_.size(); }

private:
    std::string modelDir_;
    float threshold_;
    std::map<float, std::unique_ptr<LoadedModel>> models_;
};

// Body of one camera's analysis thread. The tracker is local to it and needs no lock, while the
// event sink and possibly the detector are shared with other cameras.
void Analyse(Camera& camera, EventSink& events, StopSignal& stop, double quietS) {
    AlarmTracker tracker(quietS);
    // The time between rounds, 250 ms at 4 fps; the rate must be above zero.
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / camera.config.fps));
    long lastSequence = 0;
    Clock::time_point next = Clock::now();
    while (stop.SleepUntil(next)) {
        next += period;
        const Clock::time_point now = Clock::now();
        // With a 200 ms period and a round from 0 to 500 ms, the next slot would be 400, already
        // past, so the schedule restarts at 500. A round of 300 ms keeps its schedule, as the next
        // slot, 400, is still ahead.
        if (next < now) {
            next = now;  // the detector was slower than the rate: no catching up on old frames
        }
        StampedFrame frame;
        std::vector<CustomDetection> detections;
        WallClock::time_point detectedAt = WallClock::now();
        double frameAgeS = 0.0;
        if (camera.reader->Frames().TakeNewer(lastSequence, frame)) {
            detections = camera.detector->RunInference(frame.image, camera.config.id);
            detectedAt = WallClock::now();
            frameAgeS = std::chrono::duration<double>(Clock::now() - frame.captured).count();
            ++camera.analysed;
            const long ageMs = std::lround(frameAgeS * 1000.0);
            // A plain compare and store is enough, because this thread is the only writer.
            if (ageMs > camera.maxFrameAgeMs) {
                camera.maxFrameAgeMs = ageMs;
            }
            // Done before the tracker sees the detections, so an excluded one can neither raise an
            // alarm nor appear in an event.
            if (!camera.config.exclude.empty()) {
                const cv::Size size = frame.image.size();
                detections.erase(std::remove_if(detections.begin(), detections.end(),
                                                [&](const CustomDetection& d) {
                                                    return InExclusiveRect(d.box, size,
                                                                           camera.config.exclude);
                                                }),
                                 detections.end());
            }
        }
        // The tracker is updated even when no new frame came, with no detections, so that its time
        // runs on while a camera is silent. It gets steady time, which clock adjustments do not
        // move, beside the wall time.
        const double nowS = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
        for (const AlarmEvent& alarm : tracker.Update(detections, nowS, detectedAt)) {
            events.Alarm(camera.config.id, alarm, frame.image, detections, detectedAt, frameAgeS);
        }
    }
    // Events still due at the stop have no frame behind them and go out with an empty image.
    // RunWatch joins this thread before it stops the publishers, so they can still be queued.
    for (const AlarmEvent& alarm : tracker.Finish(WallClock::now())) {
        events.Alarm(camera.config.id, alarm, cv::Mat(), {}, WallClock::now(), 0.0);
    }
}

// The rate covers the time since the previous call: 130 frames now, 120 before and 2.0 s elapsed
// give 5.0/s. lastCounts needs one entry per camera, in the same order, and is updated here.
std::string StatusLine(const std::vector<std::unique_ptr<Camera>>& cameras, std::vector<long>& lastCounts,
                       double elapsedS) {
    std::string line;
    for (size_t i = 0; i < cameras.size(); ++i) {
        const Camera& camera = *cameras[i];
        // Read once, so that the rate and the stored count agree while the analysis thread goes on
        // counting.
        const long count = camera.analysed;
        char rate[32];
        std::snprintf(rate, sizeof(rate), " %.1f/s",
                      elapsedS > 0.0 ? static_cast<double>(count - lastCounts[i]) / elapsedS : 0.0);
        lastCounts[i] = count;
        if (!line.empty()) {
            line += " | ";
        }
        line += camera.config.id + " " + HealthName(camera.reader->CurrentHealth());
        if (camera.reader->CurrentHealth() == Health::kLive) {
            line += rate;
        }
    }
    return line;
}

}  // namespace

void RequestWatchStop() {
    g_stopRequested = true;
}

int RunWatch(const WatchOptions& options, std::ostream& out, std::ostream& err) {
    // Cleared so that the stop request of an earlier run in the same process does not end this one
    // at once.
    g_stopRequested = false;
    try {
        const WatchConfig config = LoadWatchConfig(options.configPath);
        // The command line wins over the configuration, which wins over the default folder.
        const std::string modelDir = !options.modelDir.empty() ? options.modelDir
                                     : !config.model.empty()   ? config.model
                                                               : DefaultModelDir();
        // Created before any camera starts, so that an unusable folder ends the command now and
        // not at the first alarm. A folder that already exists is no error.
        if (!config.snapshotDir.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(config.snapshotDir, ec);
            if (ec || !std::filesystem::is_directory(config.snapshotDir, ec)) {
                throw CliError("cannot create the snapshot folder " + config.snapshotDir);
            }
        }
        DetectorPool detectors(modelDir, config.threshold);
        std::vector<std::unique_ptr<Camera>> cameras;
        for (const CameraConfig& cameraConfig : config.cameras) {
            auto camera = std::make_unique<Camera>();
            camera->config = cameraConfig;
            camera->detector = &detectors.For(cameraConfig.sensitivity).Detector();
            cameras.push_back(std::move(camera));
        }
        // Needs at least one camera. The detector exists by now, so nothing is loaded again, and
        // one camera's names serve for all because every detector comes from the same model
        // folder.
        const std::vector<std::string> classNames =
            detectors.For(config.cameras.front().sensitivity).ClassNames();

        Console console(out, err, StderrIsTerminal());
        const LogFunction log = [&console](const std::string& line) { console.Log(line); };
        std::unique_ptr<MqttPublisher> mqtt;
        if (!config.mqtt.host.empty()) {
            mqtt = std::make_unique<MqttPublisher>(config.mqtt, static_cast<size_t>(config.queueLimit), log);
        }
        std::unique_ptr<WebhookPoster> webhook;
        if (!config.webhook.url.empty()) {
            webhook =
                std::make_unique<WebhookPoster>(config.webhook, static_cast<size_t>(config.queueLimit), log);
        }
        // A publisher that is not configured is passed as null.
        EventSink events(console, mqtt.get(), webhook.get(), config.mqtt.topicPrefix, config.snapshotDir,
                         classNames);
        console.Log("watching " + std::to_string(cameras.size()) + " camera(s) with " +
                    std::to_string(detectors.Size()) + " detector(s); Ctrl+C ends");

        const ReaderTiming timing{config.stallS, config.reconnectMinS, config.reconnectMaxS};
        for (auto& camera : cameras) {
            Camera* raw = camera.get();
            camera->reader = std::make_unique<CameraReader>(
                camera->config.id, OpenCvOpener(camera->config.url, config.stallS + 1.0), timing,
                [&events, raw](const HealthChange& change) {
                    // The reader pointer is still null while the CameraReader is being
                    // constructed; a change reported then counts as 0 reconnects.
                    events.Health(change, raw->reader ? raw->reader->Reconnects() : 0);
                });
        }
        StopSignal stop;
        for (auto& camera : cameras) {
            camera->reader->Start();
            // The thread captures this pointer by value, as the loop variable is gone after the
            // iteration.
            Camera* raw = camera.get();
            camera->analysis =
                std::thread([raw, &events, &stop, &config] { Analyse(*raw, events, stop, config.quietS); });
        }

        std::vector<long> lastCounts(cameras.size(), 0);
        Clock::time_point lastStatus = Clock::now();
        while (!g_stopRequested) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const Clock::time_point now = Clock::now();
            for (auto& camera : cameras) {
                camera->reader->CheckStall(now);
            }
            // The measured time, not a nominal second, divides the frame counts, so a late status
            // line still shows the true rate.
            const double sinceStatus = std::chrono::duration<double>(now - lastStatus).count();
            if (sinceStatus >= 1.0) {
                console.Status(StatusLine(cameras, lastCounts, sinceStatus));
                lastStatus = now;
            }
        }

        console.ClearStatus();
        console.Log("stopping");
        // Wakes all analysis threads together. Each is joined before its reader is told to stop,
        // because it takes frames from that reader until it ends.
        stop.Raise();
        for (auto& camera : cameras) {
            camera->analysis.join();
            camera->reader->RequestStop();
        }
        // A separate loop, so that every reader has been asked to stop before the first Stop call.
        for (auto& camera : cameras) {
            camera->reader->Stop();
        }
        // Publishers stop after the threads that can queue events for them. Each is given its own
        // flush time, one after the other.
        if (mqtt) {
            mqtt->Stop(kFlushS);
        }
        if (webhook) {
            webhook->Stop(kFlushS);
        }
        // The analysis threads have ended, so their counts are final.
        std::string summary = "stopped";
        for (const auto& camera : cameras) {
            summary += "; " + camera->config.id + ": " + std::to_string(camera->analysed.load()) +
                       " frames analysed, " + std::to_string(camera->reader->Frames().Dropped()) +
                       " skipped, frame age at most " + std::to_string(camera->maxFrameAgeMs.load()) +
                       " ms, " + std::to_string(camera->reader->Reconnects()) + " reconnects";
        }
        if (mqtt && mqtt->Dropped() > 0) {
            summary += "; mqtt dropped " + std::to_string(mqtt->Dropped());
        }
        console.Log(summary);
        return 0;
    } catch (const CliError& e) {
        // The console went out of scope with the try block, so the message goes straight to the
        // error stream. Exceptions of other types pass to the caller.
        err << "error: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace firesmoke::cli
