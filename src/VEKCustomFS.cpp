// The plug-in boundary. Every operation catches everything, logs a message that
// names the camera (or the operation) and the cause, and answers false or an
// empty list. The pipeline of one frame:
//   NormaliseFrame -> CameraRegistry -> camera shift -> FlickerMap and MotionModel
//   -> Scorer -> TemporalVerifier -> AppendDetections
#include "VEKCustomFS.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <shared_mutex>
#include <vector>

#include "VEKCustomFSReport.h"
#include "config/model_config.h"
#include "config/runtime_params.h"
#include "log.h"
#include "pipeline/camera_registry.h"
#include "pipeline/camera_shift.h"
#include "pipeline/detection_output.h"
#include "pipeline/downscale.h"
#include "pipeline/frame_input.h"
#include "scoring/scorer.h"
#include "verification/temporal_verifier.h"
#include "verification/verifier_cues.h"

namespace {

// Where messages about the one-argument RunInference come from.
const char* const kSingleImage = "single-image inference";

// Cameras whose state is kept; beyond this the least recently used is forgotten.
constexpr std::size_t kMaxCameras = 128;

// Buffers of one call, reused by later calls (ScratchPool).
struct CallScratch {
    firesmoke::FrameBuffers converted;
    firesmoke::FrameDownscaler downscaler;
    cv::Mat work, gray, diff;
    firesmoke::MotionScratch motion;
    firesmoke::ShiftScratch shift;
    cv::Mat aligned;  // the camera's previous frame moved by its shake
    firesmoke::ScorerScratch scorer;
    std::vector<firesmoke::Candidate> candidates;
    std::vector<firesmoke::Confirmation> confirmed;
    std::vector<firesmoke::FlameRun> flameRuns;
};

// The buffers of the calls running now: a call takes a set for its duration and gives it
// back, so that as many sets exist as calls ever ran at once, each warm from earlier calls.
// (Not thread_local: with MinGW a DLL's thread_local objects are destroyed at thread exit
// through freed storage, which corrupts the heap when a host's threads end.)
class ScratchPool {
public:
    /// A set of buffers, given back when it goes out of scope.
    class Lease {
    public:
        Lease(ScratchPool& pool, std::unique_ptr<CallScratch> scratch)
            : pool_(pool), scratch_(std::move(scratch)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool_.GiveBack(std::move(scratch_)); }
        CallScratch& operator*() const { return *scratch_; }

    private:
        ScratchPool& pool_;
        std::unique_ptr<CallScratch> scratch_;
    };

    Lease Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty()) {
            // Room to give every set back without allocating then.
            free_.reserve(++created_);
            return Lease(*this, std::make_unique<CallScratch>());
        }
        std::unique_ptr<CallScratch> scratch = std::move(free_.back());
        free_.pop_back();
        return Lease(*this, std::move(scratch));
    }

private:
    void GiveBack(std::unique_ptr<CallScratch> scratch) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(scratch));  // within the capacity reserved by Take
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<CallScratch>> free_;
    std::size_t created_ = 0;
};

// Seconds on the steady clock, for cameras whose frames come without a capture time.
double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The names of the cues in @p cues, comma-separated.
std::string CueNames(firesmoke::CueSet cues) {
    std::string names;
    for (int i = 0; i < firesmoke::kCueCount; ++i) {
        const auto cue = static_cast<firesmoke::Cue>(i);
        if ((cues & firesmoke::Bit(cue)) != 0) {
            names += names.empty() ? "" : ",";
            names += firesmoke::Describe(cue).name;
        }
    }
    return names;
}

