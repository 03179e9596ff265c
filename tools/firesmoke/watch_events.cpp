/*
 * Builds the JSON line for a health change or an alarm event and hands it to the console, to MQTT
 * and to the webhook, the last two only when configured. Health and Alarm assemble the fields and
 * share Deliver for the sending. For an alarm start, Alarm then goes on to draw the boxes on a
 * copy of the frame, encode it as JPEG and store or publish it.
 */
#include "watch_events.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "drawing.h"
#include "model_loader.h"

namespace firesmoke::cli {

namespace {

// Keeps the JSON numbers short: 0.87654 to 4 decimals goes 8765.4, 8765, 0.8765.
double Rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

double UnixSeconds(WallClock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// "20261212T192001.250Z": sorts by time and needs no quoting in file names.
std::string CompactTime(WallClock::time_point time) {
    std::string iso = IsoTime(time);
    std::string compact;
    for (char c : iso) {
        if (c != '-' && c != ':') {
            compact += c;
        }
    }
    return compact;
}

}  // namespace

std::string IsoTime(WallClock::time_point time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
#ifdef _WIN32
    // The two functions take their arguments in opposite order; both fill a caller-owned struct,
    // unlike gmtime with its shared buffer.
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[40];
    const size_t used = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
    // strftime has no field for milliseconds, so they are appended over the terminator it wrote:
    // 1250 ms gives second 1 and '.250Z'.
    std::snprintf(text + used, sizeof(text) - used, ".%03dZ", static_cast<int>(ms % 1000));
    return text;
}

// Stores the console reference and the two pointers without owning them, so the objects behind
// them must outlive the sink.
EventSink::EventSink(Console& console, MqttPublisher* mqtt, WebhookPoster* webhook, std::string topicPrefix,
                     std::string snapshotDir, std::vector<std::string> classNames)
    : console_(console),
      mqtt_(mqtt),
      webhook_(webhook),
      prefix_(std::move(topicPrefix)),
      snapshotDir_(std::move(snapshotDir)),
      classNames_(std::move(classNames)) {}

// The topic is prefix/camera/kind, for example firesmoke/gate/alarm.
void EventSink::Deliver(const std::string& camera, const std::string& kind, const std::string& json,
                        bool retain) {
    console_.Event(json);
    if (mqtt_ != nullptr) {
        mqtt_->Publish(prefix_ + "/" + camera + "/" + kind, json, retain);
    }
    if (webhook_ != nullptr) {
        webhook_->Post(json);
    }
}

void EventSink::Health(const HealthChange& change, long reconnects) {
    const WallClock::time_point now = WallClock::now();
    nlohmann::ordered_json line;
    line["event"] = "status";
    line["camera"] = change.camera;
    line["health"] = HealthName(change.health);
    line["reason"] = change.reason;
    line["reconnects"] = reconnects;
    line["time"] = IsoTime(now);
    console_.Log(change.camera + ": " + HealthName(change.health) +
                 (change.reason.empty() ? std::string() : " (" + change.reason + ")"));
    // Retained, so the broker gives a client that subscribes later the last known health of the
    // camera.
    Deliver(change.camera, "status", line.dump(), true);
}

void EventSink::Alarm(const std::string& camera, const AlarmEvent& alarm, const cv::Mat& frame,
                      const std::vector<CustomDetection>& detections, WallClock::time_point detectedAt,
                      double frameAgeS) {
    nlohmann::ordered_json line;
    line["event"] = alarm.start ? "alarm_start" : "alarm_end";
    line["camera"] = camera;
    line["class"] = ClassName(alarm.classId, classNames_);
    line["class_id"] = alarm.classId;
    line["confidence"] = Rounded(static_cast<double>(alarm.confidence), 4);
    line["box"] = {alarm.box.x, alarm.box.y, alarm.box.width, alarm.box.height};
    line["start"] = IsoTime(alarm.startTime);
    line["end"] =
        alarm.start ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(IsoTime(alarm.endTime));
    std::string snapshotPath;
    if (alarm.start) {
        line["detected_unix_s"] = Rounded(UnixSeconds(detectedAt), 6);
        line["frame_age_ms"] = Rounded(frameAgeS * 1000.0, 1);
        if (!snapshotDir_.empty() && !frame.empty()) {
            snapshotPath =
                (std::filesystem::path(snapshotDir_) /
                 (camera + "_" + CompactTime(alarm.startTime) + "_" + std::to_string(alarm.classId) + ".jpg"))
                    .string();
            line["snapshot"] = snapshotPath;
        }
    }
    // Sent before the slower drawing, encoding and file writing, so that these do not delay the
    // alarm. Not retained: a late subscriber would take an old alarm for a new one.
    Deliver(camera, "alarm", line.dump(), false);
    // The snapshot: a file when a folder is set, a message when MQTT is.
    if (!alarm.start || frame.empty() || (snapshotPath.empty() && mqtt_ == nullptr)) {
        return;
    }
    // A plain cv::Mat copy shares its pixels, so drawing on one would mark the caller's frame.
    cv::Mat annotated = frame.clone();
    DrawDetections(annotated, detections, classNames_);
    std::vector<unsigned char> jpeg;
    if (!cv::imencode(".jpg", annotated, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85})) {
        console_.Log(camera + ": cannot encode the snapshot");
        return;
    }
    if (!snapshotPath.empty()) {
        std::ofstream file(snapshotPath, std::ios::binary);
        file.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
        // Also catches a file that could not be opened: writing to such a stream sets its error
        // state.
        if (!file) {
            console_.Log(camera + ": cannot write the snapshot " + snapshotPath);
        }
    }
    if (mqtt_ != nullptr) {
        mqtt_->Publish(prefix_ + "/" + camera + "/snapshot", std::string(jpeg.begin(), jpeg.end()), false);
    }
}

}  // namespace firesmoke::cli
