#include "config/model_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "scoring/scorer.h"

namespace {

namespace fs = std::filesystem;

// A scratch model folder per test, removed afterwards.
class ModelFolder : public testing::Test {
protected:
    // The folder is named after the running test, so two tests of this fixture never see each
    // other's files.
    void SetUp() override {
        dir_ =
            fs::temp_directory_path() /
            ("firesmoke-model-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        // The name is the same on every run, so an aborted run can leave files here that would
        // reach this test. Removing a folder that does not exist is no error.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // Runs after a failed ASSERT too, since that only leaves the test body.
    void TearDown() override { fs::remove_all(dir_); }

    // Opening the stream truncates the file, so each call replaces the whole model.yml. The
    // temporary stream closes at the end of the statement, so the text is on disk before a
    // following Load reads it.
    void Write(const std::string& text) const { std::ofstream(dir_ / "model.yml") << text; }

    // Loads the folder; on failure returns the message, on success "".
    std::string Load(firesmoke::ModelConfig& config) const {
        // A fresh string for every call, so a message from an earlier case cannot be taken for
        // this one's.
        std::string error;
        return firesmoke::LoadModelConfig(dir_.string(), config, error) ? std::string() : error;
    }

    // Loads a folder of a network scorer whose network map ends with @p lines (a line in
    // column 0 starts a new key); the network file is a stand-in, never run.
    std::string LoadNetworkFolder(const std::string& lines, firesmoke::ModelConfig& config) const {
        // Both files are written again on each call, and each is closed at the end of its
        // statement, before Load opens it.
        std::ofstream(dir_ / "net.onnx") << "weights";
        std::ofstream(dir_ / "cal.yml")
            << "%YAML:1.0\n---\nformat_version: 1\ninput_width: 384\n"
               "input_height: 224\ngrid_width: 24\ngrid_height: 14\nfire_threshold: 0.8\n"
               "smoke_threshold: 0.9\n";
        // The text stops inside the network map, whose keys are indented by three spaces. So "
        // interval: 3" becomes one more key of that map, while "verifier:" in column 0 closes it
        // and starts a key of its own.
        Write(
            "%YAML:1.0\n---\nformat_version: 2\nclasses: [ fire, background, smoke ]\n"
            "scorer: network\nnetwork:\n   model: net.onnx\n   calibration: cal.yml\n" +
            lines);
        return Load(config);
    }

    // Loads a network folder whose network map ends with @p lines. With @p refusal null the
    // folder must load and @p check looks at what was read; otherwise the message must
    // hold @p refusal.
    template <class Check>
    void ExpectNetworkFolder(const std::string& lines, const char* refusal, Check check) const {
        // The rows have no names, so the added lines themselves tell which case failed.
        SCOPED_TRACE(lines);
        // A new config for each case: a key left out must show its default, not the value that an
        // earlier row set.
        firesmoke::ModelConfig config;
        const std::string error = LoadNetworkFolder(lines, config);
        // The check runs only when the folder is meant to load, so the expected values in the rows
        // that carry a refusal are never compared.
        if (refusal == nullptr) {
            EXPECT_EQ(error, "");
            check(config);
        } else {
            // A folder that loads by mistake gives an empty message, in which the refusal is not
            // found, so this catches it as well.
            EXPECT_NE(error.find(refusal), std::string::npos) << "message: " << error;
        }
    }

    fs::path dir_;
};

// The colour scorer needs no file besides model.yml. The colour map sets just two keys, which
// leaves others, such as the one behind smokeMaxChroma, to show that a missing key keeps its
// default.
const char* const kGood =
    "%YAML:1.0\n---\nformat_version: 2\nclasses: [ fire, background, smoke ]\nscorer: colour\nwork_width: "
    "256\n"
    "colour:\n   fire_min_red: 140\n   background_rate: 0.1\n";

TEST_F(ModelFolder, TheBundledModelLoads) {
    firesmoke::ModelConfig config;
    std::string error;
    // ASSERT rather than EXPECT: after a failed load the label map would say nothing about the
    // model.
    ASSERT_TRUE(firesmoke::LoadModelConfig(FIRESMOKE_TEST_MODEL_DIR, config, error)) << error;
    EXPECT_EQ(config.LabelMap(), "fire,background,smoke");
}

TEST_F(ModelFolder, AGoodConfigIsReadWithItsValues) {
    Write(kGood);
    firesmoke::ModelConfig config;
    ASSERT_EQ(Load(config), "");
    EXPECT_EQ(config.workWidth, 256);
    EXPECT_EQ(config.colour.fireMinRed, 140);
    EXPECT_DOUBLE_EQ(config.colour.backgroundRate, 0.1);
    // Compared with a newly built ColourConfig rather than a number, so the test still holds when
    // the default is tuned.
    EXPECT_EQ(config.colour.smokeMaxChroma, firesmoke::ColourConfig{}.smokeMaxChroma);  // default kept
}

TEST_F(ModelFolder, BadConfigsFailWithAMessageNamingTheFileAndTheProblem) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: no model.yml at all
        const char* expected;
    };
    // Where the text is empty or cannot be parsed, the case asks only that the message name
    // model.yml, not how the parser words the problem. The rows with readable YAML look for the
    // key or value at fault. Each of those leaves the rest of the text valid, so that no other
    // fault can be reported first.
    const Case cases[] = {
        {"missing", nullptr, "model.yml: missing"},
        {"empty", "", "model.yml"},
        {"garbage", "\x01\x02 not yaml: [ {", "model.yml"},
        {"truncated", "%YAML:1.0\n---\nformat_version: 2\nclasses: [ fire, backg", "model.yml"},
        {"no version", "%YAML:1.0\n---\nclasses: [ fire, background, smoke ]\nscorer: colour\n",
         "format_version"},
        {"wrong version",
         "%YAML:1.0\n---\nformat_version: 1\nclasses: [ fire, background, smoke ]\nscorer: colour\n",
         "format_version 1 is not supported"},
        {"no classes", "%YAML:1.0\n---\nformat_version: 2\nscorer: colour\n", "'classes'"},
        {"fire not first",
         "%YAML:1.0\n---\nformat_version: 2\nclasses: [ smoke, background, fire ]\nscorer: colour\n",
         "'classes'"},
        {"unknown scorer",
         "%YAML:1.0\n---\nformat_version: 2\nclasses: [ fire, background, smoke ]\nscorer: magic\n",
         "scorer 'magic' is unknown"},
        {"width out of range",
         "%YAML:1.0\n---\nformat_version: 2\nclasses: [ fire, background, smoke ]\nscorer: "
         "colour\nwork_width: 5\n",
         "'work_width' = 5 is outside"},
        {"rate out of range",
         "%YAML:1.0\n---\nformat_version: 2\nclasses: [ fire, background, smoke ]\nscorer: colour\n"
         "colour:\n   background_rate: 1.5\n",
         "'background_rate'"},
        {"text where a number belongs",
         "%YAML:1.0\n---\nformat_version: 2\nclasses: [ fire, background, smoke ]\nscorer: colour\n"
         "colour:\n   fire_min_red: lots\n",
         "'fire_min_red' must be an integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case without text needs the file to be absent, whichever case ran before it.
        fs::remove(dir_ / "model.yml");
        // Write takes a std::string, which must not be made from a null pointer.
        if (c.text != nullptr) {
            Write(c.text);
        }
        firesmoke::ModelConfig config;
        const std::string error = Load(config);
        EXPECT_NE(error.find(c.expected), std::string::npos) << "message: " << error;
    }
}

TEST_F(ModelFolder, TheOptionalTuningKeysKeepTheirDefaultsAndAreChecked) {
    // The defaults are taken from the structs, so the rows below follow when a default changes.
    const firesmoke::NetworkConfig network;
    const firesmoke::VerifierRules verifier;
    // The rows that expect a message hold zeros in the value fields; these are fillers, not
    // expected results.
    struct Case {
        const char* lines;  // appended to the network map; a line in column 0 starts a new key
        int interval;       // expected when it loads
        double smokeFullMotion;
        double fireFlickerShare;
        double fireMinEmission;
        double fireMinConcentration;
        const char* expected;  // part of the message when it does not
    };
    // Each row that loads sets one or two keys, yet all five values are compared, so a key stored
    // in the wrong field shows up. Limits are tried on both sides: interval 25 loads, 26 does not.
    // Number keys accept whole numbers, as in "smoke_full_motion: 1", but an integer key refuses
    // 2.5 instead of rounding it. Messages print such numbers with six decimals, so 1.5 has to be
    // matched as 1.500000.
    const Case cases[] = {
        {"", 1, network.smokeFullMotion, verifier.fireFlickerShare, verifier.fireMinEmission,
         verifier.fireMinConcentration, nullptr},
        {"   interval: 3\n", 3, network.smokeFullMotion, verifier.fireFlickerShare, verifier.fireMinEmission,
         verifier.fireMinConcentration, nullptr},
        {"   interval: 25\n   smoke_full_motion: 1\n", 25, 1.0, verifier.fireFlickerShare,
         verifier.fireMinEmission, verifier.fireMinConcentration, nullptr},
        {"   smoke_full_motion: 0.05\nverifier:\n   fire_flicker_share: 0\n", 1, 0.05, 0.0,
         verifier.fireMinEmission, verifier.fireMinConcentration, nullptr},
        {"verifier:\n   fire_flicker_share: 1.0\n", 1, network.smokeFullMotion, 1.0, verifier.fireMinEmission,
         verifier.fireMinConcentration, nullptr},
        {"verifier:\n   fire_min_emission: 0.6\n", 1, network.smokeFullMotion, verifier.fireFlickerShare, 0.6,
         verifier.fireMinConcentration, nullptr},
        {"verifier:\n   fire_min_emission: 10\n", 1, network.smokeFullMotion, verifier.fireFlickerShare, 10.0,
         verifier.fireMinConcentration, nullptr},
        {"verifier:\n   fire_min_concentration: 0.65\n", 1, network.smokeFullMotion,
         verifier.fireFlickerShare, verifier.fireMinEmission, 0.65, nullptr},
        {"verifier:\n   fire_min_concentration: 1\n", 1, network.smokeFullMotion, verifier.fireFlickerShare,
         verifier.fireMinEmission, 1.0, nullptr},
        {"   interval: 0\n", 0, 0, 0, 0, 0, "'interval' = 0 is outside [1, 25]"},
        {"   interval: 26\n", 0, 0, 0, 0, 0, "'interval' = 26 is outside [1, 25]"},
        {"   interval: often\n", 0, 0, 0, 0, 0, "'interval' must be an integer"},
        {"   smoke_full_motion: 0\n", 0, 0, 0, 0, 0,
         "'smoke_full_motion' = 0.000000 is outside [0.010000, 1.000000]"},
        {"   smoke_full_motion: 1.5\n", 0, 0, 0, 0, 0, "'smoke_full_motion' = 1.500000 is outside"},
        {"verifier:\n   fire_flicker_share: -0.1\n", 0, 0, 0, 0, 0,
         "'fire_flicker_share' = -0.100000 is outside"},
        {"verifier:\n   fire_flicker_share: some\n", 0, 0, 0, 0, 0, "'fire_flicker_share' must be a number"},
        {"verifier:\n   fire_flicker_min_flame: -1\n", 0, 0, 0, 0, 0,
         "'fire_flicker_min_flame' = -1 is outside [0, 100000]"},
        {"verifier:\n   fire_flicker_min_flame: 2.5\n", 0, 0, 0, 0, 0,
         "'fire_flicker_min_flame' must be an integer"},
        {"verifier:\n   fire_min_emission: -1\n", 0, 0, 0, 0, 0,
         "'fire_min_emission' = -1.000000 is outside"},
        {"verifier:\n   fire_min_emission: 11\n", 0, 0, 0, 0, 0,
         "'fire_min_emission' = 11.000000 is outside"},
        {"verifier:\n   fire_min_concentration: -0.1\n", 0, 0, 0, 0, 0,
         "'fire_min_concentration' = -0.100000 is outside"},
        {"verifier:\n   fire_min_concentration: 1.5\n", 0, 0, 0, 0, 0,
         "'fire_min_concentration' = 1.500000 is outside"},
        {"verifier:\n   fire_sure_score: 1.5\n", 0, 0, 0, 0, 0, "'fire_sure_score' = 1.500000 is outside"},
        {"verifier:\n   fire_sure_area: -1\n", 0, 0, 0, 0, 0, "'fire_sure_area' = -1.000000 is outside"},
        {"verifier:\n   smoke_still_locality: 101\n", 0, 0, 0, 0, 0,
         "'smoke_still_locality' = 101.000000 is outside"},
        {"verifier:\n   smoke_min_age_s: 31\n", 0, 0, 0, 0, 0, "'smoke_min_age_s' = 31.000000 is outside"},
        {"verifier: 0.01\n", 0, 0, 0, 0, 0, "key 'verifier' must be a map"},
    };
    for (const auto& c : cases) {
        // Capturing the row by reference is fine, because the lambda is called before
        // ExpectNetworkFolder returns.
        ExpectNetworkFolder(c.lines, c.expected, [&c](const firesmoke::ModelConfig& config) {
            EXPECT_EQ(config.network.interval, c.interval);
            EXPECT_DOUBLE_EQ(config.network.smokeFullMotion, c.smokeFullMotion);
            EXPECT_DOUBLE_EQ(config.verifier.fireFlickerShare, c.fireFlickerShare);
            EXPECT_DOUBLE_EQ(config.verifier.fireMinEmission, c.fireMinEmission);
            EXPECT_DOUBLE_EQ(config.verifier.fireMinConcentration, c.fireMinConcentration);
        });
    }
}

TEST_F(ModelFolder, TheSmokeAndSecondsIntervalsDefaultToOffAndAreChecked) {
    struct Case {
        const char* line;        // appended to the network map
        int smokeInterval;       // expected when it loads
        double intervalSeconds;  // likewise
        const char* expected;    // part of the message when it does not
    };
    // Both ends of smoke_interval, 1 and 8, are valid, and 0 and 9 are just outside. The .nan row
    // matters because every ordered comparison with NaN is false: a test for "below the least or
    // above the largest" would let it through. Its expected text starts at "nan", so it also
    // matches if the number is printed with a sign.
    const Case cases[] = {
        {"", 1, 0.0, nullptr},
        {"   smoke_interval: 2\n", 2, 0.0, nullptr},
        {"   smoke_interval: 8\n", 8, 0.0, nullptr},
        {"   smoke_interval: 0\n", 0, 0.0, "'smoke_interval' = 0 is outside [1, 8]"},
        {"   smoke_interval: 9\n", 0, 0.0, "'smoke_interval' = 9 is outside [1, 8]"},
        {"   smoke_interval: 1.5\n", 0, 0.0, "'smoke_interval' must be an integer"},
        {"   interval_s: 0.12\n", 1, 0.12, nullptr},
        {"   interval_s: 1\n", 1, 1.0, nullptr},
        {"   interval_s: -0.1\n", 0, 0.0, "'interval_s' = -0.100000 is outside [0.000000, 1.000000]"},
        {"   interval_s: 1.5\n", 0, 0.0, "'interval_s' = 1.500000 is outside"},
        {"   interval_s: .nan\n", 0, 0.0, "nan is outside [0.000000, 1.000000]"},
        {"   interval_s: soon\n", 0, 0.0, "'interval_s' must be a number"},
    };
    for (const auto& c : cases) {
        ExpectNetworkFolder(c.line, c.expected, [&c](const firesmoke::ModelConfig& config) {
            EXPECT_EQ(config.network.smokeInterval, c.smokeInterval);
            EXPECT_DOUBLE_EQ(config.network.intervalSeconds, c.intervalSeconds);
        });
    }
}

TEST_F(ModelFolder, TheRepeatShareKeepsItsDefaultAndIsChecked) {
    struct Case {
        const char* lines;     // appended to the network map; a line in column 0 starts a new key
        double repeatShare;    // expected when it loads
        const char* expected;  // part of the message when it does not
    };
    const double byDefault = firesmoke::FlickerConfig().repeatShare;
    // Both limits belong to the range: 0 and 0.1 load. Zero has to stay valid, since FlickerMap
    // then takes no frame for a copy. The last row gives a plain number where the map of keys
    // belongs.
    const Case cases[] = {
        {"", byDefault, nullptr},
        {"flicker:\n   repeat_share: 0.002\n", 0.002, nullptr},
        {"flicker:\n   repeat_share: 0\n", 0.0, nullptr},
        {"flicker:\n   repeat_share: 0.1\n", 0.1, nullptr},
        {"flicker:\n   repeat_share: 0.2\n", 0.0,
         "'repeat_share' = 0.200000 is outside [0.000000, 0.100000]"},
        {"flicker:\n   repeat_share: -0.01\n", 0.0, "'repeat_share' = -0.010000 is outside"},
        {"flicker:\n   repeat_share: some\n", 0.0, "'repeat_share' must be a number"},
        {"flicker: 0.01\n", 0.0, "key 'flicker' must be a map"},
    };
    for (const auto& c : cases) {
        ExpectNetworkFolder(c.lines, c.expected, [&c](const firesmoke::ModelConfig& config) {
            EXPECT_DOUBLE_EQ(config.flicker.repeatShare, c.repeatShare);
        });
    }
}

TEST_F(ModelFolder, TheCalibrationSaysHowPixelsBecomeTheNetworksInput) {
    // Written once, since the cases differ only in the calibration and in model.yml.
    std::ofstream(dir_ / "net.onnx") << "weights";
    // Holds no format_version, so that a case can put any version in front of the same sizes.
    const std::string sizes =
        "input_width: 384\ninput_height: 224\ngrid_width: 24\ngrid_height: 14\n"
        "fire_threshold: 0.8\nsmoke_threshold: 0.9\n";
    const std::string v2 = "format_version: 2\n" + sizes;
    // The calibration is a std::string because the rows are joined from parts. Of the three means
    // only the first is compared.
    struct Case {
        const char* name;
        std::string calibration;
        std::string networkLine;  // an extra line of model.yml's network section
        const char* expected;     // part of the error, or null when the folder loads
        bool rgb;
        double mean0, scale;
    };
    // Format 1 has no keys for colour order, mean or scale, so loading it must fill in BGR, 0 and
    // 1/255. In the RGB row the scale is 1/127.5: a pixel of 0 gives (0 - 127.5) / 127.5 = -1, and
    // 255 gives 1. The runtime key is still checked although no value is compared for it: "direct"
    // loads and "gpu" is refused.
    const Case cases[] = {
        {"format 1: B, G, R over 255", "format_version: 1\n" + sizes, "", nullptr, false, 0.0, 1.0 / 255.0},
        {"format 2, RGB to [-1, 1]",
         v2 + "input_colour_order: RGB\ninput_mean: [127.5, 127.5, 127.5]\ninput_scale: 0.0078431372549\n",
         "", nullptr, true, 127.5, 0.0078431372549},
        {"format 2, BGR", v2 + "input_colour_order: BGR\ninput_mean: [0, 0, 0]\ninput_scale: 1\n", "",
         nullptr, false, 0.0, 1.0},
        {"an earlier folder's runtime key",
         v2 + "input_colour_order: BGR\ninput_mean: [0, 0, 0]\ninput_scale: 1\n", "   runtime: direct\n",
         nullptr, false, 0.0, 1.0},
        {"an unknown runtime", v2 + "input_colour_order: BGR\ninput_mean: [0, 0, 0]\ninput_scale: 1\n",
         "   runtime: gpu\n", "key 'network/runtime' must be \"direct\" or \"dnn\"", false, 0, 0},
        {"format 3", "format_version: 3\n" + sizes, "", "key 'format_version' must be 1 or 2", false, 0, 0},
        {"no colour order", v2 + "input_mean: [0, 0, 0]\ninput_scale: 1\n", "",
         "key 'input_colour_order' must be \"RGB\" or \"BGR\"", false, 0, 0},
        {"HSV", v2 + "input_colour_order: HSV\ninput_mean: [0, 0, 0]\ninput_scale: 1\n", "",
         "key 'input_colour_order' must be \"RGB\" or \"BGR\"", false, 0, 0},
        {"two means", v2 + "input_colour_order: RGB\ninput_mean: [0, 0]\ninput_scale: 1\n", "",
         "key 'input_mean' must be a list of three numbers", false, 0, 0},
        {"a mean above 255", v2 + "input_colour_order: RGB\ninput_mean: [0, 300, 0]\ninput_scale: 1\n", "",
         "key 'input_mean' must be a list of three numbers", false, 0, 0},
        {"a mean that is text", v2 + "input_colour_order: RGB\ninput_mean: [0, a, 0]\ninput_scale: 1\n", "",
         "key 'input_mean' must be a list of three numbers", false, 0, 0},
        {"no scale", v2 + "input_colour_order: RGB\ninput_mean: [0, 0, 0]\n", "",
         "key 'input_scale' is missing", false, 0, 0},
        {"a scale of 0", v2 + "input_colour_order: RGB\ninput_mean: [0, 0, 0]\ninput_scale: 0\n", "",
         "key 'input_scale' = 0", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The YAML header is added here, so the rows hold only keys. Opening the file drops the
        // previous case's calibration.
        std::ofstream(dir_ / "cal.yml") << "%YAML:1.0\n---\n" << c.calibration;
        Write(
            "%YAML:1.0\n---\nformat_version: 2\nclasses: [ fire, background, smoke ]\n"
            "scorer: network\nnetwork:\n   model: net.onnx\n   calibration: cal.yml\n" +
            c.networkLine);
        firesmoke::ModelConfig config;
        const std::string error = Load(config);
        if (c.expected == nullptr) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(config.network.inputRgb, c.rgb);
            EXPECT_DOUBLE_EQ(config.network.inputMean[0], c.mean0);
            EXPECT_NEAR(config.network.inputScale, c.scale, 1e-12);
        } else {
            EXPECT_NE(error.find(c.expected), std::string::npos) << "message: " << error;
        }
    }
}

TEST_F(ModelFolder, PathsThatAreNoModelFolderFail) {
    firesmoke::ModelConfig config;
    std::string error;
    EXPECT_FALSE(firesmoke::LoadModelConfig("", config, error));
    EXPECT_FALSE(firesmoke::LoadModelConfig((dir_ / "absent").string(), config, error));
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
    // This path exists, so it gets past the check for a missing folder and must be refused for
    // being a plain file.
    std::ofstream(dir_ / "file") << "x";
    EXPECT_FALSE(firesmoke::LoadModelConfig((dir_ / "file").string(), config, error));
    EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
    // A link to itself, where the system lets a test make one (Windows wants a
    // privilege, and MinGW's library has no symbolic links).
    std::error_code linkError;
    // The overload with an error code reports a failure instead of throwing, so a system that
    // refuses the link skips the check below and the test goes on. Resolving such a link ends in a
    // filesystem error rather than "not found", and the loader has to turn that into a plain
    // false. The clean-up removes the link itself without following it.
    fs::create_symlink(dir_ / "loop", dir_ / "loop", linkError);
    if (!linkError) {
        EXPECT_FALSE(firesmoke::LoadModelConfig((dir_ / "loop").string(), config, error));
    }
}

// Hosts pass model folders as UTF-8. On Windows a std::string path means the ANSI
// code page, which cannot hold CJK at all: the bundled folder (model.yml, the
// calibration and the ONNX network) is copied under each name and must load and run.
TEST_F(ModelFolder, SpacesAndNonAsciiInThePathAreFine) {
    // An accented Latin, a Chinese and a Cyrillic name, the first two with a space. Escapes keep
    // the source in ASCII, and the u8 prefix makes the bytes UTF-8 whatever character set the
    // compiler uses.
    for (const char* name :
         {u8"mod\u00e8le \u00e0 feu", u8"\u706b\u707e \u6a21\u578b", u8"\u043f\u043e\u0436\u0430\u0440"}) {
        const std::string folder = dir_.u8string() + "/" + name;
        SCOPED_TRACE(folder);
        // u8path converts from UTF-8 to the system's own form. Building the path straight from the
        // string would, on Windows, create a folder of another name than the one the loader is
        // given.
        const fs::path odd = fs::u8path(folder);
        fs::create_directories(odd);
        // As the target folder exists already, the contents of the model folder are copied into
        // it, not the folder as a subfolder.
        fs::copy(FIRESMOKE_TEST_MODEL_DIR, odd, fs::copy_options::recursive);
        firesmoke::ModelConfig config;
        std::string error;
        ASSERT_TRUE(firesmoke::LoadModelConfig(folder, config, error)) << error;
        // Declared outside the macro so that it can be examined afterwards. If MakeScorer throws,
        // it stays null and the second check fails as well.
        std::unique_ptr<firesmoke::Scorer> scorer;
        EXPECT_NO_THROW(scorer = firesmoke::MakeScorer(config));
        EXPECT_NE(scorer, nullptr);
    }
}

}  // namespace
