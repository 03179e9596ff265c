// The model folder: model.yml and the files it names.
#pragma once

#include <filesystem>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace firesmoke {

/// Format version of model.yml that this library reads.
constexpr int kModelFormatVersion = 2;

/// @brief Thresholds of the colour-and-motion candidate stage (pixel units, 0..255).
struct ColourConfig {
    int fireMinRed = 150;       ///< a fire pixel has R at least this
    int fireMinRedBlue = 70;    ///< ... and R - B at least this
    int fireFullRedBlue = 170;  ///< R - B at which the pixel's fire score reaches 1
    int smokeMaxChroma = 24;    ///< a smoke pixel has max - min of its channels at most this
    int smokeMinValue = 90;     ///< ... and brightness within [smokeMinValue, smokeMaxValue]
    int smokeMaxValue = 235;
    int motionThreshold = 10;      ///< grey-level difference from the background that counts as motion
    double backgroundRate = 0.05;  ///< learning rate of the running background, (0, 1)

    /// @brief Whether a pixel has the colour of flames: red-orange-yellow and bright
    /// (R >= G > B, R at least fireMinRed, R - B at least fireMinRedBlue).
    bool IsFlame(int b, int g, int r) const {
        return r >= fireMinRed && r >= g && g > b && r - b >= fireMinRedBlue;
    }
};

/// @brief The learned grid network: an ONNX file and its calibration.
struct NetworkConfig {
    std::string modelFile;        ///< absolute path of the ONNX network (UTF-8)
    std::string calibrationFile;  ///< absolute path of its calibration (YAML, UTF-8)
    int inputWidth = 384;         ///< network input, pixels
    int inputHeight = 224;
    /// Channel order of the network's input: true for R, G, B, false for B, G, R.
    bool inputRgb = false;
    /// Per-channel value subtracted from each pixel (0..255 units, in the network's
    /// channel order), then multiplied by inputScale: input = (pixel - mean) * scale.
    cv::Scalar inputMean = cv::Scalar::all(0.0);
    double inputScale = 1.0 / 255.0;
    int gridWidth = 24;  ///< output grid, cells
    int gridHeight = 14;
    float fireThreshold = 0.5f;   ///< cell probability calibrated as the fire operating point
    float smokeThreshold = 0.5f;  ///< the same for smoke
    /// Frames of a camera per forward pass, 1 to 25: 1 runs the network on every frame;
    /// with N, the N - 1 frames in between reuse its last grid with their own motion.
    int interval = 1;
    /// Seconds of a camera's stream per forward pass, 0 to 1; 0 turns it off. A pass runs
    /// on the frame nearest to this long after the last one, or after @ref interval
    /// frames, whichever comes first: a slow camera (5 frames/s, say) then has a grid as
    /// fresh as a camera at 25, while a fast one, or a host that feeds frames faster than
    /// real time, keeps the cost of one pass in @ref interval frames.
    double intervalSeconds = 0.0;
    /// Passes of the network per pass of its smoke channel, 1 to 8: with N, the N - 1
    /// passes in between run only the part of the network that the fire channel needs,
    /// and the camera keeps the smoke channel of its last full pass. Smoke builds up over
    /// seconds; the smoke part of the network costs most of a pass. A network whose fire
    /// channel cannot be computed on its own runs full passes whatever this says.
    int smokeInterval = 1;
    /// Share of a smoke region's pixels that must move for full motion evidence, 0.01 to 1:
    /// smoke drifts through its box, fog and haze stand still.
    double smokeFullMotion = 0.2;
};

/// @brief How the flicker map tells a repeated picture from a new one (FlickerMap::Update).
struct FlickerConfig {
    /// Most of the working frame that a copy of the picture before may change by the
    /// smallest flicker step, [0, 0.1]; 0 takes no frame for a copy. Footage converted from
    /// a lower frame rate shows each picture several times, and its copies differ from it
    /// by coding noise alone: a few pixels of a calm picture, but 0.3 to 3% of the frame
    /// around a large, bright fire, mostly under 1%. A frame counts as a copy only when it
    /// also changes under 1/FlickerMap::kRepeatRatio of what the busiest recent frame changed.
    /// A folder that does not set it gets 0.01, the share used before it was a key.
    double repeatShare = 0.01;
};