std::string Describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const cv::Exception& e) {
        return "OpenCV error: " + e.msg;
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

struct VEKCUSTOMFS_NO_EXPORT VEKCustomFS::Impl {
    // Initialize and Destroy take it exclusively, inference shares it, so a host
    // that misuses the life cycle still sees a consistent object.
    mutable std::shared_mutex lifecycle;
    bool loaded = false;
    bool optimised = false;
    float threshold = 0.5f;
    firesmoke::ModelConfig config;
    std::unique_ptr<firesmoke::Scorer> scorer;
    std::unique_ptr<firesmoke::CameraRegistry> cameras;
    ScratchPool scratch;

    static firesmoke::VerifierConfig Verifier(const firesmoke::ModelConfig& model) {
        firesmoke::VerifierConfig v;
        v.flameColour = model.colour;
        v.voteWindow = VOTE_WINDOW;
        v.voteThreshold = VOTE_THRESHOLD;
        v.lowVoteThreshold = LOW_VOTE_THRESHOLD;
        v.highConf = HIGH_CONF_THRESHOLD;
        v.lowConfFire = LOW_CONF_FIRE_THRESHOLD;
        v.boxChange = BBOX_CHANGE_THRESHOLD;
        v.flickerStd = FLICKER_V_STD_THRESHOLD;
        v.flickerMinSamples = FLICKER_MIN_SAMPLES;
        v.minFlameFlicker = static_cast<float>(model.verifier.fireFlickerShare);
        v.flickerMinFlame = model.verifier.fireFlickerMinFlame;
        v.minEmission = static_cast<float>(model.verifier.fireMinEmission);
        v.minConcentration = static_cast<float>(model.verifier.fireMinConcentration);
        v.sureScore = static_cast<float>(model.verifier.fireSureScore);
        v.sureArea = static_cast<float>(model.verifier.fireSureArea);
        v.smokeWindow = model.verifier.smokeWindow;
        v.minLocality = static_cast<float>(model.verifier.smokeMinLocality);
        v.stillLocality = static_cast<float>(model.verifier.smokeStillLocality);
        v.smokeMinAge = model.verifier.smokeMinAge;
        return v;
    }

    void Release() {
        loaded = false;
        optimised = false;
        scorer.reset();
        cameras.reset();
    }

    static int MinArea(cv::Size size) {
        return std::max(
            4, static_cast<int>(std::ceil(DEFAULT_MIN_OBJECT_RATIO * static_cast<double>(size.area()))));
    }

    // Normalises the frame into the call's scratch; logs and answers false when
    // unusable. @p cameraId is null for single images.
    static bool Prepare(const cv::Mat& image, const std::string* cameraId, CallScratch& ts, cv::Mat& bgr) {
        const firesmoke::FrameStatus status = firesmoke::NormaliseFrame(image, bgr, ts.converted);
        if (status == firesmoke::FrameStatus::Ok) {
            return true;
        }
        firesmoke::LogOnce(cameraId != nullptr ? firesmoke::CameraContext(*cameraId) : kSingleImage,
                           "frame:" + std::to_string(static_cast<int>(status)),
                           firesmoke::Describe(status, image) + "; no detections for such frames");
        return false;
    }

    void ToWork(const cv::Mat& bgr, CallScratch& ts) const {
        ts.downscaler.Resize(bgr, scorer->WorkSize(bgr.size()), ts.work);
    }

    // The verdict on every track of the camera, in the caller's coordinates.
    static void Report(const firesmoke::TemporalVerifier& verifier, cv::Size work, cv::Size frame,
                       double elapsed, VEKFrameReport& report) {
        report.elapsed = elapsed;
        report.tracks.clear();
        const auto& tracks = verifier.Tracks();
        const auto& held = verifier.HeldBy();
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            const firesmoke::Track& t = tracks[i];
            VEKTrackVerdict v;
            v.trackId = t.id;
            v.classId = t.classId;
            v.box = firesmoke::ToFrame(t.box, work, frame);
            v.seenNow = t.seenNow;
            v.confirmed = t.state == firesmoke::Track::State::Confirmed;
            v.model = t.MedianModel();
            v.heldBy = i < held.size() ? CueNames(held[i]) : std::string();
            report.tracks.push_back(std::move(v));
        }
    }

    // @p seconds: the frame's capture time, or NaN for the steady clock.
    std::vector<CustomDetection> Infer(const cv::Mat& image, const std::string& cameraId,
                                       const CustomParams& params, double seconds, VEKFrameReport* report) {
        std::shared_lock<std::shared_mutex> lock(lifecycle);
        if (!loaded) {
            firesmoke::LogOnce(firesmoke::CameraContext(cameraId), "not-initialised",
                               "no model is loaded (call Initialize); no detections");
            return {};
        }
        const ScratchPool::Lease lease = scratch.Take();
        CallScratch& ts = *lease;
        cv::Mat bgr;  // a view of the caller's frame or of the call's buffers; never written
        if (!Prepare(image, &cameraId, ts, bgr)) {
            return {};
        }
        const firesmoke::RuntimeParams runtime = firesmoke::ReadRuntimeParams(params);
        const cv::Size frame = bgr.size();

        std::shared_ptr<firesmoke::CameraState> state = cameras->Acquire(cameraId);
        std::lock_guard<std::mutex> cameraLock(state->mutex);
        if (state->frameSize != frame) {
            if (state->frames > 0) {
                firesmoke::LogOnce(firesmoke::CameraContext(cameraId), "size-change",
                                   "frame size changed to " + std::to_string(frame.width) + "x" +
                                       std::to_string(frame.height) + "; the camera's history starts afresh");
            }
            state->Reset(frame);
        }
        const bool steady = std::isnan(seconds);
        const double now = steady ? SteadySeconds() : seconds;
        bool backwards = false;
        const double elapsed = state->clock.Advance(now, backwards);
        if (backwards && !steady) {
            firesmoke::LogOnce(firesmoke::CameraContext(cameraId), "time-backwards",
                               "a frame's time is not after the previous frame's; it counts as 1/60 s later");
        }
        ToWork(bgr, ts);
        cv::cvtColor(ts.work, ts.gray, cv::COLOR_BGR2GRAY);
        // A shaking camera's frame is compared with the previous one moved as the camera shook.
        const cv::Point2f shift =
            state->shake.Shake(firesmoke::EstimateShift(ts.gray, state->motion.Previous(), ts.shift));
        const cv::Mat& before = firesmoke::AlignPrevious(state->motion.Previous(), shift, ts.aligned);
        const bool newPicture = state->flicker.Update(ts.gray, before, config.flicker.repeatShare);
        // The background forgets as much per second whatever the camera's frame rate.
        state->motion.Update(ts.gray, firesmoke::RateForElapsed(config.colour.backgroundRate, elapsed),
                             !newPicture, ts.diff, ts.motion, before);
        firesmoke::TakeOffNoise(ts.diff, state->flicker.Noise(), config.colour.motionThreshold);
        // The network's cadence in seconds follows the camera, not the detector: on the steady
        // clock, the time spent on the camera's previous frame does not count.
        const double paced = steady ? state->clock.SinceFinished(now, elapsed) : elapsed;
        scorer->Score(bgr, ts.work, ts.diff, MinArea(ts.work.size()), ts.candidates, ts.scorer,
                      &state->scorer, paced);
        state->verifier.Update(ts.candidates, ts.work, runtime.sensitivity, ts.confirmed, &state->flicker,
                               &ts.flameRuns, elapsed, &ts.diff);
        ++state->frames;
        if (steady) {
            state->clock.Finished(SteadySeconds());
        }
        if (report != nullptr) {
            Report(state->verifier, ts.work.size(), frame, elapsed, *report);
        }

        std::vector<CustomDetection> out;
        firesmoke::AppendDetections(ts.confirmed, ts.work.size(), frame, threshold,
                                    DEFAULT_MIN_OBJECT_RATIO * static_cast<double>(frame.area()), runtime,
                                    out);
        return out;
    }

    std::vector<CustomDetection> InferSingle(const cv::Mat& image, const CustomParams& params) {
        std::shared_lock<std::shared_mutex> lock(lifecycle);
        if (!loaded) {
            firesmoke::LogOnce(kSingleImage, "not-initialised",
                               "no model is loaded (call Initialize); no detections");
            return {};
        }
        const ScratchPool::Lease lease = scratch.Take();
        CallScratch& ts = *lease;
        cv::Mat bgr;
        if (!Prepare(image, nullptr, ts, bgr)) {
            return {};
        }
        const firesmoke::RuntimeParams runtime = firesmoke::ReadRuntimeParams(params);
        ToWork(bgr, ts);
        scorer->Score(bgr, ts.work, cv::Mat(), MinArea(ts.work.size()), ts.candidates, ts.scorer, nullptr,
                      0.0);

        // Without history only a convincing single-frame score counts.
        const float factor = 1.5f - runtime.sensitivity;
        const float minScore = std::max(HIGH_CONF_THRESHOLD * factor, threshold);
        ts.confirmed.clear();
        for (const auto& c : ts.candidates) {
            if (c.score >= minScore) {
                ts.confirmed.push_back({c.classId, c.box, c.score});
            }
        }
        std::vector<CustomDetection> out;
        firesmoke::AppendDetections(ts.confirmed, ts.work.size(), bgr.size(), threshold,
                                    DEFAULT_MIN_OBJECT_RATIO * static_cast<double>(bgr.size().area()),
                                    runtime, out);
        return out;
    }
};

