/*
 * Turns the YAML text of a watch configuration into a WatchConfig and stops with a CliError at the
 * first thing that is wrong. The top-level keys are walked through Reader, whose helpers check
 * type and range and report errors by file and line; absent keys keep the defaults set in the
 * structs. The camera list is only remembered during that walk and read after it, because a camera
 * starts from the file-wide fps, which may stand below the list.
 */
#include "watch_config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "cli_error.h"

namespace firesmoke::cli {

namespace {

class Reader {
public:
    explicit Reader(std::string fileName) : file_(std::move(fileName)) {}

    [[noreturn]] void Fail(const YAML::Node& node, const std::string& message) const {
        const YAML::Mark mark = node.Mark();
        const std::string where = mark.is_null() ? file_ : file_ + ":" + std::to_string(mark.line + 1);
        throw CliError(where + ": " + message);
    }

    /// Calls @p handle for each key of the mapping @p node; a key it does not know
    /// (handle returns false) or a repeated key is an error.
    void Mapping(const YAML::Node& node, const std::string& what,
                 const std::function<bool(const std::string&, const YAML::Node&)>& handle) const {
        if (!node.IsMap()) {
            Fail(node, what + " must be a mapping of keys to values");
        }
        std::set<std::string> seen;
        for (const auto& entry : node) {
            const std::string key = entry.first.Scalar();
            // Refused before handle sees the value; otherwise a second 'fps' in one mapping would
            // silently replace the first.
            if (!seen.insert(key).second) {
                Fail(entry.first, "'" + key + "' is given twice in " + what);
            }
            if (!handle(key, entry.second)) {
                Fail(entry.first, "unknown key '" + key + "' in " + what);
            }
        }
    }

    // Gives the scalar as written, without conversion, so an id such as 007 stays '007'. Lists,
    // mappings and a key without a value are not scalars and fail.
    std::string Text(const YAML::Node& node, const std::string& key) const {
        if (!node.IsScalar()) {
            Fail(node, "'" + key + "' must be a single value");
        }
        return node.Scalar();
    }

    // Accepts values in [low, high], or in (low, high] when lowOpen is set. Wrong form and wrong
    // range both end in Fail, so a returned value is finite and in range.
    double Number(const YAML::Node& node, const std::string& key, double low, double high,
                  bool lowOpen = false) const {
        const std::string text = Text(node, key);
        double value = 0.0;
        try {
            size_t used = 0;
            value = std::stod(text, &used);
            // std::stod stops at the first character it cannot use: '12abc' gives 12 with used = 2
            // of 5. The throw joins the catch below, which also takes std::stod's own exceptions
            // for missing digits and overflow.
            if (used != text.size()) {
                throw std::invalid_argument(text);
            }
        } catch (const std::exception&) {
            Fail(node, "'" + key + "' must be a number, not '" + text + "'");
        }
        // std::stod accepts 'nan' and 'inf'. Comparisons with NaN are false, so without isfinite
        // it would pass the range test.
        if (!std::isfinite(value) || value < low || value > high || (lowOpen && value <= low)) {
            std::ostringstream range;
            range << (lowOpen ? "(" : "[") << low << ", " << high << "]";
            Fail(node, "'" + key + "' must lie in " + range.str() + ", not " + text);
        }
        return value;
    }

    int Integer(const YAML::Node& node, const std::string& key, int low, int high) const {
        const double value = Number(node, key, low, high);
        // 5.0 is taken as 5, while 2.5 is refused. The cast below cannot overflow, as the value
        // lies between two ints.
        if (value != std::floor(value)) {
            Fail(node, "'" + key + "' must be a whole number");
        }
        return static_cast<int>(value);
    }

private:
    std::string file_;
};

// The id becomes one level of an MQTT topic and part of the snapshot file name, so '/' and spaces
// are kept out. The empty test is needed because all_of is true for an empty range, and the
// unsigned char parameter because isalnum is undefined for negative values.
bool ValidCameraId(const std::string& id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.';
    });
}

