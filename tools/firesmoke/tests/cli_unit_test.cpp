// Unit tests of the firesmoke command line's parts that run without a model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "camera_shake.h"
#include "cli_error.h"
#include "cues_command.h"
#include "drawing.h"
#include "eval_report.h"
#include "frame_rate_cap.h"
#include "input_source.h"
#include "jpeg_camera.h"
#include "light_pulse.h"
#include "manifest.h"
#include "model_loader.h"
#include "output_paths.h"
#include "sensor_noise.h"
#include "utf8_path.h"

namespace fs = std::filesystem;
using namespace firesmoke::cli;
using firesmoke::AddSensorNoise;
using firesmoke::CompressAsJpeg;
using firesmoke::kLightPulseHz;
using firesmoke::PulseLight;
using firesmoke::ShakeCamera;

namespace {

// Feeds the manifest parser from a string, so the manifest itself need not exist on disk.
// "/data/clips" is the folder that relative paths are resolved against, and "m.csv" is the name
// that the expected error texts begin with.
std::vector<ManifestEntry> Parse(const std::string& text) {
    std::istringstream in(text);
    return ParseManifest(in, "/data/clips", "m.csv");
}

// ---------------------------------------------------------------- manifest

struct GoodManifest {
    // Becomes the end of the test's name through the generator lambda below, so it must be unique
    // within the table and hold just letters, digits and underscores, as GoogleTest requires.
    const char* name;
    std::string text;
    // Runs parallel to labels: element i of both describes data row i, with the header and blank
    // lines not counted. A new case must give both lists the same length.
    std::vector<std::string> paths;
    std::vector<std::string> labels;
};

class ManifestAccepts : public testing::TestWithParam<GoodManifest> {};

TEST_P(ManifestAccepts, RowsInOrder) {
    const GoodManifest& c = GetParam();
    const std::vector<ManifestEntry> entries = Parse(c.text);
    // This check has to stop the test, because the loop below uses the entry's index on the
    // expected lists and would read past their end if the parser returned more rows.
    ASSERT_EQ(entries.size(), c.paths.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].path, c.paths[i]) << "row " << i;
        EXPECT_EQ(entries[i].label, c.labels[i]) << "row " << i;
    }
}

// The byte order mark case packs several rules into one text: CRLF line ends, an empty line and
// one of two spaces that are skipped, a label written "Fire" that must come out as "fire", and a
// last row without a newline. In the quoted case a doubled quote inside a quoted field stands for
// one quote, and the comma in "my, clip.avi" must not split the field.
INSTANTIATE_TEST_SUITE_P(
    Manifest, ManifestAccepts,
    testing::Values(
        GoodManifest{
            "Plain", "path,label\na.avi,fire\nb.avi,negative\n", {"a.avi", "b.avi"}, {"fire", "negative"}},
        GoodManifest{"ColumnsInAnyOrderAmongOthers",
                     "family,label,fps,path\nroom,smoke,25,a.avi\nroom,fire+smoke,25,b.avi\n",
                     {"a.avi", "b.avi"},
                     {"smoke", "fire+smoke"}},
        GoodManifest{"QuotedFieldsWithCommasAndQuotes",
                     "path,label,note\n\"my, clip.avi\",fire,\"said \"\"hot\"\"\"\n",
                     {"my, clip.avi"},
                     {"fire"}},
        GoodManifest{"CrlfBlankLinesAndByteOrderMark",
                     "\xEF\xBB\xBFpath,label\r\n\r\na.avi,Fire\r\n  \r\nb.avi,negative",
                     {"a.avi", "b.avi"},
                     {"fire", "negative"}},
        GoodManifest{"SpacesAroundFields", "path , label\n a.avi , negative \n", {"a.avi"}, {"negative"}}),
    [](const testing::TestParamInfo<GoodManifest>& test) { return std::string(test.param.name); });

struct BadManifest {
    const char* name;
    std::string text;
    // Compared as a substring, so a case needs to give just the part of the text that matters,
    // such as the line number and the start of the complaint.
    std::string message;  // expected part of the error
};

class ManifestRejects : public testing::TestWithParam<BadManifest> {};

