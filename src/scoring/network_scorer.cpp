#include "scoring/network_scorer.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "scoring/grid_candidates.h"

namespace firesmoke {
namespace {

// One 1 x 2 x gh x gw map of floats in one piece, as the calibration says.
bool IsGrid(const std::vector<cv::Mat>& outputs, int gh, int gw) {
    if (outputs.size() != 1) {
        return false;
    }
    const cv::Mat& out = outputs.front();
    return out.dims == 4 && out.size[0] == 1 && out.size[1] == 2 && out.size[2] == gh && out.size[3] == gw &&
           out.type() == CV_32F && out.isContinuous();
}

}  // namespace

NetworkScorer::NetworkScorer(const NetworkConfig& network, const ColourConfig& colour, int workWidth)
    : network_(network),
      colour_(colour),
      workWidth_(std::max(1, workWidth)),
      pool_(network.modelFile, std::max(2u, std::thread::hardware_concurrency())),
      firePool_(network.modelFile, std::max(2u, std::thread::hardware_concurrency())) {
    pool_.Preload();
    // Weights and calibration that describe different networks would fail on every
    // frame; run the network once now so that Initialize refuses the folder instead.
    const int h = network_.inputHeight, w = network_.inputWidth;
    const std::string expected = "1x2x" + std::to_string(network_.gridHeight) + "x" +
                                 std::to_string(network_.gridWidth) + " for a " + std::to_string(w) + "x" +
                                 std::to_string(h) + " input, as " + network_.calibrationFile + " says";
    cv::Mat out;
    try {
        NetPool::Lease net = pool_.Borrow();
        // Named once: forward() without a name lists every layer's name on each call.
        const std::vector<std::string> outputs = (*net).getUnconnectedOutLayersNames();
        if (outputs.size() != 1) {
            CV_Error(cv::Error::StsBadSize, "it has " + std::to_string(outputs.size()) + " outputs, not one");
        }
        outputName_ = outputs.front();
        cv::Mat blob, planes;
        FillInputBlob(cv::Mat(h, w, CV_8UC3, cv::Scalar::all(0)), network_, blob, planes);
        (*net).setInput(blob);
        out = (*net).forward(outputName_);
    } catch (const cv::Exception& e) {
        CV_Error(cv::Error::StsBadSize,
                 network_.modelFile + ": the network does not run on " + expected + " (" + e.msg + ")");
    }
    if (out.dims != 4 || out.size[0] != 1 || out.size[1] != 2 || out.size[2] != network_.gridHeight ||
        out.size[3] != network_.gridWidth) {
        CV_Error(cv::Error::StsBadSize, network_.modelFile + ": the network's output is not " + expected);
    }
    if (network_.smokeInterval > 1) {
        firePool_.PreloadFrom(pool_);
        {
            NetPool::Lease net = firePool_.Borrow();
            fireLayer_ = FindFireLayer(*net);
        }
        if (fireLayer_.empty()) {
            firePool_.Clear();  // every pass runs in full
        }
    }
}

std::string NetworkScorer::FindFireLayer(cv::dnn::Net& net) const {
    const int h = network_.inputHeight, w = network_.inputWidth;
    const int gh = network_.gridHeight, gw = network_.gridWidth;
    // Noise over the whole input range: a layer that merely matches the fire plane on a
    // flat image (all zeros, say) does not match on this.
    cv::Mat image(h, w, CV_8UC3), blob, planes;
    cv::RNG rng(0x5eed);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    FillInputBlob(image, network_, blob, planes);
    net.setInput(blob);
    const cv::Mat full = net.forward(outputName_).clone();
    const cv::Mat fire(gh, gw, CV_32F, const_cast<float*>(full.ptr<float>(0, 0)));

    // Layers run in the order of their ids, and forward(name) runs those up to the
    // named one: the earliest layer that yields the fire plane spares whatever the
    // network computes after it, the smoke part of a graph that computes fire first.
    const std::vector<std::string> names = net.getLayerNames();  // name of layer id i + 1
    const int outputId = net.getLayerId(outputName_);
    const cv::dnn::MatShape inputShape = {1, 3, h, w};
    for (int id = 1; id < outputId && id <= static_cast<int>(names.size()); ++id) {
        try {
            std::vector<cv::dnn::MatShape> in, out;
            net.getLayerShapes(inputShape, id, in, out);
            if (out.size() != 1 || out[0].size() != 4 || out[0][0] != 1 || out[0][1] < 1 || out[0][2] != gh ||
                out[0][3] != gw) {
                continue;
            }
            const std::string& name = names[static_cast<std::size_t>(id - 1)];
            net.setInput(blob);
            const cv::Mat o = net.forward(name);
            if (o.type() != CV_32F || o.dims != 4 || o.size[2] != gh || o.size[3] != gw) {
                continue;
            }
            const cv::Mat plane(gh, gw, CV_32F, const_cast<float*>(o.ptr<float>(0, 0)));
            if (cv::norm(plane, fire, cv::NORM_INF) <= 1e-6) {
                return name;
            }
        } catch (const cv::Exception&) {
            continue;  // a layer whose shape or output cannot be had is no candidate
        }
    }
    return {};
}

cv::Size NetworkScorer::WorkSize(cv::Size frame) const {
    return WorkingSize(frame, workWidth_);
}

void NetworkScorer::WarmUp() {
    cv::Mat blob, planes;
    FillInputBlob(cv::Mat(network_.inputHeight, network_.inputWidth, CV_8UC3, cv::Scalar::all(0)), network_,
                  blob, planes);
    pool_.WarmUp(blob, outputName_);
    if (!fireLayer_.empty()) {
        firePool_.WarmUp(blob, fireLayer_);
    }
}

void NetworkScorer::Score(const cv::Mat& frame, const cv::Mat& work, const cv::Mat& motion, int minArea,
                          std::vector<Candidate>& out, ScorerScratch& s, ScorerMemory* memory,
                          double elapsed) const {
    out.clear();
    cv::Mat* grid = &s.output;
    if (memory == nullptr) {
        Forward(frame, s.output, s, false);
    } else {
        // On this frame the grid would be memory->seconds + elapsed old. A pass is due
        // once that is at least intervalSeconds less half a frame: on the frame nearest to
        // intervalSeconds after the last pass.
        const bool due =
            memory->age + 1 >= network_.interval ||
            (network_.intervalSeconds > 0.0 && memory->seconds + 1.5 * elapsed >= network_.intervalSeconds);
        if (!memory->valid || due) {
            // The smoke plane of maps is kept from the last full pass between full passes.
            const bool fireOnly =
                !fireLayer_.empty() && memory->valid && memory->smokeAge + 1 < network_.smokeInterval;
            Forward(frame, memory->maps, s, fireOnly);
            memory->smokeAge = fireOnly ? memory->smokeAge + 1 : 0;
            // The first pass of a history runs at once; the camera's phase then sets
            // how soon the next one comes.
            const unsigned interval = static_cast<unsigned>(network_.interval);
            memory->age = memory->valid ? 0 : static_cast<int>(memory->phase % interval);
            memory->seconds = 0.0;
            memory->valid = true;
        } else {
            ++memory->age;  // flames move little in a few frames; the fresh motion still counts
            memory->seconds += elapsed;
        }
        grid = &memory->maps;
    }
    const int gh = network_.gridHeight, gw = network_.gridWidth;
    const cv::Mat fire(gh, gw, CV_32F, grid->ptr<float>(0, 0));
    const cv::Mat smoke(gh, gw, CV_32F, grid->ptr<float>(0, 1));
    GridCandidates(fire, kFireClass, network_.fireThreshold, work, motion, minArea, colour_,
                   network_.smokeFullMotion, out, s);
    GridCandidates(smoke, kSmokeClass, network_.smokeThreshold, work, motion, minArea, colour_,
                   network_.smokeFullMotion, out, s);
}

void NetworkScorer::Forward(const cv::Mat& frame, cv::Mat& grid, ScorerScratch& s, bool fireOnly) const {
    // The network sees the whole frame at its own input size, however large the
    // working frame of motion and flicker is.
    s.netDownscaler.Resize(frame, {network_.inputWidth, network_.inputHeight}, s.netInput);
    FillInputBlob(s.netInput, network_, s.blob, s.c);
    const int gh = network_.gridHeight, gw = network_.gridWidth;
    {
        NetPool::Lease net = fireOnly ? firePool_.Borrow() : pool_.Borrow();
        (*net).setInput(s.blob);
        // Into kept headers: forward(name) returns a new 4-D header and copyTo makes
        // another, each with a heap allocation for its shape.
        (*net).forward(s.netOutputs, fireOnly ? fireLayer_ : outputName_);
        if (fireOnly) {
            // Checked at load: the fire layer's output is 1 x k x grid, fire in its first plane.
            const float* fire = s.netOutputs.front().ptr<float>(0, 0);
            std::copy(fire, fire + gh * gw, grid.ptr<float>(0, 0));
        } else {
            if (!IsGrid(s.netOutputs, gh, gw)) {
                s.netOutputs.clear();
                CV_Error(cv::Error::StsBadSize, "the network's output is not 1x2x" + std::to_string(gh) +
                                                    "x" + std::to_string(gw) +
                                                    " floats as its calibration says");
            }
            const cv::Mat& out = s.netOutputs.front();
            grid.create(out.dims, out.size.p, CV_32F);
            std::copy(out.ptr<float>(), out.ptr<float>() + out.total(), grid.ptr<float>());
        }
        s.netOutputs.front().release();  // the net's buffer goes back with the lease; the shape stays
    }
}

void FillInputBlob(const cv::Mat& input, const NetworkConfig& network, cv::Mat& blob, cv::Mat& planes) {
    CV_Assert(input.type() == CV_8UC3);
    const int h = input.rows, w = input.cols;
    const int shape[] = {1, 3, h, w};
    blob.create(4, shape, CV_32F);
    // (pixel - mean) * scale = scale * pixel - scale * mean: the scaling in one pass, the
    // shift per plane after the split (cv::add with a scalar allocates on every call).
    // The mean is given in the network's channel order.
    const double k = network.inputScale;
    const cv::Scalar& m = network.inputMean;
    input.convertTo(planes, CV_32FC3, k);
    // Plane i of the blob receives the input's channel i (BGR) or 2 - i (RGB).
    cv::Mat out[] = {cv::Mat(h, w, CV_32F, blob.ptr<float>(0, network.inputRgb ? 2 : 0)),
                     cv::Mat(h, w, CV_32F, blob.ptr<float>(0, 1)),
                     cv::Mat(h, w, CV_32F, blob.ptr<float>(0, network.inputRgb ? 0 : 2))};
    cv::split(planes, out);
    for (int plane = 0; plane < 3; ++plane) {
        if (m[plane] != 0.0) {
            cv::Mat p(h, w, CV_32F, blob.ptr<float>(0, plane));
            p.convertTo(p, CV_32F, 1.0, -k * m[plane]);
        }
    }
}

}  // namespace firesmoke
