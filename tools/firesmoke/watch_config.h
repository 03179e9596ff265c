// The YAML file that `firesmoke watch` reads: the cameras and how alarms are delivered.
#ifndef FIRESMOKE_WATCH_CONFIG_H
#define FIRESMOKE_WATCH_CONFIG_H

#include <array>
#include <istream>
#include <string>
#include <vector>

namespace firesmoke::cli {

/// One exclusive rectangle: x, y, width, height as fractions of the frame size.
using FractionRect = std::array<float, 4>;

struct CameraConfig {
    std::string id;            ///< letters, digits, '-', '_' and '.'; also the MQTT topic level
    std::string url;           ///< RTSP, HTTP or UDP URL, a video file or a device index
    double fps = 5.0;          ///< frames analysed per second
    float sensitivity = 0.5f;  ///< the detector's Sensitivity
    std::vector<FractionRect> exclude;
    int line = 0;  ///< where the camera starts in the file (1-based)
};

struct MqttConfig {
    std::string host;  ///< empty: no MQTT
    int port = 1883;
    std::string clientId = "firesmoke-watch";
    std::string username;
    std::string password;
    std::string topicPrefix = "firesmoke";
    int keepaliveS = 30;
};

struct WebhookConfig {
    std::string url;  ///< empty: no webhook
    double timeoutS = 5.0;
};

struct WatchConfig {
    std::string model;  ///< empty: the default model folder
    float threshold = 0.5f;
    double stallS = 5.0;                    ///< no frame for this long: stalled
    double reconnectMinS = 0.5;             ///< first reconnect delay, doubled per failure
    double reconnectMaxS = 30.0;            ///< reconnect delay cap
    double quietS = 10.0;                   ///< an alarm ends after this long without detection
    std::string snapshotDir = "snapshots";  ///< empty: no snapshots
    int queueLimit = 1000;                  ///< messages held for a broker or webhook that is down
    MqttConfig mqtt;
    WebhookConfig webhook;
    std::vector<CameraConfig> cameras;
};

/// Reads a watch configuration. Throws CliError naming @p fileName and the line
/// for bad YAML, unknown keys, missing keys and bad values.
WatchConfig ParseWatchConfig(std::istream& in, const std::string& fileName);

/// Reads the file @p path (CliError when it cannot be read or is bad).
WatchConfig LoadWatchConfig(const std::string& path);

}  // namespace firesmoke::cli

#endif  // FIRESMOKE_WATCH_CONFIG_H