TEST_P(ManifestRejects, NamingTheLine) {
    const BadManifest& c = GetParam();
    try {
        Parse(c.text);
        // FAIL records the failure and returns. It does not raise a CliError, so the handler below
        // cannot mistake it for the expected rejection.
        FAIL() << "accepted";
    } catch (const CliError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Manifest, ManifestRejects,
    testing::Values(
        BadManifest{"UnknownLabel", "path,label\na.avi,fire\n\nb.avi,flame\n",
                    "m.csv:4: unknown label 'flame'"},
        BadManifest{"EmptyLabel", "path,label\na.avi,\n", "m.csv:2: unknown label ''"},
        BadManifest{"NoLabelColumn", "path,kind\na.avi,fire\n", "m.csv:1: the header must name"},
        BadManifest{"ShortRow", "label,note,path\nfire,x\n", "m.csv:2: the row has 2 fields, 3 are needed"},
        BadManifest{"EmptyPath", "path,label\n ,fire\n", "m.csv:2: empty path"},
        BadManifest{"UnterminatedQuote", "path,label\n\"a.avi,fire\n", "m.csv:2: unterminated quoted field"},
        BadManifest{"HeaderOnly", "path,label\n\n", "m.csv: the manifest lists no clips"},
        BadManifest{"Empty", "", "m.csv: empty manifest"}),
    [](const testing::TestParamInfo<BadManifest>& test) { return std::string(test.param.name); });

TEST(Manifest, ResolvesRelativePathsFromItsFolderAndKeepsLines) {
    const std::vector<ManifestEntry> entries = Parse("path,label\n\nsub/a.avi,fire\n/abs/b.avi,negative\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].resolved, fs::path("/data/clips/sub/a.avi"));
    EXPECT_EQ(entries[1].resolved, fs::path("/abs/b.avi"));
    EXPECT_EQ(entries[0].line, 3);
    EXPECT_TRUE(entries[0].positive);
    EXPECT_FALSE(entries[1].positive);
}

// Goes through LoadManifest rather than Parse, because the failure under test is opening the file,
// which a string stream cannot show.
TEST(Manifest, MissingFileIsAnError) {
    EXPECT_THROW(LoadManifest("/nonexistent/manifest.csv"), CliError);
}

// A manifest saved in a legacy code page: "caf\xe9.avi" is Latin-1, not UTF-8. Windows cannot
// name such a file from these bytes and must say which row is at fault; other systems use
// the bytes as the file's name.
TEST(Manifest, PathThatIsNotUtf8) {
    // The hex escape ends at the dot, which is no hex digit, so the name holds the single byte
    // 0xE9 after "caf". In UTF-8 that byte opens a three-byte sequence, and a dot cannot continue
    // it, which makes the path invalid.
    const std::string text = "path,label\na.avi,fire\ncaf\xe9.avi,negative\n";
#ifdef _WIN32
    try {
        Parse(text);
        ADD_FAILURE() << "expected a CliError for the Latin-1 path on line 3";
    } catch (const CliError& e) {
        EXPECT_NE(std::string(e.what()).find("m.csv:3: the path"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("is not UTF-8 text"), std::string::npos) << e.what();
    }
#else
    const std::vector<ManifestEntry> entries = Parse(text);
    ASSERT_EQ(entries.size(), 2u);
    // native() returns the stored name without converting it, so the comparison shows that the
    // byte came through unchanged.
    EXPECT_EQ(entries[1].resolved.filename().native(), "caf\xe9.avi");
#endif
}

// ---------------------------------------------------------------- figures

ClipResult Clip(const std::string& label, bool alarm, double firstS, long frames, double ms,
                const std::string& skip = "") {
    // In this helper ms is the inference time of the whole clip, not of one frame, and a non-empty
    // skip marks the clip as not evaluated. Clips with the same label share a path, so a test that
    // looks at names has to set its own.
    ClipResult c;
    c.path = label + ".avi";
    c.label = label;
    // Any label other than "negative" makes the clip a positive, so "smoke" and "fire+smoke" count
    // towards recall like "fire".
    c.positive = label != "negative";
    c.alarm = alarm;
    c.firstAlarmS = firstS;
    // Assumes 25 frames a second and cuts off the fraction: an alarm at 0.53 s gives 13.25 and so
    // frame 13. Without an alarm the frame is -1, whatever firstS says.
    c.firstAlarmFrame = alarm ? static_cast<long>(firstS * 25) : -1;
    c.frames = frames;
    c.inferenceMs = ms;
    c.skipReason = skip;
    return c;
}

// Seven of the eight clips count. The three positives have two alarms, at 1 s and 2 s, so the mean
// delay is 1.5 s; the four negatives have one, so the false alarm rate is 0.25. Inference took 3 *
// 200 + 4 * 100 = 1000 ms over 300 + 200 = 500 frames, which gives 2.0 ms. The skipped fire clip
// would make recall 2/4 if it were counted.
TEST(EvalReport, FiguresCountOnlyEvaluatedClips) {
    const std::vector<ClipResult> clips = {
        Clip("fire", true, 1.0, 100, 200.0),     Clip("fire", true, 2.0, 100, 200.0),
        Clip("smoke", false, 0.0, 100, 200.0),   Clip("negative", false, 0.0, 50, 100.0),
        Clip("negative", true, 3.0, 50, 100.0),  Clip("negative", false, 0.0, 50, 100.0),
        Clip("negative", false, 0.0, 50, 100.0), Clip("fire", false, 0.0, 0, 0.0, "cannot open"),
    };
    const EvalSummary s = Summarise(clips);
    EXPECT_EQ(s.positives, 3);
    EXPECT_EQ(s.negatives, 4);
    EXPECT_EQ(s.detected, 2);
    EXPECT_EQ(s.falseAlarms, 1);
    EXPECT_EQ(s.skipped, 1);
    EXPECT_DOUBLE_EQ(*s.recall, 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(*s.falseAlarmRate, 0.25);
    EXPECT_DOUBLE_EQ(*s.meanAlarmDelayS, 1.5);  // the false alarm's 3 s is not a delay
    EXPECT_DOUBLE_EQ(*s.meanMsPerFrame, 2.0);
    EXPECT_EQ(
        SummaryLine(s),
        "recall 2/3 = 0.667, smoke-only 0/1, false alarms 1/4 = 0.250, mean delay 1.50 s, 2.0 ms/frame, "
        "1 clip skipped (not counted)");
}

// The one positive clip is skipped, so recall has nothing to divide by and must be absent: a 0
// would read as a detector that missed everything. The false alarm rate does have a basis, one
// quiet negative, and is a true 0/1 = 0.000.
TEST(EvalReport, FiguresWithoutBasisAreNullNotZero) {
    const EvalSummary s =
        Summarise({Clip("negative", false, 0.0, 10, 5.0), Clip("fire", false, 0.0, 0, 0.0, "x")});
    EXPECT_FALSE(s.recall.has_value());
    EXPECT_FALSE(s.meanAlarmDelayS.has_value());
    EXPECT_EQ(SummaryLine(s),
              "recall 0/0 = n/a, smoke-only 0/0, false alarms 0/1 = 0.000, mean delay n/a, 0.5 ms/frame, 1 "
              "clip skipped (not "
              "counted)");
    const auto json =
        ReportJson(s, {Clip("negative", false, 0.0, 10, 5.0), Clip("fire", false, 0.0, 0, 0.0, "x")});
    EXPECT_TRUE(json["summary"]["recall"].is_null());
    EXPECT_TRUE(json["summary"]["mean_alarm_delay_s"].is_null());
    // The quiet clip was built with a first alarm time of 0.0, so the report must go by the alarm
    // flag and write null instead of an alarm at the very start.
    EXPECT_TRUE(json["videos"][0]["first_alarm_s"].is_null());
    // 5 ms over 10 frames is 0.5 ms. The skipped clip has no frames, so its mean is null for want
    // of a divisor.
    EXPECT_DOUBLE_EQ(json["videos"][0]["mean_ms"].get<double>(), 0.5);
    EXPECT_TRUE(json["videos"][1]["mean_ms"].is_null());
    EXPECT_EQ(json["videos"][1]["skipped"], "x");
    EXPECT_FALSE(json["videos"][0].contains("skipped"));
}

// The mean delays are (1 + 2 + 2) / 3 = 1.67 s, (1.4 + 2 + 5) / 3 = 2.80 s and, with the second
// fire missed, (1 + 2.5) / 2 = 1.75 s, so the line gives 1.67 to 2.80. Positives found are 3, 3
// and 2. Clip 0 moves by 0.4 s and gets no line of its own, whereas clip 3 moves by 3 s and does.
TEST(EvalReport, TheSpreadOverNamingsNamesTheClipsWhoseOutcomeMoved) {
    // Three namings of four clips: the fire alarms in each, 0.4 s apart; the second fire
    // under two names only; the negative under one; the smoke moves by 3 s.
    const auto run = [](bool secondFire, bool negative, double smokeS) {
        std::vector<ClipResult> clips = {
            Clip("fire", true, 1.0, 100, 100.0), Clip("fire", secondFire, 2.0, 100, 100.0),
            Clip("negative", negative, 0.5, 100, 100.0), Clip("smoke", true, smokeS, 100, 100.0)};
        // Clip would give both fires the path "fire.avi"; numbered names let the expected text
        // show which clip moved.
        for (std::size_t i = 0; i < clips.size(); ++i) {
            clips[i].path = "clip" + std::to_string(i) + ".mp4";
        }
        return clips;
    };
    std::vector<std::vector<ClipResult>> runs = {run(true, false, 2.0), run(true, true, 5.0),
                                                 run(false, false, 2.5)};
    // A small shift in one run, to show that a change of 0.4 s in the first alarm is not listed as
    // a moved outcome.
    runs[1][0].firstAlarmS = 1.4;
    EXPECT_EQ(
        firesmoke::cli::NamingSpread(runs),
        "over 3 camera namings: found 2 to 3 of 3, smoke-only 1 of 1, false alarms 0 to 1 of 1, mean delay "
        "1.67 to 2.80 s\n"
        "  clip1.mp4 (fire): alarm in 2 of 3 namings\n"
        "  clip2.mp4 (negative): alarm in 1 of 3 namings\n"
        "  clip3.mp4 (smoke): first alarm at 2.00 to 5.00 s\n");

    // The same outcome under every name, and a clip that could not be read under any:
    // it counts in no figure.
    runs = {run(true, false, 2.0), run(true, false, 2.5)};
    // With clip 1 skipped in both runs, two positives are left: the fire at 1.0 s and the smoke at
    // 2.0 s or 2.5 s. The means are 1.50 s and 1.75 s, and "found" falls to 2 of 2 instead of 2 of
    // 3. The smoke's shift of 0.5 s is too small to be listed.
    for (auto& r : runs) {
        r[1].skipReason = "cannot open";
        r[1].alarm = false;
    }
    EXPECT_EQ(
        firesmoke::cli::NamingSpread(runs),
        "over 2 camera namings: found 2 of 2, smoke-only 1 of 1, false alarms 0 of 1, mean delay 1.50 to "
        "1.75 s\n"
        "  no clip's outcome depended on the naming\n");

    // The suffixes run parallel to the runs, so the second belongs to runs[1]. first_alarm_s keeps
    // one place per clip, in clip order: index 3 is the smoke at 2.5 s, and index 1, the skipped
    // clip, is null but still there, so the later indices do not slip.
    const auto json = firesmoke::cli::NamingsJson(runs, {"", "#naming2"});
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[1]["camera_suffix"], "#naming2");
    EXPECT_EQ(json[1]["summary"]["skipped"], 1);
    EXPECT_DOUBLE_EQ(json[1]["first_alarm_s"][3].get<double>(), 2.5);
    EXPECT_TRUE(json[1]["first_alarm_s"][1].is_null());
}

// One frame report of tracks given as (id, class, confirmed, heldBy, model confidence).
VEKFrameReport Verdicts(double elapsed,
                        const std::vector<std::tuple<int, int, bool, std::string, float>>& tracks) {
    // Class 0 is fire and class 2 is smoke in the reports built here. heldBy is a comma-separated
    // list of the reasons that keep a track from being confirmed, and is empty for a confirmed
    // one. elapsed is the time that this one frame adds, not a running clock.
    VEKFrameReport r;
    r.elapsed = elapsed;
    for (const auto& [id, classId, confirmed, heldBy, model] : tracks) {
        VEKTrackVerdict v;
        v.trackId = id;
        v.classId = classId;
        v.confirmed = confirmed;
        v.heldBy = heldBy;
        v.model = model;
        r.tracks.push_back(v);
    }
    return r;
}

// Three frames of 0.04 s are added. Track 2 has "votes" in its list in the first frame, so that
// frame is credited to no cue; in the other two flicker holds it, which makes 0.08 s, and light
// joins in the last for 0.04 s. Track 3 lacks its votes in both frames where it appears, so it
// counts as a votes-only track and "moving" gets no credit.
TEST(EvalReport, TheExplanationCreditsACueOnlyWhileTheTrackHadItsVotes) {
    firesmoke::cli::TrackExplainer explainer;
    // Track 1: fire that lacks votes, then is confirmed. Track 2: fire with its votes held
    // back by flicker (and once by light too). Track 3: smoke the model was sure of that
    // never got its votes (motion took them), held by "moving" too, which does not count.
    explainer.Add(Verdicts(
        0.04,
        {{1, 0, false, "votes", 0.7f}, {2, 0, false, "votes", 0.6f}, {3, 2, false, "votes,moving", 0.8f}}));
    explainer.Add(Verdicts(
        0.04, {{1, 0, true, "", 0.8f}, {2, 0, false, "flicker", 0.6f}, {3, 2, false, "votes,moving", 0.8f}}));
    explainer.Add(Verdicts(0.04, {{1, 0, true, "", 0.8f}, {2, 0, false, "flicker,light", 0.6f}}));
    const firesmoke::cli::ClipExplanation e = explainer.Result();
    EXPECT_EQ(e.fireTracks, 2);
    EXPECT_EQ(e.smokeTracks, 1);
    EXPECT_EQ(e.confirmedTracks, 1);
    // Track 3 alone: track 1 lacked votes at first but was confirmed later, and track 2 had its
    // votes from the second frame on.
    EXPECT_EQ(e.votesOnlyTracks, 1);
    EXPECT_EQ(e.votesOnlyConfident, 1);
    ASSERT_EQ(e.held.size(), 2u) << e.Text();
    EXPECT_EQ(e.held.at("flicker").tracks, 1);
    EXPECT_NEAR(e.held.at("flicker").seconds, 0.08, 1e-9);
    EXPECT_NEAR(e.held.at("light").seconds, 0.04, 1e-9);
    EXPECT_EQ(e.held.count("moving"), 0u) << "a cue that held back a track without its votes decided nothing";
    // The text rounds seconds to one decimal, so light's 0.04 s prints as 0.0 s although the cue
    // did hold the track back. A cue is listed for having held a track, not for the size of its
    // time.
    EXPECT_EQ(e.Text(),
              "fire tracks 2, smoke tracks 1, confirmed 1, never enough votes 1 (the model confident in 1); "
              "with their "
              "votes, held back by flicker (1 track, 0.1 s), light (1 track, 0.0 s)");

    // Neither clip has an alarm set. The same explanation is given to both, so the summary can
    // differ between them just by the positive flag: the fire clip belongs to the missed
    // positives, the lamp to the quiet negatives.
    firesmoke::cli::ClipResult missed, quiet;
    missed.path = "fire.mp4";
    missed.positive = true;
    missed.explanation = e;
    quiet.path = "lamp.mp4";
    quiet.explanation = e;
    const std::string summary = firesmoke::cli::ExplainSummary({missed, quiet});
    EXPECT_NE(
        summary.find("cue flicker held back tracks that had their votes in: missed positives 1 (fire.mp4)"),
        std::string::npos)
        << summary;
    EXPECT_NE(summary.find("quiet negatives 1 (lamp.mp4)"), std::string::npos) << summary;
}

// The alarm flag reads differently by label: an alarm is right on a fire and false on a negative,
// and silence is "MISSED" or "quiet". A skip reason comes before both, since the last clip would
// otherwise read "MISSED". Times are printed with two decimals, so 2.1 becomes 2.10.
TEST(EvalReport, OutcomeWords) {
    EXPECT_EQ(OutcomeText(Clip("fire", true, 0.53, 10, 1.0)), "ALARM at 0.53 s");
    EXPECT_EQ(OutcomeText(Clip("fire", false, 0.0, 10, 1.0)), "MISSED");
    EXPECT_EQ(OutcomeText(Clip("negative", false, 0.0, 10, 1.0)), "quiet");
    EXPECT_EQ(OutcomeText(Clip("negative", true, 2.1, 10, 1.0)), "FALSE ALARM at 2.10 s");
    EXPECT_EQ(OutcomeText(Clip("fire", false, 0.0, 0, 0.0, "cannot open")), "skipped: cannot open");
}

// ---------------------------------------------------------------- frame-rate cap

struct FrameRateCase {
    double clipFps;
    double maxFps;
    long keptInTenSeconds;  // of the clip's first 10 s of frames
    long shortestGap;       // frames between two kept frames
    long longestGap;
};

class FrameRateCap : public testing::TestWithParam<FrameRateCase> {};

// Walks the clip's first 10 s frame by frame and measures the distance between kept frames. The
// count alone would not show uneven spacing, such as a run of kept frames followed by a long
// pause, so the shortest and longest gaps are checked as well.
TEST_P(FrameRateCap, KeepsTheCapsFramesEvenlyAtTheirOwnTimes) {
    const FrameRateCase& c = GetParam();
    // Rounded because rates need not be whole: 23.976 frames/s gives 239.76 and so 240 frames.
    const long frames = std::lround(10.0 * c.clipFps);
    // last = -1 means that nothing is kept yet, so the first kept frame starts a gap without
    // ending one. shortest starts at the clip's length and longest at 0, values that the first
    // real gap replaces.
    long kept = 0, last = -1, shortest = frames, longest = 0;
    for (long i = 0; i < frames; ++i) {
        if (!KeptAtFrameRate(i, c.clipFps, c.maxFps)) {
            continue;
        }
        if (last >= 0) {
            shortest = std::min(shortest, i - last);
            longest = std::max(longest, i - last);
        }
        last = i;
        ++kept;
    }
    EXPECT_TRUE(KeptAtFrameRate(0, c.clipFps, c.maxFps)) << "the first frame is always fed";
    EXPECT_EQ(kept, c.keptInTenSeconds) << c.clipFps << " frames/s capped at " << c.maxFps;
    EXPECT_EQ(shortest, c.shortestGap) << c.clipFps << " frames/s capped at " << c.maxFps;
    EXPECT_EQ(longest, c.longestGap) << c.clipFps << " frames/s capped at " << c.maxFps;
}

// The gaps follow from the two rates: at 23.976 frames/s and a cap of 5, a slice of 0.2 s holds
// 4.795 frames, so kept frames lie 4 or 5 apart and 10 s keep 50. At 29.97 and 15 a slice holds
// 1.998 frames, and the gap stays at 2 over the whole 10 s. In the last three cases the cap takes
// nothing away.
INSTANTIATE_TEST_SUITE_P(
    Rates, FrameRateCap,
    testing::Values(FrameRateCase{30.0, 5.0, 50, 6, 6},     // a slice starts on a frame: no rounding loss
                    FrameRateCase{25.0, 10.0, 100, 2, 3},   // 2.5 frames a slice: 3 and 2 in turn
                    FrameRateCase{29.97, 15.0, 150, 2, 2},  // NTSC rate
                    FrameRateCase{23.976, 5.0, 50, 4, 5},   // film rate
                    FrameRateCase{60.0, 1.0, 10, 60, 60},   // the slowest cap
                    FrameRateCase{10.0, 30.0, 100, 1, 1},   // a clip slower than the cap keeps all
                    FrameRateCase{25.0, 25.0, 250, 1, 1},   // the cap equal to the clip's rate
                    FrameRateCase{25.0, 0.0, 250, 1, 1}));  // no cap

TEST(SensorNoise, AddsTheSpreadAskedForTheSameForTheSameSeedAndClips) {
    // Mid grey leaves room on both sides: at the largest sigma, 32, the limits 0 and 255 are about
    // four sigmas away, so clipping hardly touches the measured spread or mean.
    const cv::Mat grey(120, 160, CV_8UC3, cv::Scalar(128, 128, 128));
    for (const double sigma : {2.0, 8.0, 32.0}) {
        cv::Mat a = grey.clone(), b = grey.clone(), other = grey.clone();
        AddSensorNoise(a, sigma, 7);
        AddSensorNoise(b, sigma, 7);
        AddSensorNoise(other, sigma, 8);
        cv::Scalar mean, spread;
        // Seen as one channel, the frame gives 120 * 160 * 3 = 57600 samples for a single mean and
        // spread. That many are needed for the 5% tolerance, which at sigma 2 is just 0.1 grey
        // levels.
        cv::meanStdDev(a.reshape(1), mean, spread);
        EXPECT_NEAR(spread[0], sigma, 0.05 * sigma) << "noise " << sigma;
        EXPECT_NEAR(mean[0], 128.0, 0.05 * sigma) << "noise " << sigma << ": no bias on mid grey";
        EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0) << "noise " << sigma << ": the same seed";
        EXPECT_GT(cv::norm(a, other, cv::NORM_INF), 0.0) << "noise " << sigma << ": another seed";
    }
    // White and black clip instead of wrapping round.
    cv::Mat white(60, 80, CV_8UC1, cv::Scalar(255)), black(60, 80, CV_8UC1, cv::Scalar(0));
    // Pure white can move down but not up. The bound is eight sigmas, so the darkest pixel has to
    // stay above 255 - 64 = 191, while a value that wrapped round would land near 0.
    AddSensorNoise(white, 8.0, 1);
    AddSensorNoise(black, 8.0, 1);
    double least = 0.0, most = 0.0;
    cv::minMaxLoc(white, &least, &most);
    EXPECT_GT(least, 255.0 - 8.0 * 8.0) << "white does not wrap round to black";
    // Guards the check above against passing for the wrong reason: a frame left untouched would
    // also have no dark pixel.
    EXPECT_LT(cv::mean(white)[0], 255.0);
    cv::minMaxLoc(black, &least, &most);
    EXPECT_LT(most, 8.0 * 8.0) << "black does not wrap round to white";
    // No noise, or no frame: nothing changes.
    cv::Mat same = grey.clone(), empty;
    AddSensorNoise(same, 0.0, 3);
    AddSensorNoise(empty, 8.0, 3);
    EXPECT_EQ(cv::norm(same, grey, cv::NORM_INF), 0.0);
    EXPECT_TRUE(empty.empty());
}

// Where the brightness above the background of an 8-bit BGR frame is centred, pixels.
cv::Point2d BrightCentre(const cv::Mat& frame, double background) {
    // Subtracting the background gives the plain area zero weight, so the centroid is that of the
    // bright object alone. The double format keeps small negative values that 8 bits would clip to
    // 0. The frame needs something brighter than the background, or the division by m00 has no
    // meaning.
    cv::Mat grey, above;
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    grey.convertTo(above, CV_64F, 1.0, -background);
    const cv::Moments m = cv::moments(above);
    return {m.m10 / m.m00, m.m01 / m.m00};
}

TEST(CameraShake, MovesTheFrameByTheOffsetItDrewWithinTheDisc) {
    // A bright square on a plain background; each shaken copy is the frame moved by the
    // offset returned (the square's centre moves by it), which stays within the disc and
    // differs from frame to frame.
    const double background = 60.0;
    cv::Mat scene(120, 200, CV_8UC3, cv::Scalar::all(background));
    // The square covers columns 80 to 119 and rows 40 to 79, at least 40 pixels from each border.
    // A shake of up to 4 pixels therefore cannot push part of it out, which would shift the
    // measured centre by something other than the offset.
    scene(cv::Rect(80, 40, 40, 40)).setTo(cv::Scalar(230, 230, 230));
    const cv::Point2d centre = BrightCentre(scene, background);

    const double percent = 2.0;  // 4 pixels of 200
    const double radius = percent / 100.0 * scene.cols;
    double farthest = 0.0;
    // previous starts far outside the disc, so the first offset passes the test for a fresh one.
    // sum gathers the offsets for the drift check after the loop.
    cv::Point2d sum, previous(1e9, 1e9);
    const int draws = 200;
    for (int seed = 0; seed < draws; ++seed) {
        cv::Mat shaken = scene.clone();
        // The frame number serves as the seed here, and the offset returned is what the measured
        // movement is compared with below.
        const cv::Point2d offset = ShakeCamera(shaken, percent, static_cast<std::uint64_t>(seed));
        ASSERT_EQ(shaken.size(), scene.size());
        ASSERT_EQ(shaken.type(), scene.type());
        EXPECT_LE(std::hypot(offset.x, offset.y), radius + 1e-9) << "seed " << seed;
        EXPECT_NE(offset, previous) << "seed " << seed << ": a fresh offset";
        farthest = std::max(farthest, std::hypot(offset.x, offset.y));
        sum += offset;
        previous = offset;
        const cv::Point2d moved = BrightCentre(shaken, background) - centre;
        // The centroid averages over the whole square, so it resolves far less than a pixel. The
        // 0.02 pixels allow for the rounding of interpolated edges to 8 bits, and an offset
        // rounded to whole pixels would fail.
        EXPECT_NEAR(moved.x, offset.x, 0.02) << "seed " << seed << ": the picture moved by the offset";
        EXPECT_NEAR(moved.y, offset.y, 0.02) << "seed " << seed << ": the picture moved by the offset";
    }
    // These two checks look at the 200 draws together. At least one must lie beyond 3.6 of the 4
    // pixels, so the range is really used, and their average must stay within 0.4 pixels of zero,
    // so the shakes do not add up to a pan.
    EXPECT_GT(farthest, 0.9 * radius) << "offsets reach the disc's edge";
    EXPECT_LT(std::hypot(sum.x, sum.y) / draws, 0.1 * radius) << "no drift to one side";

    // The same seed shakes the same way; no shake or no frame changes nothing.
    cv::Mat a = scene.clone(), b = scene.clone(), same = scene.clone(), empty;
    EXPECT_EQ(ShakeCamera(a, percent, 9), ShakeCamera(b, percent, 9));
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
    // With 0 percent the offset returned must be exactly zero, so a caller that uses it does not
    // have to treat "no shake" as a special case.
    EXPECT_EQ(ShakeCamera(same, 0.0, 9), cv::Point2d());
    EXPECT_EQ(cv::norm(same, scene, cv::NORM_INF), 0.0);
    ShakeCamera(empty, percent, 9);
    EXPECT_TRUE(empty.empty());
}

TEST(LightPulse, ScalesTheFrameAsTheLightBeats) {
    // Grey levels of a mid-tone and a near-white pixel; the gain follows a sine at
    // kLightPulseHz, and white clips as a sensor would.
    const cv::Mat scene = (cv::Mat_<uchar>(1, 2) << 100, 240);
    // 20 percent means a gain between 0.8 and 1.2. lowest and highest start outside that range, at
    // 2.0 and 0.0, so the first frame replaces both.
    const double percent = 20.0;
    double lowest = 2.0, highest = 0.0;
    for (int i = 0; i < 40; ++i) {
        const double seconds = i / 40.0;  // 40 frames a second: four to a beat
        cv::Mat frame = scene.clone();
        const double gain = PulseLight(frame, percent, seconds);
        // Frame 1 is a quarter of a beat in, where the sine is 1 and the gain 1.2; frame 3 is at
        // three quarters, with 0.8. Sampling four times a beat therefore hits both extremes, which
        // the checks after the loop rely on.
        EXPECT_NEAR(gain, 1.0 + 0.2 * std::sin(2.0 * CV_PI * kLightPulseHz * seconds), 1e-9) << "frame " << i;
        // 100 * 1.2 = 120 stays in range, so this pixel follows the gain in both directions. The
        // tolerance is half a grey level for rounding to 8 bits, and a little more.
        EXPECT_NEAR(frame.at<uchar>(0, 0), 100.0 * gain, 0.51) << "frame " << i << ": the mid-tone scaled";
        // At a gain of 1.2 the pixel would be 288 and must clip to 255; wrapping round would turn
        // it into a dark 32.
        EXPECT_EQ(frame.at<uchar>(0, 1), cv::saturate_cast<uchar>(240.0 * gain)) << "frame " << i;
        lowest = std::min(lowest, gain);
        highest = std::max(highest, gain);
    }
    EXPECT_NEAR(lowest, 0.8, 1e-9) << "the pulse's depth, down";
    EXPECT_NEAR(highest, 1.2, 1e-9) << "the pulse's depth, up";

    // No pulse or no frame changes nothing.
    cv::Mat same = scene.clone(), empty;
    // 0.025 s is the peak of the beat, so a gain of exactly 1 shows that the depth of 0 switched
    // the pulse off, and not that the sine happened to be zero.
    EXPECT_EQ(PulseLight(same, 0.0, 0.025), 1.0);
    EXPECT_EQ(cv::norm(same, scene, cv::NORM_INF), 0.0);
    EXPECT_EQ(PulseLight(empty, percent, 0.025), 1.0);
    EXPECT_TRUE(empty.empty());
}

TEST(JpegCamera, LosesMoreDetailAtLowerQualityAndKeepsTheFrameAsItWas) {
    // A textured scene: 8x8 blocks of random grey levels, each pixel varied a little, in
    // colour and in grey.
    cv::Mat blocks(8, 8, CV_8UC3), colour, grey;
    cv::RNG rng(7);
    // The upper limits of both fills are exclusive, so blocks reach 215 and the fine texture adds
    // at most 23. The sum of 238 stays below 255 and nothing saturates.
    rng.fill(blocks, cv::RNG::UNIFORM, 40, 216);
    // Nearest-neighbour scaling keeps the edges of the blocks sharp. Each becomes 8x8 pixels, the
    // size of the blocks that JPEG codes, so most of what is lost is the fine texture within them.
    cv::resize(blocks, colour, {64, 64}, 0, 0, cv::INTER_NEAREST);
    cv::Mat fine(colour.size(), colour.type());
    rng.fill(fine, cv::RNG::UNIFORM, 0, 24);
    colour += fine;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);

    for (const cv::Mat& scene : {colour, grey}) {
        // Starts below any possible error, so quality 95 passes the comparison; after that, 50 has
        // to lose more than 95, and 10 more than 50.
        double lastError = -1.0;
        for (const int quality : {95, 50, 10}) {
            cv::Mat frame = scene.clone();
            // Remembered so that the result can be shown to be in the same buffer. A caller that
            // holds another cv::Mat header on these pixels sees the compressed picture only if the
            // frame was not reallocated.
            const uchar* data = frame.data;
            CompressAsJpeg(frame, quality);
            ASSERT_EQ(frame.size(), scene.size()) << "quality " << quality;
            ASSERT_EQ(frame.type(), scene.type()) << "quality " << quality;
            EXPECT_EQ(frame.data, data) << "quality " << quality << ": decoded into the caller's frame";
            // The mean absolute difference per channel value: dividing by pixels times channels
            // lets the colour and the grey scene share the limit of 3 grey levels below.
            const double error = cv::norm(frame, scene, cv::NORM_L1) /
                                 static_cast<double>(scene.total() * static_cast<size_t>(scene.channels()));
            EXPECT_GT(error, lastError) << "quality " << quality << " loses more than the quality above it";
            lastError = error;
        }
        EXPECT_GT(lastError, 3.0) << "quality 10 smears the fine texture";
    }

    // No quality or no frame changes nothing; a quality that the option refuses is a fault.
    cv::Mat same = colour.clone(), empty;
    CompressAsJpeg(same, 0);
    EXPECT_EQ(cv::norm(same, colour, cv::NORM_INF), 0.0);
    CompressAsJpeg(empty, 50);
    EXPECT_TRUE(empty.empty());
    // Quality 0 means "off" and passes above, but other values outside the permitted range must
    // raise an error instead of being clamped. The two calls probe one step beyond each end.
    EXPECT_THROW(CompressAsJpeg(same, firesmoke::kMinJpegQuality - 1), cv::Exception);
    EXPECT_THROW(CompressAsJpeg(same, 101), cv::Exception);
}

// ---------------------------------------------------------------- input kinds

class InputKinds : public testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the folder's, so tests of this fixture that run at the same
        // time in separate processes do not delete each other's files.
        dir_ = fs::temp_directory_path() /
               ("firesmoke_inputs_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted earlier run with the same name may have left, as an extra picture
        // would change the counts that the tests expect.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "pictures");
        fs::create_directories(dir_ / "nothing");
        const cv::Mat image(8, 8, CV_8UC3, cv::Scalar(0, 0, 255));
        ASSERT_TRUE(cv::imwrite((dir_ / "pictures" / "b.png").string(), image));
        // Written after b.png, so the order of creation differs from the order by name that the
        // tests demand.
        ASSERT_TRUE(cv::imwrite((dir_ / "pictures" / "a.jpg").string(), image));
        // The stream is a temporary: it is closed, and its text is on disk, when the statement
        // ends. The same holds for the two files below.
        std::ofstream(dir_ / "pictures" / "notes.txt") << "not an image";
        std::ofstream(dir_ / "nothing" / "notes.txt") << "not an image";
        std::ofstream(dir_ / "clip.mp4") << "not a video either";
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(InputKinds, AreToldApart) {
    EXPECT_EQ(ClassifyInput("0").kind, InputKind::kCamera);
    EXPECT_EQ(ClassifyInput("12").cameraIndex, 12);
    EXPECT_EQ(ClassifyInput("rtsp://host:554/live").kind, InputKind::kStream);
    // The file's content is no video, yet the kind must be kVideoFile: telling inputs apart does
    // not depend on decoding them. Opening the same file is what fails, as the next test shows.
    EXPECT_EQ(ClassifyInput((dir_ / "clip.mp4").string()).kind, InputKind::kVideoFile);

    const InputSpec image = ClassifyInput((dir_ / "pictures" / "b.png").string());
    EXPECT_EQ(image.kind, InputKind::kImageFile);
    ASSERT_EQ(image.images.size(), 1u);

    const InputSpec folder = ClassifyInput((dir_ / "pictures").string());
    EXPECT_EQ(folder.kind, InputKind::kImageFolder);
    ASSERT_EQ(folder.images.size(), 2u);  // notes.txt is left out, order is by name
    EXPECT_EQ(folder.images[0].filename(), "a.jpg");
    EXPECT_EQ(folder.images[1].filename(), "b.png");
}

TEST_F(InputKinds, BadPathsAreErrors) {
    EXPECT_THROW(ClassifyInput((dir_ / "missing.mp4").string()), CliError);
    // The folder exists but holds just a text file. Having no image to read is an error at this
    // early point, not an empty source that ends at once.
    EXPECT_THROW(ClassifyInput((dir_ / "nothing").string()), CliError);
    // A file that is no video is found, but cannot be opened or decoded.
    std::ostringstream warnings;
    EXPECT_THROW(OpenSource(ClassifyInput((dir_ / "clip.mp4").string()), warnings), CliError);
}

TEST_F(InputKinds, FolderFramesCarryNamesAndNoTime) {
    std::ostringstream warnings;
    auto source = OpenSource(ClassifyInput((dir_ / "pictures").string()), warnings);
    Frame frame;
    // Frames come in name order and are numbered from 0, so the second has index 1. Pictures have
    // no place in time, which leaves timeS empty instead of 0. The third call must return false,
    // as two pictures were written.
    ASSERT_TRUE(source->Next(frame));
    EXPECT_EQ(frame.name, "a.jpg");
    EXPECT_FALSE(frame.timeS.has_value());
    ASSERT_TRUE(source->Next(frame));
    EXPECT_EQ(frame.index, 1);
    EXPECT_FALSE(source->Next(frame));
}

// ---------------------------------------------------------------- output files

TEST(JsonReport, WritesTheReportAndFailsWithAMessage) {
    const fs::path dir = fs::temp_directory_path() / "firesmoke-json-report";
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The expected messages below contain this string as passed in, so the report has to print the
    // path it was given and not a normalised form of it.
    const std::string name = (dir / "report.json").string();
    std::ostringstream err;
    ASSERT_TRUE(firesmoke::cli::WriteJsonReport(name, nlohmann::json{{"clips", 3}}, err)) << err.str();
    EXPECT_EQ(err.str(), "JSON report: " + name + "\n");
    {
        std::ifstream written(name);  // closed before the folder goes: Windows keeps an open file
        // Parsing the file again checks the content without tying the test to indentation or line
        // ends.
        EXPECT_EQ(nlohmann::json::parse(written).at("clips"), 3);
    }

    std::ostringstream failed;
    // The folder "missing" is not created, so opening the file fails. The writer must not create
    // folders on its own, and the failure has to reach the caller as false, with no success line
    // on the stream.
    const std::string nowhere = (dir / "missing" / "report.json").string();
    EXPECT_FALSE(firesmoke::cli::WriteJsonReport(nowhere, nlohmann::json::object(), failed));
    EXPECT_EQ(failed.str(), "error: cannot write the JSON report '" + nowhere + "'\n");
    fs::remove_all(dir);
}

TEST(Utf8Names, InputManifestAndReportTakeNamesOutsideAnyCodePage) {
    // Chinese and Cyrillic in the folder, the clip, the manifest and the report: on Windows
    // no ANSI code page holds both, so only UTF-8 all the way brings them through.
    const fs::path dir =
        fs::temp_directory_path() / PathFromUtf8(u8"firesmoke-\u540d\u524d-\u0438\u043c\u044f");
    // The folder has a fixed name, so leftovers from an aborted run are removed first. Otherwise
    // an old report could satisfy the check near the end.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string clip = Utf8(dir / PathFromUtf8(u8"\u89c6\u9891.mp4"));
    // The clip has to exist, because a path to a missing file is rejected, but its bytes do not
    // matter here: the test stops at telling the kind and does not open the video.
    std::ofstream(PathFromUtf8(clip), std::ios::binary) << "not decoded here";
    { std::ofstream(dir / PathFromUtf8(u8"\u6e05\u5355.csv")) << u8"path,label\n\u89c6\u9891.mp4,fire\n"; }

    InputSpec input;
    ASSERT_NO_THROW(input = ClassifyInput(clip)) << clip;
    EXPECT_EQ(input.kind, InputKind::kVideoFile);
    EXPECT_THROW(ClassifyInput(Utf8(dir / PathFromUtf8(u8"\u0438\u043c\u044f.mp4"))), CliError)
        << "a missing file";

    // The path goes to UTF-8 and back before it is used, so a loss in either direction would make
    // the manifest impossible to find.
    const std::vector<ManifestEntry> entries =
        LoadManifest(PathFromUtf8(Utf8(dir / PathFromUtf8(u8"\u6e05\u5355.csv"))));
    ASSERT_EQ(entries.size(), 1u);
    // The manifest lists the bare file name. Resolved from the manifest's folder and turned back
    // into UTF-8, it must equal the string that ClassifyInput accepted above.
    EXPECT_EQ(Utf8(entries[0].resolved), clip);
    EXPECT_TRUE(fs::is_regular_file(entries[0].resolved)) << "the manifest's clip, resolved from its folder";

    const std::string report = Utf8(dir / PathFromUtf8(u8"\u62a5\u544a.json"));
    // The same order as in a real run: the check comes first and needs just the folder to exist,
    // then the report is written to the path that passed it.
    EXPECT_NO_THROW(CheckOutputFile(report, "--json"));
    std::ostringstream err;
    EXPECT_TRUE(WriteJsonReport(report, nlohmann::json{{"clips", 1}}, err)) << err.str();
    EXPECT_TRUE(fs::is_regular_file(PathFromUtf8(report))) << report;
    fs::remove_all(dir);
}

// ---------------------------------------------------------------- label map and drawing

TEST(LabelMap, SplitsInIdOrder) {
    // A name's position is its class id, so "background" has to keep its place for smoke to stay
    // at 2. Ids outside the list, 5 and -1 here, get a readable substitute instead of an index
    // beyond its end.
    const std::vector<std::string> names = SplitLabelMap("fire,background,smoke");
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(ClassName(0, names), "fire");
    EXPECT_EQ(ClassName(2, names), "smoke");
    EXPECT_EQ(ClassName(5, names), "class 5");
    EXPECT_EQ(ClassName(-1, names), "class -1");
    EXPECT_TRUE(SplitLabelMap("").empty());
}

TEST(Drawing, TileDrawsBoxesWhereTheFrameWasScaled) {
    // A 640x360 frame fills a 320x180 tile at half scale: a box at (200, 100) lands at (100, 50).
    const cv::Mat frame(360, 640, CV_8UC3, cv::Scalar(0, 0, 0));
    CustomDetection fire;
    fire.classId = 0;
    fire.confidence = 0.9f;
    // At half scale this box covers columns 100 to 150 and rows 50 to 100 of the tile. The two
    // pixels checked below are its left edge at mid height and its centre.
    fire.box = cv::Rect(200, 100, 100, 100);
    const cv::Mat tile = MakeTile(frame, {fire}, {"fire", "background", "smoke"}, "clip.avi", "fire: ALARM",
                                  Verdict::kCorrect);
    // The picture takes 180 of the 220 rows, which leaves 40 for the text.
    ASSERT_EQ(tile.size(), cv::Size(320, 220));
    // at() takes the row first: this is x = 100, y = 75, a point on the left edge halfway down the
    // box.
    const cv::Vec3b onEdge = tile.at<cv::Vec3b>(75, 100);  // left edge, below the tag
    const cv::Scalar colour = ClassColour(0);
    EXPECT_EQ(onEdge, cv::Vec3b(static_cast<uchar>(colour[0]), static_cast<uchar>(colour[1]),
                                static_cast<uchar>(colour[2])));
    EXPECT_EQ(tile.at<cv::Vec3b>(75, 125), cv::Vec3b(0, 0, 0));  // inside the box the frame shows
}

TEST(Drawing, SheetLaysTilesInRows) {
    // The seven elements are headers that share one white image, which is enough because the sheet
    // just reads them.
    const std::vector<cv::Mat> tiles(7, cv::Mat(220, 320, CV_8UC3, cv::Scalar(255, 255, 255)));
    const cv::Mat sheet = MakeContactSheet(tiles, 6);
    // Six tiles in a row have seven gaps, counting both margins. The gap is worked out from the
    // sheet's width, so the test holds for any spacing; two rows then have three gaps.
    const int gap = (sheet.cols - 6 * 320) / 7;
    EXPECT_GT(gap, 0);
    EXPECT_EQ(sheet.rows, 2 * 220 + 3 * gap);
    // The seventh tile starts the second row; the eighth place stays empty.
    EXPECT_EQ(sheet.at<cv::Vec3b>(gap + 220 + gap + 10, gap + 10), cv::Vec3b(255, 255, 255));
    EXPECT_NE(sheet.at<cv::Vec3b>(gap + 220 + gap + 10, 2 * gap + 320 + 10), cv::Vec3b(255, 255, 255));
    EXPECT_TRUE(MakeContactSheet({}, 6).empty());
}

// ---------------------------------------------------------------- cues on image sets

struct BadLabel {
    const char* name;
    std::string line;
    std::string message;  // expected part of the error
};

class LabelsReject : public testing::TestWithParam<BadLabel> {};

TEST_P(LabelsReject, NamingFileAndLineAndKeepingTheRest) {
    const BadLabel& c = GetParam();
    std::istringstream in("0 0.5 0.5 0.2 0.2\r\n\n" + c.line + "\n2 0.1 0.1 0.05 0.05");
    std::ostringstream err;
    long malformed = 0;
    const std::vector<LabelBox> boxes = ParseLabels(in, "set/labels/a.txt", err, malformed);
    EXPECT_EQ(malformed, 1);
    EXPECT_NE(err.str().find("set/labels/a.txt:3: "), std::string::npos) << err.str();
    EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].line, 1);
    EXPECT_EQ(boxes[1].classId, 2);
    EXPECT_EQ(boxes[1].line, 4);
}