// Fills a camera from its mapping, starting from the file-wide fps so that only the camera's own
// 'fps' key changes it. Required keys are checked after the walk, since keys may come in any
// order.
CameraConfig ReadCamera(const Reader& r, const YAML::Node& node, double defaultFps) {
    CameraConfig camera;
    camera.fps = defaultFps;
    camera.line = static_cast<int>(node.Mark().line) + 1;
    r.Mapping(node, "a camera", [&](const std::string& key, const YAML::Node& value) {
        if (key == "id") {
            camera.id = r.Text(value, key);
            if (!ValidCameraId(camera.id)) {
                r.Fail(value,
                       "camera id '" + camera.id +
                           "' must be 1 to 64 letters, digits, '-', '_' or '.' (it names MQTT topics)");
            }
        } else if (key == "url") {
            camera.url = r.Text(value, key);
            if (camera.url.empty()) {
                r.Fail(value, "'url' must not be empty");
            }
        } else if (key == "fps") {
            camera.fps = r.Number(value, key, 0.0, 60.0, true);
        } else if (key == "sensitivity") {
            camera.sensitivity = static_cast<float>(r.Number(value, key, 0.0, 1.0));
        } else if (key == "exclude") {
            if (!value.IsSequence()) {
                r.Fail(value, "'exclude' must be a list of rectangles [x, y, width, height]");
            }
            for (const YAML::Node& rect : value) {
                if (!rect.IsSequence() || rect.size() != 4) {
                    r.Fail(rect,
                           "an exclusive rectangle must be [x, y, width, height], fractions of the frame");
                }
                FractionRect fr{};
                for (size_t i = 0; i < 4; ++i) {
                    // x and y may be 0, but width and height (i of 2 and 3) may not: [0, 0, 0.5,
                    // 0.2] is accepted and [0.1, 0.1, 0, 0.2] fails on its third value.
                    fr[i] = static_cast<float>(r.Number(rect[i], "exclude", 0.0, 1.0, i >= 2));
                }
                camera.exclude.push_back(fr);
            }
        } else {
            return false;
        }
        return true;
    });
    if (camera.id.empty()) {
        r.Fail(node, "a camera needs an 'id'");
    }
    if (camera.url.empty()) {
        r.Fail(node, "camera '" + camera.id + "' needs a 'url'");
    }
    return camera;
}

}  // namespace

