// The candidate stage: looks at the downscaled working frame and yields regions
// with a class and a score. It is the one stage that a learned model replaces,
// so it sits behind this interface and MakeScorer picks it from model.yml.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "config/model_config.h"
#include "pipeline/downscale.h"

namespace firesmoke {

/// Class ids reported to the host.
constexpr int kFireClass = 0;
constexpr int kSmokeClass = 2;

/// @brief One region of the working frame that may be fire or smoke.
struct Candidate {
    int classId = kFireClass;  ///< kFireClass or kSmokeClass
    cv::Rect box;              ///< in working-frame pixels
    float score = 0.0f;        ///< single-frame evidence in [0, 1]
    /// The learned model's own confidence in the region, in [0, 1] with 0.5 at its
    /// calibrated operating point, before motion and colour weigh in; < 0 without one.
    float model = -1.0f;
};

/// @brief Buffers a scorer may reuse between calls on one thread.
struct ScorerScratch {
    cv::Mat a, b, c, labels, stats, centroids, blob, output;
    std::vector<double> sums;
    std::vector<int> counts, cells;
    FrameDownscaler netDownscaler;  ///< the caller's frame down to a network's input size
    cv::Mat netInput;               ///< its result
    /// The network's output, as headers on the lent network's buffer while a pass
    /// runs. Kept, so that their 4-D shapes are allocated once, not on every pass.
    std::vector<cv::Mat> netOutputs;
};

/// @brief What a scorer keeps about one camera from frame to frame: the result of
/// its expensive part, so that it need not run on every frame. Owned by the camera
/// and used under its lock.
struct ScorerMemory {
    cv::Mat maps;        ///< the last full evaluation (the network's grid); its buffer is reused
    bool valid = false;  ///< maps belongs to the camera's current history
    int age = 0;         ///< frames scored since maps was computed
    double seconds = 0;  ///< seconds of the camera's stream since maps was computed
    int smokeAge = 0;    ///< passes since the smoke channel of maps was computed
    /// Offsets the camera's passes against other cameras' (any value; taken modulo the
    /// interval), so that a host that feeds its cameras in turn meets the expensive
    /// frames spread evenly rather than all in the same round. Kept by Reset.
    unsigned phase = 0;

    /// @brief Forgets the evaluation (new camera or new frame size); keeps the buffer.
    void Reset() {
        valid = false;
        age = 0;
        seconds = 0;
        smokeAge = 0;
    }
};

/// @brief Candidate stage. Implementations are safe to call from several threads at once.
class Scorer {
public:
    virtual ~Scorer() = default;

    /// @brief Size of the working frame for a caller's frame of size @p frame.
    virtual cv::Size WorkSize(cv::Size frame) const = 0;

    /// @brief Finds candidates in @p work (8-bit BGR, of size WorkSize()).
    /// @param frame   the caller's frame (8-bit BGR, any size) that @p work was made from;
    ///                a scorer with an input size of its own makes that from it.
    /// @param motion  8-bit mask of moving pixels of @p work, or empty when the frame
    ///                is judged on its own (no history).
    /// @param minArea smallest candidate area in working-frame pixels.
    /// @param out     cleared, then filled.
    /// @param memory  the camera's memory, or null for a frame judged on its own; with
    ///                it a scorer may reuse an earlier frame's evaluation of the camera.
    /// @param elapsed seconds that @p frame stands for in the camera's stream (the time
    ///                since its previous frame, as FrameClock gives it); read only with
    ///                @p memory.
    virtual void Score(const cv::Mat& frame, const cv::Mat& work, const cv::Mat& motion, int minArea,
                       std::vector<Candidate>& out, ScorerScratch& scratch, ScorerMemory* memory,
                       double elapsed) const = 0;

    /// @brief Prepares for fast inference (loads and runs what is loaded lazily).
    virtual void WarmUp() {}
};

/// @brief The working size of a frame of size @p frame: @p workWidth wide with the
/// frame's aspect ratio, or the frame's own size when it is no wider.
cv::Size WorkingSize(cv::Size frame, int workWidth);

/// @brief Builds the scorer that @p config names.
std::unique_ptr<Scorer> MakeScorer(const ModelConfig& config);

}  // namespace firesmoke