INSTANTIATE_TEST_SUITE_P(Cues, LabelsReject,
                         testing::Values(BadLabel{"TooFewFields", "0 0.5 0.5 0.1", "found 4"},
                                         BadLabel{"Polygon", "0 0.1 0.1 0.2 0.1 0.2 0.2", "found 7"},
                                         BadLabel{"NotANumber", "0 0.5 abc 0.1 0.1", "'abc'"},
                                         BadLabel{"NumberWithJunk", "0 0.5 0.5x 0.1 0.1", "'0.5x'"},
                                         BadLabel{"FractionalClass", "1.5 0.5 0.5 0.1 0.1", "class '1.5'"},
                                         BadLabel{"NegativeClass", "-1 0.5 0.5 0.1 0.1", "class '-1'"},
                                         BadLabel{"CentreOutside", "0 1.2 0.5 0.1 0.1", "centre"},
                                         BadLabel{"ZeroWidth", "0 0.5 0.5 0 0.1", "positive"}),
                         [](const testing::TestParamInfo<BadLabel>& test) {
                             return std::string(test.param.name);
                         });

TEST(Cues, BoxesMapToPixelsAndClip) {
    LabelBox box;
    box.cx = 0.5;
    box.cy = 0.1;
    box.w = 0.5;
    box.h = 0.5;
    // In height the box runs from 0.1 - 0.25 = -0.15 to 0.35. The top is cut at 0 and the bottom
    // is 0.35 * 216 = 75.6, rounded to 76. In width it runs from 0.25 to 0.75 of 384, which gives
    // 96 and a width of 192.
    EXPECT_EQ(ToPixels(box, {384, 216}), cv::Rect(96, 0, 192, 76));  // the top half falls off
    box.cx = 0.95;
    // The box now runs from 0.7 to 1.2 of the width. Its left edge is at 140, and the right one is
    // cut from 240 to 200, which leaves 60 columns.
    EXPECT_EQ(ToPixels(box, {200, 100}), cv::Rect(140, 0, 60, 35));  // and the right side
}

