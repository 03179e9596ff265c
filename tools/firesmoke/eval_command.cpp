/*
 * Plays the clips of a manifest through the detector and reports which raised an alarm, when, and
 * at what cost. RunEval reads the manifest, checks the output paths and loads the model, then
 * passes each entry through one shared ClipEvaluator, once per naming. Evaluate decodes a clip,
 * thins it to the frame-rate cap, applies the requested disturbances and feeds what remains with
 * times taken from the clip. Further namings repeat the run under other camera names. The first
 * naming supplies the main summary, the report's results and the contact sheet; the others add the
 * comparison between namings.
 */
#include "eval_command.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <set>

#include "camera_shake.h"
#include "cli_error.h"
#include "drawing.h"
#include "eval_report.h"
#include "frame_rate_cap.h"
#include "jpeg_camera.h"
#include "light_pulse.h"
#include "manifest.h"
#include "model_loader.h"
#include "output_paths.h"
#include "progress.h"
#include "sensor_noise.h"
#include "utf8_path.h"

namespace firesmoke::cli {

namespace {

constexpr double kFallbackFps = 25.0;

double ClipFps(cv::VideoCapture& capture) {
    const double fps = capture.get(cv::CAP_PROP_FPS);
    // A missing, non-finite or implausible rate would spoil the frame times derived from it, so 0,
    // NaN or 1000 and above all become 25.
    return std::isfinite(fps) && fps > 0.0 && fps < 1000.0 ? fps : kFallbackFps;
}

long FrameCount(cv::VideoCapture& capture) {
    const double count = capture.get(cv::CAP_PROP_FRAME_COUNT);
    // Zero stands for "unknown"; callers must not take it for an empty clip.
    return std::isfinite(count) && count > 0.0 ? static_cast<long>(count) : 0;
}

// Frame @p index of a clip, read from the start; empty when the clip is shorter.
cv::Mat ReadFrameAt(const std::string& path, long index) {
    cv::VideoCapture capture(path);
    cv::Mat frame;
    // Steps through the frames instead of seeking, so the index counts decoded frames just as the
    // loop in Evaluate does.
    for (long i = 0; i <= index; ++i) {
        if (!capture.read(frame)) {
            return {};
        }
    }
    return frame;
}

// Evaluates clips one after another against the same loaded model. It keeps the camera names
// already used and the overall progress between calls, so one instance has to serve all clips and
// all namings of a run.
class ClipEvaluator {
public:
    ClipEvaluator(LoadedModel& model, const EvalOptions& options, bool wantTiles, std::ostream& err,
                  long totalFrames)
        : model_(model),
          wantTiles_(wantTiles),
          explain_(options.explain),
          maxFps_(options.maxFps),
          noise_(options.noise),
          shake_(options.shake),
          lightPulse_(options.lightPulse),
          jpegQuality_(options.jpegQuality),
          err_(err),
          progress_(err, StderrIsTerminal()),
          totalFrames_(totalFrames) {}

