/*
 * Feeds one input through the detector frame by frame, printing a JSON line for each frame with
 * detections and a summary at the end. RunDetect opens the source first, because the annotated
 * output needs its kind and frame rate, and then loads the model. Each pass of the loop fetches a
 * frame, times the inference, prints, draws and updates the progress display. RequestDetectStop
 * shares only an atomic flag with the loop, so a stop lets the current frame finish and still
 * closes the output and prints the summary.
 */
#include "detect_command.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "annotated_output.h"
#include "cli_error.h"
#include "drawing.h"
#include "input_source.h"
#include "model_loader.h"
#include "progress.h"

namespace firesmoke::cli {

namespace {

// Read once per pass, before the next frame is fetched. RunDetect clears it on entry so that a
// stop from an earlier run does not end the next one.
std::atomic<bool> g_stopRequested{false};

// Rounded to @p decimals places, so the JSON shows 0.6506 rather than 0.65060001611709595.
double Rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    // With 4 decimals, 0.65060001 is scaled to 6506.0001, rounded to 6506 and divided back to
    // 0.6506.
    return std::round(value * scale) / scale;
}

nlohmann::ordered_json FrameJson(const Frame& frame, const std::vector<CustomDetection>& detections,
                                 const std::vector<std::string>& classNames) {
    nlohmann::ordered_json line;
    line["frame"] = frame.index;
    // The key stays in the line as null when the frame has no time, whereas "file" below is left
    // out altogether when there is no name.
    line["time_s"] =
        frame.timeS ? nlohmann::ordered_json(Rounded(*frame.timeS, 3)) : nlohmann::ordered_json(nullptr);
    if (!frame.name.empty()) {
        line["file"] = frame.name;
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const CustomDetection& d : detections) {
        list.push_back({{"class", ClassName(d.classId, classNames)},
                        {"class_id", d.classId},
                        {"confidence", Rounded(static_cast<double>(d.confidence), 4)},
                        {"box", {d.box.x, d.box.y, d.box.width, d.box.height}}});
    }
    line["detections"] = std::move(list);
    return line;
}

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

}  // namespace

void RequestDetectStop() {
    g_stopRequested = true;
}

int RunDetect(const DetectOptions& options, std::ostream& out, std::ostream& err) {
    g_stopRequested = false;
    try {
        const InputSpec inputSpec = ClassifyInput(options.input);
        std::unique_ptr<FrameSource> source = OpenSource(inputSpec, err);
        std::unique_ptr<AnnotatedOutput> output;
        if (!options.outPath.empty()) {
            output = CreateAnnotatedOutput(options.outPath, inputSpec.kind, source->Fps());
        }
        LoadedModel model(options.modelDir, options.threshold);

        // Decides whether frames share the detector's state under one camera name. A folder of
        // unrelated images must not, or one picture's evidence would count towards the next.
        const bool perCamera = inputSpec.kind == InputKind::kVideoFile || IsLive(inputSpec.kind) ||
                               (inputSpec.kind == InputKind::kImageFolder && options.sequence);
        const std::string camera = options.camera.empty() ? options.input : options.camera;
        const bool showProgress = !IsLive(inputSpec.kind) && inputSpec.kind != InputKind::kImageFile;
        Progress progress(err, StderrIsTerminal());

        long frames = 0;
        long framesWithDetections = 0;
        std::optional<Frame> firstDetection;
        double inferenceMs = 0.0;
        Frame frame;
        while (!g_stopRequested && source->Next(frame)) {
            // Started after the frame has been fetched, so decoding or waiting for a live source
            // does not count as inference time.
            const auto start = std::chrono::steady_clock::now();
            // The detector weighs a camera's evidence by the seconds between frames: a
            // video's own times, live input's arrival times, and 25 frames/s for a
            // folder of images taken as a sequence.
            constexpr double kSequenceFps = 25.0;
            // Frame 50 of an image sequence has no time of its own and is taken to lie at 50 / 25
            // = 2 s.
            const double seconds =
                frame.timeS ? *frame.timeS : static_cast<double>(frame.index) / kSequenceFps;
            const std::vector<CustomDetection> detections =
                perCamera ? model.Detector().RunInferenceAt(frame.image, camera, seconds)
                          : model.Detector().RunInference(frame.image);
            inferenceMs +=
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            ++frames;
            if (!detections.empty()) {
                ++framesWithDetections;
                if (!firstDetection) {
                    // The image is left empty on purpose: the summary needs just the index, time
                    // and name, and the pixels would otherwise be held until the end of the run.
                    firstDetection = Frame{cv::Mat(), frame.index, frame.timeS, frame.name};
                }
                // The progress display is removed before the JSON line and put back after it, so
                // the two do not mix on a terminal. std::endl flushes, which lets a reader of a
                // live run see each detection as it comes.
                progress.Clear();
                out << FrameJson(frame, detections, model.ClassNames()).dump() << std::endl;
                progress.Redraw();
            }
            if (output) {
                // Drawn on a copy, so the output receives both the untouched frame and the marked
                // one.
                cv::Mat annotated = frame.image.clone();
                DrawDetections(annotated, detections, model.ClassNames());
                output->Write(frame, annotated);
            }
            if (showProgress) {
                progress.Update("frame", frames, source->TotalFrames());
            }
        }
        if (output) {
            // Closed inside the try block, so a CliError raised while finishing the output still
            // makes the run return 1.
            output->Close();
        }
        progress.Clear();

        std::string summary = "frames " + std::to_string(frames) + ", with detections " +
                              std::to_string(framesWithDetections) + ", first detection ";
        if (!firstDetection) {
            summary += "none";
        } else if (firstDetection->timeS) {
            summary += "at " + Fixed(*firstDetection->timeS, 2) + " s (frame " +
                       std::to_string(firstDetection->index) + ")";
        } else {
            summary +=
                "in " + (firstDetection->name.empty() ? "frame " + std::to_string(firstDetection->index)
                                                      : firstDetection->name);
        }
        // With no frames read there is no average to give, and the division is skipped.
        if (frames > 0) {
            summary += ", " + Fixed(inferenceMs / static_cast<double>(frames), 1) + " ms/frame";
        }
        if (g_stopRequested) {
            summary += " (stopped)";
        }
        err << summary << '\n';
        if (output) {
            err << "annotated output: " << options.outPath << '\n';
        }
        return 0;
    } catch (const CliError& e) {
        err << "error: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace firesmoke::cli