TEST(Cues, FiguresCountOnlyMeasuredValuesAndTheThresholdPasses) {
    // emission, concentration; a negative value is a cue that could not judge the box.
    const std::vector<std::pair<double, double>> values = {{-1.0, 0.9}, {0.5, 0.6},   {0.7, 1.0},  {1.0, 1.0},
                                                           {2.0, 0.3},  {0.65, 0.65}, {0.64, -1.0}};
    // Sized before any address is taken. Growing the vector in the loop could move its elements
    // and leave the pointers dangling.
    std::vector<BoxCues> boxes(values.size());
    std::vector<const BoxCues*> pointers;
    for (size_t i = 0; i < values.size(); ++i) {
        boxes[i].emission = values[i].first;
        boxes[i].concentration = values[i].second;
        pointers.push_back(&boxes[i]);
    }
    const CuesSummary s = Summarise(pointers, 0.65, 0.65);
    EXPECT_EQ(s.boxes, 7);
    EXPECT_EQ(s.emission.measured, 6);
    EXPECT_EQ(s.emission.unmeasured, 1);
    EXPECT_EQ(s.emission.below, 2);  // 0.5 and 0.64; 0.65 itself passes, as in the verifier
    EXPECT_EQ(s.concentration.measured, 6);
    EXPECT_EQ(s.concentration.below, 2);  // 0.6 and 0.3
    // The six measured values in order are 0.3, 0.6, 0.65, 0.9, 1.0 and 1.0. The median lies
    // halfway between 0.65 and 0.9, at 0.775; counting the -1 would pull it down to 0.65.
    EXPECT_DOUBLE_EQ(s.concentration.p50, 0.775);
    // The first and the last box lack one value each, so five are left. The box with emission 0.64
    // is below its threshold but not among these five, which is why it adds to emission.below and
    // not to belowEither.
    EXPECT_EQ(s.bothMeasured, 5);
    EXPECT_EQ(s.belowEither, 2);  // (0.5, 0.6) and (2.0, 0.3)
    EXPECT_EQ(s.belowBoth, 1);

    // The values are given unsorted on purpose of the check: sorted they are 1, 2, 3, 4, and the
    // middle position 1.5 falls between 2 and 3, so 2.5 is interpolated.
    EXPECT_DOUBLE_EQ(Percentile({4.0, 1.0, 3.0, 2.0}, 50.0), 2.5);
    EXPECT_DOUBLE_EQ(Percentile({4.0, 1.0, 3.0, 2.0}, 0.0), 1.0);
    EXPECT_DOUBLE_EQ(Percentile({4.0, 1.0, 3.0, 2.0}, 100.0), 4.0);
    // NaN marks a figure without any values, where a 0 would look like a very low measurement.
    EXPECT_TRUE(std::isnan(Percentile({}, 5.0)));
    EXPECT_TRUE(std::isnan(Summarise({}, 0.65, 0.65).emission.p1));
}