    // Returns a result for a skipped clip too, with its reason set, so results stay aligned with
    // the manifest. The number and count are used only for the progress text. A null tile means
    // that no picture is made for this call.
    ClipResult Evaluate(const ManifestEntry& entry, const std::string& suffix, size_t number, size_t count,
                        cv::Mat* tile) {
        ClipResult result;
        result.path = entry.path;
        result.label = entry.label;
        result.positive = entry.positive;

        const std::string file = Utf8(entry.resolved);
        cv::VideoCapture capture(file);
        if (!capture.isOpened()) {
            return Skip(result, "cannot open", tile);
        }
        const double fps = ClipFps(capture);
        const long expected = FrameCount(capture);
        // The index of the frame to show if no alarm comes, such as 125 for 250 frames. It is -1
        // when the count is unknown, which turns off the choice inside the loop and leaves it to
        // the fallback after it.
        const long middle = expected > 0 ? expected / 2 : -1;

        // The camera is named by the path as the manifest writes it, so that the
        // figures do not depend on where the footage lies. A clip listed twice gets a
        // fresh camera, so its second run starts cold. Another naming appends its suffix.
        std::string camera = entry.path + suffix;
        if (!cameras_.insert(camera).second) {
            camera += "#line" + std::to_string(entry.line);
            cameras_.insert(camera);
        }

        const std::string prefix = "clip " + std::to_string(number) + "/" + std::to_string(count) + " " +
                                   Utf8(entry.resolved.filename()) + " frame ";
        cv::Mat frame;
        cv::Mat shown;
        std::vector<CustomDetection> shownDetections;
        TrackExplainer explainer;
        VEKFrameReport report;
        long read = 0;  // frames of the clip read so far; result.frames counts those fed
        // The counter advances in the loop header, so frames dropped by the cap are counted too.
        // It thus remains the position in the clip from which times, alarm frames and the middle
        // are taken.
        for (; capture.read(frame) && !frame.empty(); ++read) {
            ++framesDone_;
            progress_.Update(
                prefix + std::to_string(read + 1) + "/" + std::to_string(expected) + ", all frames",
                framesDone_, totalFrames_);
            // Dropped frames are still decoded and shown in the progress, but are neither altered
            // nor judged. At 25 frames/s, frame 50 keeps its time of 2 s however many before it
            // were dropped.
            if (!KeptAtFrameRate(read, fps, maxFps_)) {
                continue;
            }
            // The frame's time in the clip, so that the detector weighs its evidence in
            // the clip's seconds however fast the clip is decoded.
            const double seconds = static_cast<double>(read) / fps;
            // The light pulses and the camera moves; then its sensor adds noise to what it
            // sees, and its encoder compresses the picture.
            PulseLight(frame, lightPulse_, seconds);
            ShakeCamera(frame, shake_, static_cast<std::uint64_t>(read));
            AddSensorNoise(frame, noise_, static_cast<std::uint64_t>(read));
            CompressAsJpeg(frame, jpegQuality_);
            // Started after the disturbances, so their cost stays out of the figure. With
            // explanations on, the time spent adding the report to the explainer is included.
            const auto start = std::chrono::steady_clock::now();
            std::vector<CustomDetection> detections =
                model_.Detector().RunInferenceAt(frame, camera, seconds, explain_ ? &report : nullptr);
            if (explain_) {
                explainer.Add(report);
            }
            result.inferenceMs +=
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            ++result.frames;
            // Only the first frame with detections sets the alarm and its picture, replacing a
            // middle frame stored earlier. Later frames are still fed, so the frame count, timing
            // and explanation cover the whole clip.
            if (!detections.empty() && !result.alarm) {
                result.alarm = true;
                result.firstAlarmFrame = read;
                result.firstAlarmS = seconds;
                if (wantTiles_) {
                    // A deep copy is needed because assigning a Mat shares its pixels, and the
                    // next read may reuse that buffer.
                    shown = frame.clone();
                    shownDetections = std::move(detections);
                }
            } else if (wantTiles_ && !result.alarm && middle >= 0 && read >= middle && shown.empty()) {
                // The middle frame, or the first one fed after it.
                shown = frame.clone();
            }
        }
        // Covers files that open but yield no picture. Leaving here also keeps a clip that was
        // never judged from being reported as one without an alarm.
        if (result.frames == 0) {
            return Skip(result, "no frame could be decoded", tile);
        }
        if (explain_) {
            result.explanation = explainer.Result();
        }
        if (tile != nullptr) {
            // By now the counter holds the number of frames actually decoded, so a clip that gave
            // 100 shows frame 50 whatever its container claimed.
            if (!result.alarm && shown.empty()) {
                // The container's frame count was missing or wrong, or no frame was fed
                // after the middle: read the real middle.
                shown = ReadFrameAt(file, read / 2);
            }
            if (!result.alarm) {
                shownDetections.clear();
            }
            *tile = MakeTile(shown, shownDetections, model_.ClassNames(), result.path,
                             result.label + ": " + OutcomeText(result),
                             OutcomeIsCorrect(result) ? Verdict::kCorrect : Verdict::kWrong);
        }
        return result;
    }

