// firesmoke: the fire-and-smoke detector on the command line.
//   firesmoke detect INPUT [--out FILE] [--camera ID] [--model DIR] [--threshold T]
//   firesmoke eval --model DIR --manifest FILE.csv [--json OUT.json] [--sheet OUT.png] [--explain]
//                  [--namings N] [--max-fps F]
//   firesmoke cues --images DIR [--images DIR]... [--model DIR] [--fire-id N] [--json OUT.json]
//   firesmoke watch CONFIG.yaml [--model DIR]   (in builds with FIRESMOKE_WATCH)
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <opencv2/core/utils/logger.hpp>
#include <string>

#include "camera_shake.h"
#include "cues_command.h"
#include "detect_command.h"
#include "eval_command.h"
#include "jpeg_camera.h"
#include "light_pulse.h"
#include "model_loader.h"
#include "sensor_noise.h"

#ifndef FIRESMOKE_VERSION
#error "FIRESMOKE_VERSION must be defined by the build"
#endif
#ifndef FIRESMOKE_WATCH
#error "FIRESMOKE_WATCH must be defined by the build (1 or 0)"
#endif
#if FIRESMOKE_WATCH
#include "watch_command.h"
#endif

namespace {

// Runs as a signal handler, so it may only do what is allowed there: put the default action back
// and pass on the request. Whatever RequestDetectStop grows to do must stay within that limit,
// with no locks, allocation or stream output.
void OnInterrupt(int) {
    // A second Ctrl+C ends the program at once.
    std::signal(SIGINT, SIG_DFL);
    firesmoke::cli::RequestDetectStop();
}

#if FIRESMOKE_WATCH
// Serves both SIGINT and SIGTERM, and the argument tells which one arrived. Only that signal gets
// its default action back; the other keeps this handler until it arrives itself.
void OnWatchStop(int signal) {
    // A second SIGINT or SIGTERM ends the program at once.
    std::signal(signal, SIG_DFL);
    firesmoke::cli::RequestWatchStop();
}
#endif

// Builds the command line, parses it and runs the chosen command. Anything it throws,
// building the command line included, main reports.
int RunCommandLine(int argc, char** argv) {
    using namespace firesmoke::cli;

    // CLI11 keeps references to the variables that options are bound to and fills them during the
    // parse. The option structs below are therefore locals of this function, declared before the
    // parse and alive until the chosen command returns.
    CLI::App app{"Fire and smoke detection on videos, images, cameras and streams.", "firesmoke"};
    app.set_version_flag("--version", std::string("firesmoke ") + FIRESMOKE_VERSION);
    // Exactly one subcommand has to be given. The dispatch at the end relies on this: it tests for
    // the other commands and takes what is left to be eval.
    app.require_subcommand(1);
    // DefaultModelRule names both candidate folders, so the help of each subcommand can point here
    // instead of repeating the rule.
    app.footer("Default model folder: " + DefaultModelRule() +
               ".\nExit status: 0 on success, 1 when the input, the model or an output failed, "
               "another non-zero value for a bad command line.");

    DetectOptions detect;
    // Set before the options are declared, because capture_default_str further down records the
    // value the variable holds at that moment. Assigned later, the folder would still be used but
    // the help would not show it.
    detect.modelDir = DefaultModelDir();
    CLI::App* detectCommand = app.add_subcommand(
        "detect",
        "Detect fire and smoke in one input; prints one JSON line per frame with detections "
        "(frame, time_s, detections: class, class_id, confidence, box [x,y,w,h]).");
    // A name without leading dashes makes this a positional argument.
    detectCommand
        ->add_option(
            "INPUT", detect.input,
            "a video file, an image, a folder of images, a camera index (all digits) or a stream URL")
        ->required();
    detectCommand->add_option("--out", detect.outPath,
                              "write the input with the detections drawn: a video (.mp4 or .avi) for video, "
                              "camera and stream input, an image (.png) for an image, a folder of PNGs for a "
                              "folder");
    detectCommand->add_option("--camera", detect.camera,
                              "camera id for the detector's state (default: INPUT)");
    detectCommand
        ->add_option("--model", detect.modelDir, "model folder (default: see 'Default model folder' below)")
        ->capture_default_str();
    // The range includes both ends, so 0 and 1 are accepted. A value outside it fails in the
    // parse, before any model is loaded.
    detectCommand->add_option("--threshold", detect.threshold, "lowest reported confidence, 0 to 1")
        ->check(CLI::Range(0.0f, 1.0f))
        ->capture_default_str();
    detectCommand->add_flag("--sequence", detect.sequence,
                            "treat a folder of images as consecutive frames of one camera (default: each "
                            "image is judged on its own, as a single image always is)");

    EvalOptions eval;
    // Each command has its own options struct and so needs its own default; the value given to
    // detect does not carry over.
    eval.modelDir = DefaultModelDir();
    CLI::App* evalCommand = app.add_subcommand(
        "eval",
        "Evaluate the detector on labelled clips: per clip whether and when an alarm was raised; over the "
        "set recall, false-alarm rate, mean delay to the first alarm and ms per frame.");
    evalCommand
        ->add_option("--model", eval.modelDir, "model folder (default: see 'Default model folder' below)")
        ->capture_default_str();
    evalCommand
        ->add_option("--manifest", eval.manifest,
                     "CSV file with a header and at least the columns path,label; paths relative to its "
                     "folder; labels fire, smoke, fire+smoke (positive) or negative")
        ->required();
    evalCommand->add_option("--json", eval.jsonPath, "write the figures per clip and over the set as JSON");
    evalCommand->add_option("--sheet", eval.sheetPath,
                            "write a contact sheet PNG: per clip its first alarm frame with boxes, or its "
                            "middle frame, captioned with label and outcome");
    evalCommand->add_flag(
        "--explain", eval.explain,
        "per clip, which cue of the verifier (votes, moving, flicker, light, bodies, local, "
        "lasting) held back the tracks that the network proposed, and a summary per cue");
    // kMaxNamings supplies both the limit in the help text and the one in the check, so changing
    // the constant keeps the two in step. The lower bound of 1 stands for a plain run under the
    // manifest's own names.
    evalCommand
        ->add_option(
            "--namings", eval.namings,
            "run the clips again under other camera names, N in all (1 to " + std::to_string(kMaxNamings) +
                "): the network runs on "
                "one frame in its interval, offset by a hash of the camera name, so a clip's outcome "
                "can hinge on the name. Prints each naming's clips and summary, the range of the "
                "figures and the clips whose outcome moved; the last line and the JSON's summary and "
                "videos stay those of the manifest's own names")
        ->check(CLI::Range(1, kMaxNamings))
        ->capture_default_str();
    // The accepted values have a gap, which CLI::Range cannot express: 0 switches the cap off, 1
    // to 240 are caps, and something like 0.5 lies between the two and is refused. Hence a
    // validator of its own, whose second argument is the description shown in the help.
    evalCommand
        ->add_option("--max-fps", eval.maxFps,
                     "feed the detector at most F frames a second of each clip (1 to 240; 0, the default, "
                     "feeds every frame), as a camera with that frame rate would: a clip at 30 frames/s "
                     "with 5 loses five frames in six. The frames fed keep their times in the clip")
        ->check(CLI::Validator(
            [](const std::string& text) -> std::string {
                // The detector weighs at most 1 s of a camera's time per frame, so a cap
                // under 1 frame/s would not be what it says.
                const double value = std::strtod(text.c_str(), nullptr);
                // A CLI11 validator returns an empty string to accept a value and an error text to
                // refuse it. The || binds tighter than the ?:, so the whole condition picks
                // between the two: 5 gives the empty string, 300 gives the message.
                return value == 0.0 || (value >= 1.0 && value <= 240.0) ? std::string()
                                                                        : "must be 0 or from 1 to 240";
            },
            "0 or 1 to 240"))
        ->capture_default_str();
    // The limit is cast to int for the help text only, since std::to_string prints a double with
    // six decimals and 50.0 would read 50.000000. The check uses the constant uncast, so a limit
    // with a fraction would be cut in the help but still enforced in full.
    evalCommand
        ->add_option("--noise", eval.noise,
                     "add sensor noise to every frame fed, SIGMA grey levels (Gaussian, per pixel and "
                     "channel, clipped to 0..255; 0 to " +
                         std::to_string(static_cast<int>(firesmoke::kMaxSensorNoise)) +
                         ", 0 the default): how a "
                         "noisier camera, a night scene's gain or a cheap sensor, would deliver the clip")
        ->check(CLI::Range(0.0, firesmoke::kMaxSensorNoise))
        ->capture_default_str();
    evalCommand
        ->add_option("--shake", eval.shake,
                     "move every frame fed by a random offset of up to PERCENT of its width (drawn afresh "
                     "for every frame, to a fraction of a pixel; 0 to " +
                         std::to_string(static_cast<int>(firesmoke::kMaxCameraShake)) +
                         ", 0 the default): how a camera on a mast or a wall that wind or traffic shakes "
                         "would deliver the clip")
        ->check(CLI::Range(0.0, firesmoke::kMaxCameraShake))
        ->capture_default_str();
    // The pulse rate in the text comes from kLightPulseHz and is not an option; the user sets only
    // the strength, from 0 to kMaxLightPulse.
    evalCommand
        ->add_option("--light-pulse", eval.lightPulse,
                     "brighten and dim every frame fed by up to PERCENT of its brightness, " +
                         std::to_string(static_cast<int>(firesmoke::kLightPulseHz)) +
                         " times a second (0 to " +
                         std::to_string(static_cast<int>(firesmoke::kMaxLightPulse)) +
                         ", 0 the default): how a camera under fluorescent or cheap LED lamps that beat "
                         "with its frame rate, or with an exposure that hunts, would deliver the clip")
        ->check(CLI::Range(0.0, firesmoke::kMaxLightPulse))
        ->capture_default_str();
    // As with --max-fps, the accepted values are 0 for off and a separate range, here from
    // kMinJpegQuality to 100, so a quality between 0 and that minimum is refused rather than
    // raised to it.
    evalCommand
        ->add_option("--jpeg-quality", eval.jpegQuality,
                     "compress every frame fed on its own as a JPEG of quality Q and decode it again, "
                     "after any noise, shake or pulse (0, the default, for none, or " +
                         std::to_string(firesmoke::kMinJpegQuality) +
                         " to 100; lower keeps less detail): how an MJPEG camera, or one that sends "
                         "snapshots, at a low quality would deliver the clip")
        ->check(CLI::Validator(
            [](const std::string& text) -> std::string {
                // Decimal digits only: the value that is checked is the value that is used.
                char* end = nullptr;
                // The end pointer shows where the number stopped. For "85" it rests on the closing
                // zero byte; for "85.5" it rests on the point and for "0x50" on the x, so both of
                // those are refused although strtol returned a number for them.
                const long value = std::strtol(text.c_str(), &end, 10);
                // Empty text needs its own test: strtol returns 0 for it with end on the closing
                // zero byte, which would otherwise pass as the valid value 0.
                return !text.empty() && *end == '\0' &&
                               (value == 0 || (value >= firesmoke::kMinJpegQuality && value <= 100))
                           ? std::string()
                           : "must be 0 or a whole number from " +
                                 std::to_string(firesmoke::kMinJpegQuality) + " to 100";
            },
            "0 or " + std::to_string(firesmoke::kMinJpegQuality) + " to 100"))
        ->capture_default_str();

    CuesOptions cues;
    cues.modelDir = DefaultModelDir();
    CLI::App* cuesCommand = app.add_subcommand(
        "cues",
        "Measure the verifier's fire cues (light: EmissionRatio, bodies: FlameConcentration) on the fire "
        "boxes of labelled image sets at the model's working size; per set and over all sets the "
        "1st/5th/50th percentiles and how many boxes fall below the model's thresholds.");
    cuesCommand
        ->add_option("--images", cues.imageSets,
                     "an image set in YOLO layout: a folder with images/ and labels/ (one 'class cx cy w h' "
                     "line per box, normalised), or its images/ folder; repeat for more sets")
        ->required();
    cuesCommand
        ->add_option("--model", cues.modelDir,
                     "model folder: working width, flame colour and thresholds (default: see 'Default model "
                     "folder' below)")
        ->capture_default_str();
    // NonNegativeNumber lets 0 through, which has to be accepted because YOLO labels count their
    // classes from 0.
    cuesCommand->add_option("--fire-id", cues.fireId, "class id of fire in the labels")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    cuesCommand->add_option("--json", cues.jsonPath,
                            "write the figures and every measured box (file, box, emission, concentration) "
                            "as JSON");

#if FIRESMOKE_WATCH
    // No DefaultModelDir() is filled in here, unlike for the other commands. The configuration's
    // 'model' ranks between --model and the default folder, and a value set at this point would
    // look the same as one given by the user.
    WatchOptions watch;
    CLI::App* watchCommand = app.add_subcommand(
        "watch",
        "Watch live cameras and raise alarms: per camera a reader that reconnects, analysis at a set rate, "
        "alarm start and end events as JSON lines on stdout, JPEG snapshots, MQTT and webhook delivery. "
        "Runs until SIGINT (Ctrl+C) or SIGTERM.");
    watchCommand->add_option("CONFIG", watch.configPath, "YAML file: cameras, alarm timing, mqtt, webhook")
        ->required();
    watchCommand->add_option("--model", watch.modelDir,
                             "model folder (default: the configuration's 'model', else see 'Default model "
                             "folder' below)");

#else
    // Named, so that `firesmoke watch ...` says what is missing instead of calling
    // "watch" an unexpected argument.
    CLI::App* watchCommand = app.add_subcommand(
        "watch", "Not in this build: it was built without the watch command (FIRESMOKE_WATCH=OFF).");
    // Keeps whatever follows "watch", such as a configuration path, from being reported as an
    // unexpected argument ahead of the message below.
    watchCommand->allow_extras();
    // The callback runs when the subcommand is met, before its own arguments are processed.
    // ValidationError is one of CLI11's parse errors, so the parse macro below prints it and
    // returns a non-zero status, and the dispatch is not reached.
    watchCommand->preparse_callback([](std::size_t) {
        throw CLI::ValidationError("watch",
                                   "this build of firesmoke has no watch command (built with "
                                   "FIRESMOKE_WATCH=OFF); detect and eval are available");
    });
#endif

    // The macro catches CLI11's parse errors, prints the message and returns the exit status from
    // this function. --help and --version leave the same way with status 0, so the lines below run
    // only for a complete command line. Other exceptions pass through to main.
    CLI11_PARSE(app, argc, argv);

    // OpenCV's own warnings (e.g. every video back-end failing on a bad file) would
    // bury our one-line messages; setting OPENCV_LOG_LEVEL brings them back.
    if (std::getenv("OPENCV_LOG_LEVEL") == nullptr) {
        // Set after the parse and before any command runs, so that it is in force when the first
        // input or model is opened.
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_FATAL);
    }

