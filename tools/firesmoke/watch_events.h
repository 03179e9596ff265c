// The events of `firesmoke watch` (camera health, alarm start and end): one JSON
// line each on standard output, published to MQTT, posted to the webhook; a
// snapshot JPEG with the boxes for each alarm start.
#ifndef FIRESMOKE_WATCH_EVENTS_H
#define FIRESMOKE_WATCH_EVENTS_H

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "alarm_tracker.h"
#include "camera_reader.h"
#include "console.h"
#include "mqtt_publisher.h"
#include "webhook_poster.h"

namespace firesmoke::cli {

/// "2026-12-12T19:20:01.250Z".
std::string IsoTime(WallClock::time_point time);

class EventSink {
public:
    /// @p mqtt and @p webhook may be null (not configured). @p snapshotDir empty: no snapshots.
    EventSink(Console& console, MqttPublisher* mqtt, WebhookPoster* webhook, std::string topicPrefix,
              std::string snapshotDir, std::vector<std::string> classNames);

    void Health(const HealthChange& change, long reconnects);

    /// An alarm start or end of @p camera. For a start, @p frame is the analysed frame
    /// and @p detections its detections (drawn on the snapshot); @p detectedAt is when
    /// the detector returned them and @p frameAgeS how old the frame was by then.
    void Alarm(const std::string& camera, const AlarmEvent& alarm, const cv::Mat& frame,
               const std::vector<CustomDetection>& detections, WallClock::time_point detectedAt,
               double frameAgeS);

private:
    void Deliver(const std::string& camera, const std::string& kind, const std::string& json, bool retain);

    Console& console_;
    MqttPublisher* mqtt_;
    WebhookPoster* webhook_;
    std::string prefix_;
    std::string snapshotDir_;
    std::vector<std::string> classNames_;
};

}  // namespace firesmoke::cli

#endif  // FIRESMOKE_WATCH_EVENTS_H
