// `firesmoke eval`: runs the detector over the clips of a labelled manifest.
#ifndef FIRESMOKE_EVAL_COMMAND_H
#define FIRESMOKE_EVAL_COMMAND_H

#include <ostream>
#include <string>

namespace firesmoke::cli {

/// Most camera namings that one evaluation runs (EvalOptions::namings).
constexpr int kMaxNamings = 9;

struct EvalOptions {
    std::string modelDir;
    std::string manifest;
    std::string jsonPath;   ///< empty: no JSON report
    std::string sheetPath;  ///< empty: no contact sheet
    bool explain = false;   ///< report which cue held back each clip's tracks
    /// Camera namings to run the clips under, 1 to kMaxNamings: the manifest's paths, then the same
    /// with "#naming2", "#naming3", ... appended (each a fresh camera with its own phase).
    int namings = 1;
    /// Feed the detector at most this many frames a second of each clip, as a camera with that
    /// frame rate would (0: every frame). The frames keep their times in the clip.
    double maxFps = 0.0;
    /// Sensor noise added to every frame fed, standard deviation in grey levels
    /// (0 to kMaxSensorNoise; 0: none), as a noisier camera would deliver the clip.
    double noise = 0.0;
    /// Camera shake: every frame fed moved by a random offset of up to this share of its
    /// width, percent (0 to kMaxCameraShake; 0: none), as a shaking camera would deliver it.
    double shake = 0.0;
    /// Pulsing light: every frame fed brightened and dimmed by up to this share of its
    /// brightness at kLightPulseHz, percent (0 to kMaxLightPulse; 0: none), as a camera under
    /// lamps that beat with its frame rate would deliver it.
    double lightPulse = 0.0;
    /// JPEG camera: every frame fed compressed as a JPEG of this quality (kMinJpegQuality to
    /// 100; 0: none) and decoded again, last of all, as an MJPEG camera would deliver it.
    int jpegQuality = 0;
};

/// Evaluates every clip of the manifest, each as its own camera (camera id = the
/// clip's path) through the detector's per-camera RunInference. One line per clip
/// and the summary go to @p out, progress and problems to @p err.
/// @return 0 when the evaluation ran and every requested file was written, 1 otherwise.
int RunEval(const EvalOptions& options, std::ostream& out, std::ostream& err);

}  // namespace firesmoke::cli

#endif  // FIRESMOKE_EVAL_COMMAND_H