    // The handler is installed just before the run. Until then, and during eval and cues, Ctrl+C
    // keeps its default action and ends the program.
    if (detectCommand->parsed()) {
        std::signal(SIGINT, OnInterrupt);
        return RunDetect(detect, std::cout, std::cerr);
    }
    if (cuesCommand->parsed()) {
        return RunCues(cues, std::cout, std::cerr);
    }
#if FIRESMOKE_WATCH
    if (watchCommand->parsed()) {
        // SIGINT comes from Ctrl+C in a terminal, SIGTERM from a service manager or kill. Both ask
        // for the same orderly stop, so that a watch running as a service can finish as one in a
        // terminal does.
        std::signal(SIGINT, OnWatchStop);
        std::signal(SIGTERM, OnWatchStop);
        return RunWatch(watch, std::cout, std::cerr);
    }
#endif
    // Reached for eval alone: one subcommand is required and the others have returned above, or,
    // for watch in a build without it, thrown during the parse. A new subcommand needs its own
    // branch before this line, or it would run eval with that command's options unset.
    return RunEval(eval, std::cout, std::cerr);
}

}  // namespace

// The last stop for exceptions. One that escaped main would end in std::terminate, with no message
// of ours and an abnormal exit instead of a status that a script can test.
int main(int argc, char** argv) {
    try {
        return RunCommandLine(argc, argv);
    } catch (const std::exception& e) {
        // Covers CliError's one-line messages as well as errors thrown by the libraries; what() is
        // printed as it is, so the thrower has to name the file or option concerned.
        std::cerr << "error: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "error: an unknown fault\n";
    }
    // Reached only from the two handlers, as the try block returns the command's own status.
    return 1;
}