WatchConfig ParseWatchConfig(std::istream& in, const std::string& fileName) {
    const Reader r(fileName);
    YAML::Node root;
    try {
        root = YAML::Load(in);
    } catch (const YAML::Exception& e) {
        const std::string where =
            e.mark.is_null() ? fileName : fileName + ":" + std::to_string(e.mark.line + 1);
        throw CliError(where + ": not valid YAML: " + e.msg);
    }
    if (!root.IsDefined() || root.IsNull()) {
        throw CliError(fileName + ": the file is empty; it needs at least 'cameras'");
    }
    WatchConfig config;
    double defaultFps = 5.0;
    YAML::Node cameras;
    bool haveCameras = false;
    r.Mapping(root, "the file", [&](const std::string& key, const YAML::Node& value) {
        if (key == "model") {
            config.model = r.Text(value, key);
        } else if (key == "threshold") {
            config.threshold = static_cast<float>(r.Number(value, key, 0.0, 1.0));
        } else if (key == "fps") {
            defaultFps = r.Number(value, key, 0.0, 60.0, true);
        } else if (key == "stall_seconds") {
            config.stallS = r.Number(value, key, 0.1, 3600.0);
        } else if (key == "reconnect") {
            r.Mapping(value, "'reconnect'", [&](const std::string& k, const YAML::Node& v) {
                if (k == "min_seconds") {
                    config.reconnectMinS = r.Number(v, k, 0.01, 3600.0);
                } else if (k == "max_seconds") {
                    config.reconnectMaxS = r.Number(v, k, 0.01, 86400.0);
                } else {
                    return false;
                }
                return true;
            });
            // Compared after the whole mapping, so the order of the two keys does not matter. An
            // absent key takes part with its default: 'min_seconds: 60' alone fails against the
            // default maximum of 30.
            if (config.reconnectMaxS < config.reconnectMinS) {
                r.Fail(value, "'max_seconds' must not be below 'min_seconds'");
            }
        } else if (key == "quiet_seconds") {
            config.quietS = r.Number(value, key, 0.0, 86400.0);
        } else if (key == "snapshots") {
            // 'snapshots:' with no value turns snapshots off, whereas leaving the key out keeps
            // the default folder. Text would reject the null node, hence the separate case.
            config.snapshotDir = value.IsNull() ? std::string() : r.Text(value, key);
        } else if (key == "queue_limit") {
            config.queueLimit = r.Integer(value, key, 1, 1000000);
        } else if (key == "mqtt") {
            r.Mapping(value, "'mqtt'", [&](const std::string& k, const YAML::Node& v) {
                if (k == "host") {
                    config.mqtt.host = r.Text(v, k);
                } else if (k == "port") {
                    config.mqtt.port = r.Integer(v, k, 1, 65535);
                } else if (k == "client_id") {
                    config.mqtt.clientId = r.Text(v, k);
                } else if (k == "username") {
                    config.mqtt.username = r.Text(v, k);
                } else if (k == "password") {
                    config.mqtt.password = r.Text(v, k);
                } else if (k == "topic_prefix") {
                    config.mqtt.topicPrefix = r.Text(v, k);
                    // '+' and '#' are MQTT wildcards, valid in subscriptions but not in the topic
                    // of a published message.
                    if (config.mqtt.topicPrefix.empty() ||
                        config.mqtt.topicPrefix.find_first_of("+#") != std::string::npos) {
                        r.Fail(v, "'topic_prefix' must be non-empty and hold no '+' or '#'");
                    }
                } else if (k == "keepalive_seconds") {
                    config.mqtt.keepaliveS = r.Integer(v, k, 5, 3600);
                } else {
                    return false;
                }
                return true;
            });
            // An empty host means no MQTT, so a section without one would otherwise switch
            // delivery off without a word.
            if (config.mqtt.host.empty()) {
                r.Fail(value, "'mqtt' needs a 'host'");
            }
        } else if (key == "webhook") {
            r.Mapping(value, "'webhook'", [&](const std::string& k, const YAML::Node& v) {
                if (k == "url") {
                    config.webhook.url = r.Text(v, k);
                    if (config.webhook.url.rfind("http://", 0) != 0 &&
                        config.webhook.url.rfind("https://", 0) != 0) {
                        r.Fail(v, "the webhook 'url' must start with http:// or https://");
                    }
                } else if (k == "timeout_seconds") {
                    config.webhook.timeoutS = r.Number(v, k, 0.1, 600.0);
                } else {
                    return false;
                }
                return true;
            });
            if (config.webhook.url.empty()) {
                r.Fail(value, "'webhook' needs a 'url'");
            }
        } else if (key == "cameras") {
            cameras = value;
            haveCameras = true;
        } else {
            return false;
        }
        return true;
    });
    if (!haveCameras) {
        r.Fail(root, "'cameras' is missing: list at least one camera with an id and a url");
    }
    if (!cameras.IsSequence() || cameras.size() == 0) {
        r.Fail(cameras, "'cameras' must be a list of at least one camera");
    }
    std::map<std::string, int> ids;
    for (const YAML::Node& node : cameras) {
        // defaultFps is final by now: with a global 'fps: 2' below the list, a camera without its
        // own 'fps' still gets 2.
        CameraConfig camera = ReadCamera(r, node, defaultFps);
        // emplace leaves an existing entry alone, so on a repeat it->second is still the line of
        // the first camera with this id.
        const auto [it, fresh] = ids.emplace(camera.id, camera.line);
        if (!fresh) {
            r.Fail(node, "camera id '" + camera.id + "' is used twice (first on line " +
                             std::to_string(it->second) + ")");
        }
        config.cameras.push_back(std::move(camera));
    }
    return config;
}

WatchConfig LoadWatchConfig(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw CliError("cannot read the watch configuration " + path);
    }
    return ParseWatchConfig(in, path);
}

}  // namespace firesmoke::cli