// A tiny YOLO set, 768x432 images drawn here: a bright flame on a grey wall, a dim
// orange patch on a white wall, a grid of small lights at night; an image that does
// not decode, one without labels, and a label line that is not a box.
class CuesSet : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("firesmoke_cues_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        set_ = dir_ / "set";
        fs::create_directories(set_ / "images");
        fs::create_directories(set_ / "labels");

        cv::Mat fire(kSize, CV_8UC3, cv::Scalar(110, 110, 110));
        cv::ellipse(fire, {384, 216}, {35, 50}, 0, 0, 360, cv::Scalar(60, 190, 255), cv::FILLED);
        cv::ellipse(fire, {384, 226}, {18, 26}, 0, 0, 360, cv::Scalar(140, 240, 255), cv::FILLED);
        Write("fire", fire,
              Box(0, {348, 166, 70, 100}) + "2 0.2 0.2 0.1 0.1\n0 0.5 0.5 0.1\n" + Box(0, {700, 400, 2, 2}));

        cv::Mat cloth(kSize, CV_8UC3, cv::Scalar(235, 235, 235));
        cv::rectangle(cloth, cv::Rect(300, 140, 160, 160), cv::Scalar(40, 110, 190), cv::FILLED);
        Write("cloth", cloth, Box(0, {300, 140, 160, 160}));

        cv::Mat lights(kSize, CV_8UC3, cv::Scalar(25, 25, 25));
        for (int row = 0; row < 6; ++row) {
            for (int col = 0; col < 8; ++col) {
                // The 48 squares of 8 pixels stand 24 pixels apart, so dark wall separates them.
                // The labelled box starts 8 pixels before the first light and spans 8 * 24 = 192
                // by 6 * 24 = 144 pixels.
                cv::rectangle(lights, cv::Rect(200 + 24 * col, 120 + 24 * row, 8, 8),
                              cv::Scalar(80, 200, 255), cv::FILLED);
            }
        }
        Write("lights", lights, Box(0, {192, 112, 192, 144}));

        std::ofstream(set_ / "images" / "broken.bmp") << "not a bmp";
        // The broken image gets a valid label, so that its box gives a reason to decode it and the
        // failure is counted. Without a label it would fall under the missing ones.
        std::ofstream(set_ / "labels" / "broken.txt") << "0 0.5 0.5 0.2 0.2\n";
        ASSERT_TRUE(cv::imwrite((set_ / "images" / "nolabel.bmp").string(), cloth));
        std::ofstream(set_ / "images" / "notes.txt") << "not an image";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A label line for @p box in the pixels of a 768x432 image.
    static std::string Box(int classId, cv::Rect box) {
        // Turns corner and size in pixels into centre and size as fractions of the image. The
        // flame's box at x = 348 with width 70 has its centre at 383, written as 383 / 768. The
        // stream's six digits keep the error far below a pixel.
        std::ostringstream line;
        line << classId << ' ' << (box.x + box.width / 2.0) / kSize.width << ' '
             << (box.y + box.height / 2.0) / kSize.height << ' '
             << box.width / static_cast<double>(kSize.width) << ' '
             << box.height / static_cast<double>(kSize.height) << '\n';
        return line.str();
    }

    void Write(const std::string& name, const cv::Mat& image, const std::string& labels) {
        // BMP is stored without loss, so the measured colours are exactly the ones drawn. The
        // function returns void because ASSERT_TRUE leaves the function it stands in with a plain
        // return.
        ASSERT_TRUE(cv::imwrite((set_ / "images" / (name + ".bmp")).string(), image));
        std::ofstream(set_ / "labels" / (name + ".txt")) << labels;
    }

    // Returns the first box of the file, as a reference into the set, so the set must outlive it.
    // A missing file throws, which GoogleTest reports as a failure of the test.
    static const BoxCues& Find(const SetCues& set, const std::string& file) {
        for (const BoxCues& box : set.boxes) {
            if (box.file == file) {
                return box;
            }
        }
        throw std::runtime_error("no box of " + file);
    }

    static inline const cv::Size kSize{768, 432};
    fs::path dir_;
    fs::path set_;
};