    // To be called in pairs around output written by the caller, so that result lines do not run
    // into the progress display.
    void ClearProgress() { progress_.Clear(); }
    void RedrawProgress() { progress_.Redraw(); }

private:
    // The reason is stored before the tile is made, because the outcome text is built from the
    // result. The empty image gives a grey picture, so a skipped clip keeps its place on the
    // sheet.
    ClipResult Skip(ClipResult& result, const std::string& reason, cv::Mat* tile) {
        result.skipReason = reason;
        progress_.Clear();
        err_ << "warning: skipping " << result.path << ": " << reason << '\n';
        if (tile != nullptr) {
            *tile = MakeTile({}, {}, model_.ClassNames(), result.path,
                             result.label + ": " + OutcomeText(result), Verdict::kNeutral);
        }
        return result;
    }

    LoadedModel& model_;
    bool wantTiles_;
    bool explain_;
    double maxFps_;
    double noise_;
    double shake_;
    double lightPulse_;
    int jpegQuality_;
    std::ostream& err_;
    Progress progress_;
    long totalFrames_;
    // Runs on across clips and namings, to match a total that covers them all.
    long framesDone_ = 0;
    // Names given to the detector so far. Reusing one would let a clip continue from the state
    // left by another.
    std::set<std::string> cameras_;
};

// Opens each clip just to read its stated length. Clips that cannot be opened or do not state a
// length add nothing, so the sum serves as a progress estimate and not as an exact count.
long CountFrames(const std::vector<ManifestEntry>& entries) {
    long total = 0;
    for (const ManifestEntry& entry : entries) {
        cv::VideoCapture capture(Utf8(entry.resolved));
        if (capture.isOpened()) {
            total += FrameCount(capture);
        }
    }
    return total;
}

}  // namespace

int RunEval(const EvalOptions& options, std::ostream& out, std::ostream& err) {
    std::vector<std::vector<ClipResult>> runs;  // per naming, in the manifest's order
    std::vector<std::string> suffixes;          // per naming, appended to the camera names
    std::vector<cv::Mat> tiles;
    try {
        // The manifest and the output paths are dealt with before the model is loaded, so a
        // mistake in them shows up ahead of a long run.
        const std::vector<ManifestEntry> entries = LoadManifest(PathFromUtf8(options.manifest));
        if (!options.jsonPath.empty()) {
            CheckOutputFile(options.jsonPath, "--json");
        }
        if (!options.sheetPath.empty()) {
            CheckOutputImage(options.sheetPath, "--sheet");
        }
        LoadedModel model(options.modelDir, 0.5f);
        const bool wantTiles = !options.sheetPath.empty();
        // At least one naming is run even when 0 or less is asked for, which guarantees that
        // runs.front() exists below.
        const int namings = std::clamp(options.namings, 1, kMaxNamings);
        // Each naming decodes the clips again, so 3 namings of 1000 frames make a progress total
        // of 3000.
        ClipEvaluator evaluator(model, options, wantTiles, err, namings * CountFrames(entries));
        size_t pathWidth = 0;
        for (const ManifestEntry& entry : entries) {
            pathWidth = std::max(pathWidth, entry.path.size());
        }
        if (options.maxFps > 0.0) {
            out << "each clip fed at most " << options.maxFps
                << " frames/s: faster clips lose frames between those fed, which keep their times"
                << std::endl;
        }
        if (options.noise > 0.0) {
            out << "each frame fed with sensor noise of " << options.noise
                << " grey levels added (Gaussian, per pixel and channel, the same in every run)" << std::endl;
        }
        if (options.shake > 0.0) {
            out << "each frame fed moved by a random offset of up to " << options.shake
                << "% of its width (camera shake, drawn afresh for every frame, the same in every run)"
                << std::endl;
        }
        if (options.lightPulse > 0.0) {
            out << "each frame fed brightened and dimmed by up to " << options.lightPulse << "% at "
                << kLightPulseHz
                << " Hz (lamps that beat with the camera's frame rate, the same in every run)" << std::endl;
        }
        if (options.jpegQuality > 0) {
            out << "each frame fed compressed on its own as a JPEG of quality " << options.jpegQuality
                << " (an MJPEG camera), after any other change to it" << std::endl;
        }
        for (int k = 0; k < namings; ++k) {
            // Three namings give the suffixes "", "#naming2" and "#naming3"; the first leaves the
            // manifest's names as they are.
            suffixes.push_back(k == 0 ? "" : "#naming" + std::to_string(k + 1));
            if (namings > 1) {
                out << "naming " << k + 1 << " of " << namings << ": cameras named PATH" << suffixes.back()
                    << std::endl;
            }
            // The reference stays valid through this pass, because runs does not grow again until
            // the next naming begins.
            std::vector<ClipResult>& results = runs.emplace_back();
            for (size_t i = 0; i < entries.size(); ++i) {
                // The contact sheet shows the manifest's own names.
                cv::Mat tile;
                // Pictures are made in the first naming only, giving the sheet one tile per
                // manifest entry, in order.
                const bool tileNow = wantTiles && k == 0;
                results.push_back(evaluator.Evaluate(entries[i], suffixes.back(), i + 1, entries.size(),
                                                     tileNow ? &tile : nullptr));
                evaluator.ClearProgress();
                out << ClipLine(results.back(), pathWidth) << std::endl;
                if (results.back().explanation) {
                    out << "  explain: " << results.back().explanation->Text() << std::endl;
                }
                evaluator.RedrawProgress();
                if (tileNow) {
                    tiles.push_back(tile);
                }
            }
            if (namings > 1) {
                evaluator.ClearProgress();
                out << "naming " << k + 1 << ": " << SummaryLine(Summarise(results)) << std::endl;
            }
        }
        evaluator.ClearProgress();
    } catch (const CliError& e) {
        err << "error: " << e.what() << '\n';
        return 1;
    }

    // The main figures come from the manifest's own camera names, so asking for more namings does
    // not change what they are based on.
    const std::vector<ClipResult>& results = runs.front();
    const EvalSummary summary = Summarise(results);
    int status = 0;
    if (!options.jsonPath.empty()) {
        nlohmann::ordered_json report = ReportJson(summary, results);
        // Optional settings appear in the report only when they were in use, so a missing key
        // means that the setting was off.
        if (runs.size() > 1) {
            report["namings"] = NamingsJson(runs, suffixes);
        }
        if (options.maxFps > 0.0) {
            report["max_fps"] = options.maxFps;
        }
        if (options.noise > 0.0) {
            report["noise"] = options.noise;
        }
        if (options.shake > 0.0) {
            report["shake"] = options.shake;
        }
        if (options.lightPulse > 0.0) {
            report["light_pulse"] = options.lightPulse;
        }
        if (options.jpegQuality > 0) {
            report["jpeg_quality"] = options.jpegQuality;
        }
        // A failed write sets the status but does not end the function, so the sheet and the
        // printed summaries still follow.
        if (!WriteJsonReport(options.jsonPath, report, err)) {
            status = 1;
        }
    }
    if (!options.sheetPath.empty()) {
        bool written = false;
        try {
            // OpenCV can fail here by returning false or by throwing, as it does for an extension
            // without an encoder. Both end in the same error message.
            written = cv::imwrite(options.sheetPath, MakeContactSheet(tiles, 6));
        } catch (const cv::Exception&) {
            written = false;
        }
        if (written) {
            err << "contact sheet: " << options.sheetPath << '\n';
        } else {
            err << "error: cannot write the contact sheet '" << options.sheetPath << "'\n";
            status = 1;
        }
    }
    if (options.explain) {
        out << ExplainSummary(results);
    }
    if (runs.size() > 1) {
        out << NamingSpread(runs);
    }
    out << SummaryLine(summary) << std::endl;
    // The status reflects whether the requested files were written. Clips that were judged wrongly
    // or skipped do not change it, so a caller has to read those from the results.
    return status;
}

}  // namespace firesmoke::cli
