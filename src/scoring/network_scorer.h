// Candidate stage from a learned grid network: a convolutional network scores
// every cell of a grid over the frame for fire and smoke; cells above the
// candidate level are grouped into boxes of the working frame. Motion adds
// evidence. OpenCV's dnn module reads and runs the network.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "pipeline/downscale.h"
#include "scoring/net_pool.h"
#include "scoring/scorer.h"

namespace firesmoke {

class NetworkScorer final : public Scorer {
public:
    /// @brief Loads the network once (throws cv::Exception when it cannot be read).
    /// @param workWidth width of the working frame that motion, flicker and the verifier
    ///                  see; the network's own input size comes from its calibration.
    NetworkScorer(const NetworkConfig& network, const ColourConfig& colour, int workWidth);

    cv::Size WorkSize(cv::Size frame) const override;
    /// Runs the network on one frame of a camera in NetworkConfig::interval (or sooner,
    /// once NetworkConfig::intervalSeconds of its stream have passed), and on every frame
    /// without @p memory; the frames in between reuse the camera's last grid with their
    /// own motion and colour. Of a camera's passes, one in
    /// NetworkConfig::smokeInterval computes the smoke channel too; the others only the
    /// fire channel, when the network allows it (FireOnlyLayer).
    void Score(const cv::Mat& frame, const cv::Mat& work, const cv::Mat& motion, int minArea,
               std::vector<Candidate>& out, ScorerScratch& scratch, ScorerMemory* memory,
               double elapsed) const override;
    void WarmUp() override;

    /// @brief The layer whose output's first channel is the fire channel, computed
    /// before the smoke part of the network; empty when the network has none or
    /// NetworkConfig::smokeInterval is 1 (every pass is full).
    const std::string& FireOnlyLayer() const { return fireLayer_; }

private:
    /// Runs the network on @p frame into @p grid (1 x 2 x grid cells). With @p fireOnly,
    /// only up to fireLayer_, and only the fire plane of @p grid is written.
    void Forward(const cv::Mat& frame, cv::Mat& grid, ScorerScratch& s, bool fireOnly) const;
    /// The first layer before the output whose output is 1 x k x grid and whose first
    /// plane equals the output's fire plane on a test input; empty when none does.
    std::string FindFireLayer(cv::dnn::Net& net) const;

    NetworkConfig network_;
    ColourConfig colour_;
    int workWidth_;
    std::string outputName_;  ///< the network's output layer, read once at load
    std::string fireLayer_;   ///< see FireOnlyLayer
    mutable NetPool pool_;
    /// Networks for the passes up to fireLayer_ only. OpenCV re-plans a network's buffers
    /// whenever forward() is asked for another layer than the last time, so each pool's
    /// networks always run to the same layer.
    mutable NetPool firePool_;
};

/// @brief Fills @p blob (1x3xHxW float, H x W the size of @p input) with the network's
/// input: the pixels of @p input (8-bit BGR) in the network's channel order, each
/// channel's mean subtracted and the result multiplied by the scale, as @p network says.
/// @param planes scratch for the float image; reused when its size fits.
void FillInputBlob(const cv::Mat& input, const NetworkConfig& network, cv::Mat& blob, cv::Mat& planes);

}  // namespace firesmoke
