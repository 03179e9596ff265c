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
    /// Runs the network on one frame of a camera in NetworkConfig::interval, and on
    /// every frame without @p memory; the frames in between reuse the camera's last
    /// grid with their own motion and colour.
    void Score(const cv::Mat& frame, const cv::Mat& work, const cv::Mat& motion, int minArea,
               std::vector<Candidate>& out, ScorerScratch& scratch, ScorerMemory* memory) const override;
    void WarmUp() override;

private:
    void Forward(const cv::Mat& frame, cv::Mat& grid, ScorerScratch& s) const;

    NetworkConfig network_;
    ColourConfig colour_;
    int workWidth_;
    std::string outputName_;  ///< the network's output layer, read once at load
    mutable NetPool pool_;
};

/// @brief Fills @p blob (1x3xHxW float, H x W the size of @p input) with the network's
/// input: the pixels of @p input (8-bit BGR) in the network's channel order, each
/// channel's mean subtracted and the result multiplied by the scale, as @p network says.
/// @param planes scratch for the float image; reused when its size fits.
void FillInputBlob(const cv::Mat& input, const NetworkConfig& network, cv::Mat& blob, cv::Mat& planes);

}  // namespace firesmoke