TEST_F(CuesSet, FlameLightAndBodiesComeOutInOrderAtTheWorkingSize) {
    std::ostringstream err;
    long calls = 0;
    const SetCues set =
        MeasureSet(set_.string(), 384, firesmoke::ColourConfig{}, 0, err, [&](long) { ++calls; });
    EXPECT_TRUE(set.read);
    // The five are fire, cloth, lights, broken and nolabel. The progress callback is expected once
    // for each, including the two that give no boxes.
    EXPECT_EQ(set.images, 5);  // notes.txt is no image
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(set.missingLabels, 1);
    EXPECT_EQ(set.unreadable, 1);
    EXPECT_EQ(set.malformedLines, 1);
    EXPECT_EQ(set.skippedBoxes, 1);  // 2 px wide in the image, 1 px in the working frame
    ASSERT_EQ(set.boxes.size(), 3u) << err.str();
    EXPECT_NE(err.str().find((set_ / "labels" / "fire.txt").string() + ":3: "), std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("broken.bmp"), std::string::npos) << err.str();

    const BoxCues& fire = Find(set, "fire.bmp");
    const BoxCues& cloth = Find(set, "cloth.bmp");
    const BoxCues& lights = Find(set, "lights.bmp");
    // The images are 768 wide and the working width is 384, so the scale is one half: the label at
    // 348, 166 with 70 by 100 pixels becomes 174, 83 with 35 by 50.
    EXPECT_EQ(fire.work, cv::Size(384, 216));
    EXPECT_EQ(fire.box, cv::Rect(174, 83, 35, 50));  // half the image's pixels
    EXPECT_EQ(fire.line, 1);

    // A flame outshines its wall; a lit patch is darker than the white wall around it.
    EXPECT_GT(fire.emission, 1.0);
    EXPECT_GT(lights.emission, 1.0);
    EXPECT_GE(cloth.emission, 0.0);
    EXPECT_LT(cloth.emission, 0.65);
    // One body of flame or one patch holds all its colour; 48 separate lights do not.
    EXPECT_GT(fire.concentration, 0.95);
    EXPECT_GT(cloth.concentration, 0.95);
    EXPECT_GT(lights.concentration, 0.0);
    // The lights are equal in size, so one of them has 1/48, about 0.02, of the coloured area. The
    // limit of 0.2 is well above that and far below the 0.95 asked of a single body.
    EXPECT_LT(lights.concentration, 0.2);
}