VEKCustomFS::VEKCustomFS() : impl_(std::make_unique<Impl>()) {}

VEKCustomFS::~VEKCustomFS() = default;

bool VEKCustomFS::Initialize(const std::string& modelDir, float threshold, std::string& labelMap) {
    try {
        std::unique_lock<std::shared_mutex> lock(impl_->lifecycle);
        impl_->Release();
        if (!(threshold >= 0.0f && threshold <= 1.0f)) {
            firesmoke::LogMessage("Initialize",
                                  "threshold " + std::to_string(threshold) + " is outside [0, 1]");
            return false;
        }
        firesmoke::ModelConfig config;
        std::string error;
        if (!firesmoke::LoadModelConfig(modelDir, config, error)) {
            firesmoke::LogMessage("Initialize", error);
            return false;
        }
        auto scorer = firesmoke::MakeScorer(config);
        auto cameras = std::make_unique<firesmoke::CameraRegistry>(kMaxCameras, Impl::Verifier(config));
        std::string map = config.LabelMap();

        impl_->config = std::move(config);
        impl_->scorer = std::move(scorer);
        impl_->cameras = std::move(cameras);
        impl_->threshold = threshold;
        impl_->loaded = true;
        labelMap = std::move(map);
        return true;
    } catch (...) {
        impl_->Release();
        firesmoke::LogMessage("Initialize",
                              "model folder '" + modelDir + "': " + Describe(std::current_exception()));
        return false;
    }
}

