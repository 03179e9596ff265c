/*
 * Turns a model folder into a checked ModelConfig. LoadModelConfig locates and parses model.yml,
 * then passes its root node to one reader per section; with the network scorer, ReadNetwork also
 * parses the calibration file named there. The readers return false with a message in error, and
 * callers chain them with && or ||, so the first failure ends the load and its message survives.
 * ReadInt and ReadReal count a missing key as success and keep the default from the struct, so a
 * required key needs a test of its own. The caller's config changes only once every section has
 * passed.
 */
#include "config/model_config.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <sstream>
#include <system_error>
#include <utility>

#include "config/yaml_layout.h"

namespace firesmoke {
namespace {

namespace fs = std::filesystem;

// Reads one integer key and checks its range; names the file and key on failure.
bool ReadInt(const cv::FileNode& parent, const std::string& key, int lo, int hi, int& value,
             const std::string& file, std::string& error) {
    const cv::FileNode node = parent[key];
    if (node.empty()) {
        return true;  // optional: keep the default
    }
    if (!node.isInt()) {
        error = file + ": key '" + key + "' must be an integer";
        return false;
    }
    // Both bounds belong to the range: with 1 to 255, the values 1 and 255 pass and 0 is refused.
    const int v = static_cast<int>(node);
    if (v < lo || v > hi) {
        error = file + ": key '" + key + "' = " + std::to_string(v) + " is outside [" + std::to_string(lo) +
                ", " + std::to_string(hi) + "]";
        return false;
    }
    // Written only after the type and range checks, so a refused key leaves the old value in
    // place.
    value = v;
    return true;
}

// Whether a real key's range includes its ends.
enum class Ends { Open, Closed };

// Reads one optional real key and checks it against (lo, hi) or [lo, hi].
bool ReadReal(const cv::FileNode& parent, const std::string& key, double lo, double hi, double& value,
              const std::string& file, std::string& error, Ends ends = Ends::Open) {
    const cv::FileNode node = parent[key];
    if (node.empty()) {
        return true;
    }
    // Integers are accepted too, so a key written as 1 rather than 1.0 still counts as a number.
    if (!node.isReal() && !node.isInt()) {
        error = file + ": key '" + key + "' must be a number";
        return false;
    }
    const double v = static_cast<double>(node);
    // The ends decide whether a limit itself is legal: background_rate uses the open range (0, 1),
    // so 0 is refused, while interval_s uses the closed [0, 1], so 0 passes. A NaN fails every
    // comparison and is therefore refused in both cases.
    const bool inside = ends == Ends::Open ? (v > lo && v < hi) : (v >= lo && v <= hi);
    if (!inside) {
        // The brackets in the message follow the kind of range, so the user can see whether the
        // limit itself may be used.
        const bool open = ends == Ends::Open;
        error = file + ": key '" + key + "' = " + std::to_string(v) + " is outside " + (open ? "(" : "[") +
                std::to_string(lo) + ", " + std::to_string(hi) + (open ? ")" : "]");
        return false;
    }
    value = v;
    return true;
}

// A missing section succeeds and leaves every colour default; a section that is present may set
// just some of its keys. The limits are those of 8-bit channel values, and backgroundRate has to
// lie strictly between 0 and 1.
bool ReadColour(const cv::FileNode& node, ColourConfig& c, const std::string& file, std::string& error) {
    if (node.empty()) {
        return true;
    }
    if (!node.isMap()) {
        error = file + ": key 'colour' must be a map";
        return false;
    }
    return ReadInt(node, "fire_min_red", 0, 255, c.fireMinRed, file, error) &&
           ReadInt(node, "fire_min_red_blue", 0, 255, c.fireMinRedBlue, file, error) &&
           ReadInt(node, "fire_full_red_blue", 1, 255, c.fireFullRedBlue, file, error) &&
           ReadInt(node, "smoke_max_chroma", 0, 255, c.smokeMaxChroma, file, error) &&
           ReadInt(node, "smoke_min_value", 0, 255, c.smokeMinValue, file, error) &&
           ReadInt(node, "smoke_max_value", 0, 255, c.smokeMaxValue, file, error) &&
           ReadInt(node, "motion_threshold", 1, 255, c.motionThreshold, file, error) &&
           ReadReal(node, "background_rate", 0.0, 1.0, c.backgroundRate, file, error);
}

// Works like ReadColour: a missing section or key keeps the default from VerifierRules.
bool ReadVerifier(const cv::FileNode& node, VerifierRules& v, const std::string& file, std::string& error) {
    if (node.empty()) {
        return true;
    }
    if (!node.isMap()) {
        error = file + ": key 'verifier' must be a map";
        return false;
    }
    // The real ranges are closed because 0 is a meaningful setting here: for several of these
    // rules it is the value that turns the rule off, and an open range would refuse it.
    return ReadReal(node, "fire_flicker_share", 0.0, 1.0, v.fireFlickerShare, file, error, Ends::Closed) &&
           ReadInt(node, "fire_flicker_min_flame", 0, 100000, v.fireFlickerMinFlame, file, error) &&
           ReadReal(node, "fire_min_emission", 0.0, 10.0, v.fireMinEmission, file, error, Ends::Closed) &&
           ReadReal(node, "fire_min_concentration", 0.0, 1.0, v.fireMinConcentration, file, error,
                    Ends::Closed) &&
           ReadReal(node, "fire_sure_score", 0.0, 1.0, v.fireSureScore, file, error, Ends::Closed) &&
           ReadReal(node, "fire_sure_area", 0.0, 1.0, v.fireSureArea, file, error, Ends::Closed) &&
           ReadReal(node, "smoke_window_s", 0.0, 1.0, v.smokeWindow, file, error, Ends::Closed) &&
           ReadReal(node, "smoke_min_locality", 0.0, 100.0, v.smokeMinLocality, file, error, Ends::Closed) &&
           ReadReal(node, "smoke_still_locality", 0.0, 100.0, v.smokeStillLocality, file, error,
                    Ends::Closed) &&
           ReadReal(node, "smoke_min_age_s", 0.0, 30.0, v.smokeMinAge, file, error, Ends::Closed);
}

// The closed range lets repeat_share be 0, the setting that takes no frame for a copy. A missing
// section keeps the default share of 0.01.
bool ReadFlicker(const cv::FileNode& node, FlickerConfig& f, const std::string& file, std::string& error) {
    if (node.empty()) {
        return true;
    }
    if (!node.isMap()) {
        error = file + ": key 'flicker' must be a map";
        return false;
    }
    return ReadReal(node, "repeat_share", 0.0, 0.1, f.repeatShare, file, error, Ends::Closed);
}

// Unlike ReadInt and ReadReal, this one treats a missing key as an error, so a calibration has to
// state both thresholds itself.
bool ReadFloat01(const cv::FileNode& parent, const std::string& key, float& value, const std::string& file,
                 std::string& error) {
    const cv::FileNode node = parent[key];
    if (node.empty() || (!node.isReal() && !node.isInt())) {
        error = file + ": key '" + key + "' is missing or not a number";
        return false;
    }
    const double v = static_cast<double>(node);
    // Checked as the float it is used as: 1e-50 or 0.99999999999 pass as double but
    // round to 0 or 1, and the scorer divides by t and by 1 - t.
    const float f = static_cast<float>(v);
    // Both tests are written as a negated "inside" condition, so a NaN is refused as well. The
    // message prints the double with six decimals, so 1e-50 appears there as 0.000000.
    if (!(v > 0.0 && v < 1.0) || !(f > 0.0f && f < 1.0f)) {
        error = file + ": key '" + key + "' = " + std::to_string(v) + " is outside (0, 1)";
        return false;
    }
    value = f;
    return true;
}

// A file named in model.yml: it must lie in the folder and be a non-empty regular file.
bool ModelFile(const fs::path& dir, const cv::FileNode& parent, const std::string& key, std::string& path,
               const std::string& file, std::string& error) {
    const cv::FileNode node = parent[key];
    // A missing key is not a string either, so it ends here with the same message as a number or
    // an empty text.
    if (!node.isString() || static_cast<std::string>(node).empty()) {
        error = file + ": key 'network/" + key + "' must name a file of the model folder";
        return false;
    }
    const fs::path name = PathFromUtf8(static_cast<std::string>(node));
    // A name such as sub/net.onnx has a parent path and is refused. A bare ".." has none and gets
    // past this test, but it names a directory and so fails the regular-file test below.
    if (name.has_parent_path() || name.is_absolute()) {
        error = file + ": key 'network/" + key + "' must be a plain file name, not '" + name.u8string() + "'";
        return false;
    }
    const fs::path full = dir / name;
    std::error_code ec;
    // The error_code overload reports failure through its result instead of throwing, so an
    // unreadable path ends in the same message as a missing file.
    if (!fs::is_regular_file(full, ec)) {
        error = full.u8string() + ": missing (named by model.yml key 'network/" + key + "')";
        return false;
    }
    // When the size cannot be read, file_size returns the largest possible value rather than 0, so
    // ec has to be tested too. The call stands on the left so that ec is already set when it is
    // tested.
    if (fs::file_size(full, ec) == 0 || ec) {
        error = full.u8string() + ": empty file";
        return false;
    }
    path = full.u8string();
    return true;
}

// How a calibration of format 2 says that pixels become the network's input:
// input_colour_order ("RGB" or "BGR"), input_mean (three values in that order, 0..255
// units) and input_scale. Format 1 has none of them: B, G, R divided by 255.
bool ReadInputScaling(const cv::FileNode& root, NetworkConfig& n, const std::string& cal,
                      std::string& error) {
    const cv::FileNode order = root["input_colour_order"];
    if (!order.isString() ||
        (static_cast<std::string>(order) != "RGB" && static_cast<std::string>(order) != "BGR")) {
        error = cal + ": key 'input_colour_order' must be \"RGB\" or \"BGR\"";
        return false;
    }
    // Any other text was refused above, so false here can only mean "BGR".
    n.inputRgb = static_cast<std::string>(order) == "RGB";
    const cv::FileNode mean = root["input_mean"];
    if (!mean.isSeq() || mean.size() != 3) {
        error = cal + ": key 'input_mean' must be a list of three numbers (one per channel, 0 to 255)";
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        const cv::FileNode v = mean[i];
        // An entry that is not a number becomes -1, which the range test below refuses, so one
        // message covers both a wrong type and a wrong value.
        const double value = v.isReal() || v.isInt() ? static_cast<double>(v) : -1.0;
        if (!(value >= 0.0 && value <= 255.0)) {
            error = cal + ": key 'input_mean' must be a list of three numbers (one per channel, 0 to 255)";
            return false;
        }
        n.inputMean[i] = value;
    }
    // ReadReal would accept a missing key and silently keep the default of 1/255, so presence is
    // tested first.
    if (root["input_scale"].empty()) {
        error = cal + ": key 'input_scale' is missing";
        return false;
    }
    return ReadReal(root, "input_scale", 1e-6, 1e3, n.inputScale, cal, error, Ends::Closed);
}

// The network section of model.yml and the calibration file it names.
bool ReadNetwork(const fs::path& dir, const cv::FileNode& node, NetworkConfig& n, const std::string& file,
                 std::string& error) {
    // This section is required once the scorer is "network": a missing node is not a map, so it
    // fails here instead of falling back to defaults as the optional sections do.
    if (!node.isMap()) {
        error = file + ": key 'network' must be a map naming 'model' and 'calibration'";
        return false;
    }
    // ModelFile fills both paths, and the calibration path has to be known before the parsing
    // below. The remaining four keys are optional.
    if (!ModelFile(dir, node, "model", n.modelFile, file, error) ||
        !ModelFile(dir, node, "calibration", n.calibrationFile, file, error) ||
        !ReadInt(node, "interval", 1, 25, n.interval, file, error) ||
        !ReadReal(node, "interval_s", 0.0, 1.0, n.intervalSeconds, file, error, Ends::Closed) ||
        !ReadInt(node, "smoke_interval", 1, 8, n.smokeInterval, file, error) ||
        !ReadReal(node, "smoke_full_motion", 0.01, 1.0, n.smokeFullMotion, file, error, Ends::Closed)) {
        return false;
    }
    // Folders written for earlier versions may still name what ran the passes; OpenCV's
    // dnn module runs them now whatever they say.
    if (!node["runtime"].empty()) {
        const cv::FileNode runtime = node["runtime"];
        // The value is checked but not stored, so it changes nothing in the configuration.
        if (!runtime.isString() ||
            (static_cast<std::string>(runtime) != "direct" && static_cast<std::string>(runtime) != "dnn")) {
            error = file +
                    ": key 'network/runtime' must be \"direct\" or \"dnn\" (both run on OpenCV's dnn module)";
            return false;
        }
    }
    const std::string cal = n.calibrationFile;
    std::string text;
    if (!ReadYamlText(cal, text, error)) {
        return false;
    }
    cv::FileStorage in;
    // Caught here rather than in LoadModelConfig so that the message names the calibration file;
    // the handler there would blame model.yml.
    try {
        // MEMORY makes OpenCV parse the string as the YAML content itself instead of taking it for
        // a file name.
        in.open(text, cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_YAML);
    } catch (const std::exception& e) {  // cv::Exception, and std::length_error on some inputs
        error = cal + ": malformed YAML (" + e.what() + ")";
        return false;
    }
    if (!in.isOpened()) {
        error = cal + ": cannot be read as YAML";
        return false;
    }
    const cv::FileNode root = in.root();
    if (!root.isMap()) {
        error = cal + ": must be a map of keys";
        return false;
    }
    // A missing or non-integer version becomes 0, which the next test refuses. This number belongs
    // to the calibration file and is separate from kModelFormatVersion, which applies to
    // model.yml.
    const int version = root["format_version"].isInt() ? static_cast<int>(root["format_version"]) : 0;
    if (version != 1 && version != 2) {
        error = cal + ": key 'format_version' must be 1 or 2";
        return false;
    }
    // Format 1 skips this step and keeps the NetworkConfig defaults: B, G, R order, zero mean and
    // a scale of 1/255.
    if (version == 2 && !ReadInputScaling(root, n, cal, error)) {
        return false;
    }
    // ReadInt would let a missing size pass and keep the default, so the four sizes are required
    // here before they are read.
    for (const char* key : {"input_width", "input_height", "grid_width", "grid_height"}) {
        if (root[key].empty()) {
            error = cal + ": key '" + key + "' is missing";
            return false;
        }
    }
    // The lower limit of 1 for the grid sizes also keeps the remainders below from dividing by
    // zero.
    if (!ReadInt(root, "input_width", 32, 2048, n.inputWidth, cal, error) ||
        !ReadInt(root, "input_height", 32, 2048, n.inputHeight, cal, error) ||
        !ReadInt(root, "grid_width", 1, 512, n.gridWidth, cal, error) ||
        !ReadInt(root, "grid_height", 1, 512, n.gridHeight, cal, error) ||
        !ReadFloat01(root, "fire_threshold", n.fireThreshold, cal, error) ||
        !ReadFloat01(root, "smoke_threshold", n.smokeThreshold, cal, error)) {
        return false;
    }
    // Each cell must cover a whole number of input pixels: 384 over 24 columns and 224 over 14
    // rows both give 16, while 384 over 25 leaves 9 and is refused. Width and height are tested
    // separately, so cells need not be square.
    if (n.inputWidth % n.gridWidth != 0 || n.inputHeight % n.gridHeight != 0) {
        error = cal + ": the input size is not a whole number of grid cells";
        return false;
    }
    return true;
}

// The model file of @p folder, which must be an existing folder holding model.yml.
bool FindModelFile(const std::string& folder, fs::path& dir, std::string& file, std::string& error) {
    std::error_code ec;
    dir = PathFromUtf8(folder);
    if (folder.empty()) {
        error = "model folder: the path is empty";
        return false;
    }
    // The status is fetched once and serves both the existence and the directory test; ec keeps
    // the call from throwing.
    const fs::file_status dirStatus = fs::status(dir, ec);
    if (ec || !fs::exists(dirStatus)) {
        error = folder + ": model folder does not exist" + (ec ? " (" + ec.message() + ")" : std::string());
        return false;
    }
    if (!fs::is_directory(dirStatus)) {
        error = folder + ": model path is not a folder";
        return false;
    }
    const fs::path yml = dir / "model.yml";
    // Set before the test so that the message can name the file; on success the caller uses the
    // same string to read it.
    file = yml.u8string();
    if (!fs::is_regular_file(yml, ec)) {
        error = file + ": missing (every model folder needs model.yml)";
        return false;
    }
    return true;
}

// format_version (which must be this build's) and the optional name.
bool ReadHeader(const cv::FileNode& root, ModelConfig& c, const std::string& file, std::string& error) {
    const cv::FileNode version = root["format_version"];
    if (version.empty() || !version.isInt()) {
        error = file + ": key 'format_version' is missing or not an integer";
        return false;
    }
    c.formatVersion = static_cast<int>(version);
    if (c.formatVersion != kModelFormatVersion) {
        error = file + ": format_version " + std::to_string(c.formatVersion) +
                " is not supported (expected " + std::to_string(kModelFormatVersion) + ")";
        return false;
    }
    // A missing name, or one that is not text, is not an error: c.name just stays empty.
    if (root["name"].isString()) {
        c.name = static_cast<std::string>(root["name"]);
    }
    return true;
}

// The class names: a list without commas, with id 0 'fire' and id 2 'smoke'.
bool ReadClasses(const cv::FileNode& root, ModelConfig& c, const std::string& file, std::string& error) {
    const cv::FileNode classes = root["classes"];
    if (!classes.isSeq() || classes.size() == 0) {
        error = file + ": key 'classes' must be a non-empty list of class names";
        return false;
    }
    for (const auto& n : classes) {
        if (!n.isString() || static_cast<std::string>(n).empty()) {
            error = file + ": key 'classes' holds an entry that is not a non-empty name";
            return false;
        }
        const std::string name = static_cast<std::string>(n);
        // LabelMap joins the names with commas, so a name "a,b" would look like two classes and
        // shift the ids after it.
        if (name.find(',') != std::string::npos) {
            error = file + ": class name '" + name + "' contains a comma";
            return false;
        }
        // The position in the list is the class id, so the order in model.yml has to be kept.
        c.classes.push_back(name);
    }
    // The size test comes first because it guards the access to index 2. Id 1 and ids from 3
    // upwards may have any name that passed the loop.
    if (c.classes.size() < 3 || c.classes[0] != "fire" || c.classes[2] != "smoke") {
        error = file + ": key 'classes' must name id 0 'fire' and id 2 'smoke'";
        return false;
    }
    return true;
}

// The candidate stage: 'colour' or 'network'.
bool ReadScorerName(const cv::FileNode& root, ModelConfig& c, const std::string& file, std::string& error) {
    const cv::FileNode scorer = root["scorer"];
    if (!scorer.isString()) {
        error = file + ": key 'scorer' is missing or not a text";
        return false;
    }
    // Stored before it is checked so the message can quote it; LoadModelConfig later uses it to
    // decide whether the network section is read.
    c.scorer = static_cast<std::string>(scorer);
    if (c.scorer != "colour" && c.scorer != "network") {
        error = file + ": scorer '" + c.scorer + "' is unknown (expected 'colour' or 'network')";
        return false;
    }
    return true;
}

}  // namespace

// Puts a comma before every name but the first, so {"fire", "other", "smoke"} gives
// "fire,other,smoke" and an empty list gives an empty string.
std::string ModelConfig::LabelMap() const {
    std::string map;
    for (std::size_t i = 0; i < classes.size(); ++i) {
        if (i > 0) {
            map += ',';
        }
        map += classes[i];
    }
    return map;
}

fs::path PathFromUtf8(const std::string& path) {
    return fs::u8path(path);
}

bool ReadFileBytes(const std::string& path, std::string& bytes) {
    // Binary mode stops Windows from translating line ends, so the bytes arrive exactly as stored.
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream content;
    // For an empty file this sets the fail state of content, not of in, so the function still
    // returns true with empty bytes.
    content << in.rdbuf();
    if (in.bad()) {
        return false;
    }
    bytes = content.str();
    return true;
}

bool LoadModelConfig(const std::string& folder, ModelConfig& config, std::string& error) {
    fs::path dir;
    std::string file;
    std::string text;
    // The order matters: FindModelFile fills file, which ReadYamlText then reads.
    if (!FindModelFile(folder, dir, file, error) || !ReadYamlText(file, text, error)) {
        return false;
    }
    // Everything is collected in this local object, so a failure halfway leaves the caller's
    // config as it was.
    ModelConfig c;
    c.folder = folder;
    // The block also covers the section readers, because nodes refer to data held by fsIn and must
    // be read before it is destroyed at the end of the block.
    try {
        cv::FileStorage fsIn(text,
                             cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_YAML);
        if (!fsIn.isOpened()) {
            error = file + ": cannot be read as YAML";
            return false;
        }
        const cv::FileNode root = fsIn.root();
        // The header comes first so that a folder of an unsupported format is reported as such,
        // not as a bad key further on. The scorer must be known before the next step.
        if (!ReadHeader(root, c, file, error) || !ReadClasses(root, c, file, error) ||
            !ReadScorerName(root, c, file, error)) {
            return false;
        }
        // With the "colour" scorer the network section is not looked at, even if present, and
        // c.network keeps its defaults.
        if (c.scorer == "network" && !ReadNetwork(dir, root["network"], c.network, file, error)) {
            return false;
        }
        // These settings are read for both scorers.
        if (!ReadInt(root, "work_width", 64, 1024, c.workWidth, file, error) ||
            !ReadColour(root["colour"], c.colour, file, error) ||
            !ReadFlicker(root["flicker"], c.flicker, file, error) ||
            !ReadVerifier(root["verifier"], c.verifier, file, error)) {
            return false;
        }
    } catch (const std::exception& e) {  // cv::Exception, and std::length_error on some inputs
        error = file + ": malformed YAML (" + e.what() + ")";
        return false;
    }
    config = std::move(c);
    return true;
}

}  // namespace firesmoke