TEST_F(CuesSet, TheFireIdPicksTheClass) {
    std::ostringstream err;
    const SetCues set = MeasureSet((set_ / "images").string(), 384, firesmoke::ColourConfig{}, 2, err);
    EXPECT_TRUE(set.read) << err.str();
    ASSERT_EQ(set.boxes.size(), 1u);
    EXPECT_EQ(set.boxes[0].file, "fire.bmp");
    EXPECT_EQ(set.boxes[0].line, 2);
    // The 2x2 box that is too small belongs to class 0, so with this class id it is not looked at
    // and does not count as skipped.
    EXPECT_EQ(set.skippedBoxes, 0);
    EXPECT_EQ(set.unreadable, 0);  // broken.bmp has no box of class 2: it is not read
}

TEST_F(CuesSet, RunTakesTheModelsWidthAndThresholdsAndGoesOnPastAMissingSet) {
    const fs::path modelDir = dir_ / "model";
    fs::create_directories(modelDir);
    // The temporary stream closes at the end of the statement, so the model file is complete
    // before RunCues reads it. The width of 192 and the thresholds 0.8 and 0.5 differ from the
    // values used in the tests above, which shows that they are taken from this file.
    std::ofstream(modelDir / "model.yml")
        << "%YAML:1.0\n---\nformat_version: 2\nclasses: [ fire, background, smoke ]\nscorer: colour\n"
           "work_width: 192\nverifier:\n   fire_min_emission: 0.8\n   fire_min_concentration: 0.5\n";
    CuesOptions options;
    options.modelDir = modelDir.string();
    // The missing set comes first, so the results of the second one prove that the run went on
    // after the error.
    options.imageSets = {(dir_ / "missing").string(), set_.string()};
    options.jsonPath = (dir_ / "cues.json").string();
    std::ostringstream out;
    std::ostringstream err;
    // The exit code reports the missing set although the other was measured and the report
    // written. A script can therefore notice the failure without losing the figures.
    EXPECT_EQ(RunCues(options, out, err), 1);  // the missing set
    EXPECT_NE(err.str().find((dir_ / "missing").string() + "' not found"), std::string::npos) << err.str();
    EXPECT_NE(out.str().find("all 2 sets"), std::string::npos) << out.str();

    std::ifstream in(options.jsonPath);
    const nlohmann::json report = nlohmann::json::parse(in);
    EXPECT_EQ(report["work_width"], 192);
    ASSERT_EQ(report["sets"].size(), 2u);
    // A set that could not be read keeps its place in the report, marked as not read, so the
    // entries still match the order on the command line.
    EXPECT_FALSE(report["sets"][0]["read"].get<bool>());
    const nlohmann::json& boxes = report["sets"][1]["boxes"];
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0]["file"], "cloth.bmp");
    EXPECT_EQ(boxes[0]["work"], nlohmann::json::array({192, 108}));
    // At a width of 192 the scale is one quarter: 300, 140 and 160 become 75, 35 and 40. The boxes
    // are in order of file name, which puts cloth.bmp first.
    EXPECT_EQ(boxes[0]["box"], nlohmann::json::array({75, 35, 40, 40}));
    const nlohmann::json& all = report["all"]["summary"];
    EXPECT_EQ(all["emission"]["threshold"], 0.8);
    EXPECT_EQ(all["emission"]["below"], 1);       // the patch
    EXPECT_EQ(all["concentration"]["below"], 1);  // the lights
    // The patch fails on emission and the lights on concentration. They are different boxes, so
    // two fail at least one threshold and none fails both.
    EXPECT_EQ(all["below_either"], 2);
    EXPECT_EQ(all["below_both"], 0);
    EXPECT_EQ(report["all"]["unreadable"], 1);
}

}  // namespace