bool VEKCustomFS::OptimizeModel(bool optimize) {
    try {
        std::unique_lock<std::shared_mutex> lock(impl_->lifecycle);
        if (!impl_->loaded) {
            firesmoke::LogOnce("OptimizeModel", "not-initialised",
                               "no model is loaded (call Initialize first)");
            return false;
        }
        if (!optimize) {
            return true;
        }
        // Warm up: load every pooled network and run the stage once on a
        // full-HD-sized blank frame so that a set of buffers and
        // OpenCV's internal tables exist.
        impl_->scorer->WarmUp();
        const ScratchPool::Lease lease = impl_->scratch.Take();
        CallScratch& ts = *lease;
        const cv::Mat blank = cv::Mat::zeros(1080, 1920, CV_8UC3);
        impl_->ToWork(blank, ts);
        cv::cvtColor(ts.work, ts.gray, cv::COLOR_BGR2GRAY);
        ts.diff = cv::Mat::zeros(ts.work.size(), CV_8U);
        impl_->scorer->Score(blank, ts.work, ts.diff, Impl::MinArea(ts.work.size()), ts.candidates, ts.scorer,
                             nullptr, 0.0);
        impl_->optimised = true;
        return true;
    } catch (...) {
        firesmoke::LogMessage("OptimizeModel", Describe(std::current_exception()));
        return false;
    }
}

std::vector<CustomDetection> VEKCustomFS::RunInference(const cv::Mat& image, const std::string& cameraId) {
    try {
        return impl_->Infer(image, cameraId, customParams, std::nan(""), nullptr);
    } catch (...) {
        firesmoke::LogOnce(firesmoke::CameraContext(cameraId), "exception",
                           Describe(std::current_exception()));
        return {};
    }
}

std::vector<CustomDetection> VEKCustomFS::RunInferenceAt(const cv::Mat& image, const std::string& cameraId,
                                                         double seconds, VEKFrameReport* report) {
    try {
        if (report != nullptr) {
            report->elapsed = 0.0;
            report->tracks.clear();
        }
        // NaN stands for the steady clock inside; a caller's NaN is a bad time instead.
        const double time = std::isnan(seconds) ? std::numeric_limits<double>::infinity() : seconds;
        return impl_->Infer(image, cameraId, customParams, time, report);
    } catch (...) {
        firesmoke::LogOnce(firesmoke::CameraContext(cameraId), "exception",
                           Describe(std::current_exception()));
        return {};
    }
}

std::vector<CustomDetection> VEKCustomFS::RunInference(const cv::Mat& image) {
    try {
        return impl_->InferSingle(image, customParams);
    } catch (...) {
        firesmoke::LogOnce(kSingleImage, "exception", Describe(std::current_exception()));
        return {};
    }
}

bool VEKCustomFS::ConfigureParameters(CustomParams& params) {
    try {
        firesmoke::DescribeParams(params);
        return true;
    } catch (...) {
        firesmoke::LogMessage("ConfigureParameters", Describe(std::current_exception()));
        return false;
    }
}

bool VEKCustomFS::Destroy() {
    try {
        std::unique_lock<std::shared_mutex> lock(impl_->lifecycle);
        impl_->Release();
        return true;
    } catch (...) {
        firesmoke::LogMessage("Destroy", Describe(std::current_exception()));
        return false;
    }
}