/// @brief Evidence rules of the temporal verification that a model folder may tune.
struct VerifierRules {
    /// Share of a fire track's flame-coloured pixels that must flicker for it to be
    /// confirmed, [0, 1]; 0 turns the rule off.
    double fireFlickerShare = 0.01;
    /// A fire track's box with fewer flame-coloured pixels than this (working frame) is
    /// judged by the share of all its pixels that flicker instead, [0, 100000]; 0 always
    /// counts the flame-coloured ones, as in a folder that does not set it. A white-hot or
    /// glaring fire at night shows little flame colour, but its brightness flickers.
    int fireFlickerMinFlame = 0;
    /// How bright a fire track's flame-coloured pixels must be against the pixels around
    /// them without flame colour (EmissionRatio, median over the track's window), [0, 10];
    /// 0 turns the rule off, as in a folder that does not set it.
    double fireMinEmission = 0.0;
    /// Share of a fire track's flame-coloured pixels that must lie in the box's few largest
    /// regions of flame colour (FlameConcentration, median over the track's window),
    /// [0, 1]; 0 turns the rule off, as in a folder that does not set it.
    double fireMinConcentration = 0.0;
    /// A fire track that the learned model is sure of is not held back by flicker: the
    /// median of its model confidence over the window (0.5 at the calibrated operating
    /// point) at least fireSureScore, and its box at least fireSureArea of the frame.
    /// Distant fires flicker too little for the flicker rule; the light and bodies rules
    /// still apply. [0, 1]; 0 turns the exemption off, as in a folder that does not set it.
    double fireSureScore = 0.0;
    double fireSureArea = 0.005;  ///< share of the working frame's area, [0, 1]
    /// Vote window of smoke tracks in seconds, [0, 1]: smoke rises and drifts slowly, and
    /// its evidence builds over seconds; 0 gives smoke the window of fire (0.6 s).
    double smokeWindow = 0.0;
    /// How much more a smoke track's box must move than the ring around it (median
    /// MotionLocality over the window), [0, 100]; 0 turns the rule off. Fog, mist and
    /// cloud drift as a whole.
    double smokeMinLocality = 0.0;
    /// A smoke track whose box holds still (the moving cue) is not held back by it while
    /// the median MotionLocality of its box over the window is at least this, [0, 100];
    /// 0 turns the exemption off. A plume rises inside a box that stays where its base is.
    double smokeStillLocality = 0.0;
    /// Seconds that a smoke track must have been followed before it is confirmed, [0, 30];
    /// 0 turns the rule off. A plume lasts; glare and a passing patch of cloud come and go.
    double smokeMinAge = 0.0;
};

/// @brief Everything read from a model folder.
struct ModelConfig {
    std::string folder;  ///< the folder it was read from
    int formatVersion = 0;
    std::string name;
    std::vector<std::string> classes;  ///< names in id order
    std::string scorer;                ///< "colour" or "network"
    int workWidth = 320;               ///< width of the downscaled working frame (motion, flicker, cues)
    ColourConfig colour;
    NetworkConfig network;  ///< used when scorer is "network"
    FlickerConfig flicker;
    VerifierRules verifier;

    /// @brief The label map: class names in id order joined by commas.
    std::string LabelMap() const;
};

/// @brief The file-system path of @p path, a path in UTF-8 as hosts pass them. On
/// Windows this is not what std::filesystem::path makes of a std::string: that reads
/// it in the ANSI code page, where names outside it (e.g. CJK) are lost.
std::filesystem::path PathFromUtf8(const std::string& path);

/// @brief Reads the whole file at @p path (UTF-8) into @p bytes.
/// @return false when the file cannot be opened or read.
bool ReadFileBytes(const std::string& path, std::string& bytes);

/// @brief Reads and validates the model folder @p folder (a UTF-8 path).
/// @param error on failure, a message that names the file and the problem.
/// @return false when the folder, model.yml or a file it names is missing or malformed.
bool LoadModelConfig(const std::string& folder, ModelConfig& config, std::string& error);

}  // namespace firesmoke
