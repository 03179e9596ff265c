#include "network_scorer.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "motion_locality.h"

namespace firesmoke {

namespace {

// Standard deviation (grey levels) below which a region counts as flat.
constexpr double kFlatStdDev = 2.0;

// Share of a fire box's pixels that must move for full motion evidence: flames move
// in a small part of their box. Smoke's share comes from the model folder, since a
// plume drifts through most of its box, whereas a wall or a pole that people walk
// past changes in a few of its pixels.
constexpr double kFireFullMotion = 0.1;

// Share of the pixels of @p box whose motion value is at least @p threshold.
double MovingShare(const cv::Mat& motion, const cv::Rect& box, int threshold) {
    return box.area() > 0 ? CountMoving(motion, box, threshold) / static_cast<double>(box.area()) : 0.0;
}

// Share of the pixels of @p box that have the colour of flames.
double FireColourShare(const cv::Mat& work, const cv::Rect& box, const ColourConfig& c) {
    int hits = 0;
    for (int y = box.y; y < box.y + box.height; ++y) {
        const uchar* p = work.ptr<uchar>(y) + 3 * box.x;
        for (int x = 0; x < box.width; ++x, p += 3) {
            const int b = p[0], g = p[1], r = p[2];
            hits += c.IsFlame(b, g, r) ? 1 : 0;
        }
    }
    return box.area() > 0 ? hits / static_cast<double>(box.area()) : 0.0;
}

}  // namespace

NetPool::NetPool(std::string modelFile, std::size_t capacity)
    : modelFile_(std::move(modelFile)), capacity_(std::max<std::size_t>(1, capacity)) {}

std::unique_ptr<cv::dnn::Net> NetPool::Load() const {
    auto net = std::make_unique<cv::dnn::Net>(cv::dnn::readNetFromONNX(modelFile_));
    if (net->empty()) {
        CV_Error(cv::Error::StsError, "the network file holds no layers");
    }
    net->setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net->setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return net;
}

void NetPool::Preload() {
    auto net = Load();
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(net));
    ++created_;
}

void NetPool::WarmUp(const cv::Mat& input, const std::string& outputName) {
    std::vector<Lease> leases;
    for (std::size_t i = 0; i < capacity_; ++i) {
        leases.push_back(Borrow());
    }
    for (auto& lease : leases) {
        (*lease).setInput(input);
        (*lease).forward(outputName);
    }
}

NetPool::Lease NetPool::Borrow() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!idle_.empty()) {
            auto net = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(net));
        }
        if (created_ < capacity_) {
            ++created_;
            lock.unlock();
            try {
                return Lease(*this, Load());
            } catch (...) {
                std::lock_guard<std::mutex> relock(mutex_);
                --created_;
                throw;
            }
        }
        returned_.wait(lock);
    }
}

void NetPool::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    created_ -= idle_.size();
    idle_.clear();
}

void NetPool::Return(std::unique_ptr<cv::dnn::Net> net) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(std::move(net));
    }
    returned_.notify_one();
}

NetworkScorer::NetworkScorer(const NetworkConfig& network, const ColourConfig& colour, int workWidth)
    : network_(network),
      colour_(colour),
      workWidth_(std::max(1, workWidth)),
      pool_(network.modelFile, std::max(2u, std::thread::hardware_concurrency())) {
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
}

cv::Size NetworkScorer::WorkSize(cv::Size frame) const {
    return WorkingSize(frame, workWidth_);
}

void NetworkScorer::WarmUp() {
    cv::Mat blob, planes;
    FillInputBlob(cv::Mat(network_.inputHeight, network_.inputWidth, CV_8UC3, cv::Scalar::all(0)), network_,
                  blob, planes);
    pool_.WarmUp(blob, outputName_);
}

float NetworkScorer::Calibrated(float p, float threshold) const {
    if (p <= threshold) {
        return 0.5f * p / threshold;
    }
    return 0.5f + 0.5f * (p - threshold) / (1.0f - threshold);
}

void NetworkScorer::Score(const cv::Mat& frame, const cv::Mat& work, const cv::Mat& motion, int minArea,
                          std::vector<Candidate>& out, ScorerScratch& s, ScorerMemory* memory) const {
    out.clear();
    cv::Mat* grid = &s.output;
    if (memory == nullptr) {
        Forward(frame, s.output, s);
    } else {
        if (!memory->valid || memory->age + 1 >= network_.interval) {
            Forward(frame, memory->maps, s);
            // The first pass of a history runs at once; the camera's phase then sets
            // how soon the next one comes.
            const unsigned interval = static_cast<unsigned>(network_.interval);
            memory->age = memory->valid ? 0 : static_cast<int>(memory->phase % interval);
            memory->valid = true;
        } else {
            ++memory->age;  // flames move little in a few frames; the fresh motion still counts
        }
        grid = &memory->maps;
    }
    const int gh = network_.gridHeight, gw = network_.gridWidth;
    const cv::Mat fire(gh, gw, CV_32F, grid->ptr<float>(0, 0));
    const cv::Mat smoke(gh, gw, CV_32F, grid->ptr<float>(0, 1));
    Boxes(fire, kFireClass, network_.fireThreshold, work, motion, minArea, out, s);
    Boxes(smoke, kSmokeClass, network_.smokeThreshold, work, motion, minArea, out, s);
}

void NetworkScorer::Forward(const cv::Mat& frame, cv::Mat& grid, ScorerScratch& s) const {
    // The network sees the whole frame at its own input size, however large the
    // working frame of motion and flicker is.
    s.netDownscaler.Resize(frame, {network_.inputWidth, network_.inputHeight}, s.netInput);
    FillInputBlob(s.netInput, network_, s.blob, s.c);
    {
        NetPool::Lease net = pool_.Borrow();
        (*net).setInput(s.blob);
        (*net).forward(outputName_).copyTo(grid);  // the net's buffers go back with the lease
    }
    const int gh = network_.gridHeight, gw = network_.gridWidth;
    if (grid.dims != 4 || grid.size[0] != 1 || grid.size[1] != 2 || grid.size[2] != gh ||
        grid.size[3] != gw) {
        CV_Error(cv::Error::StsBadSize, "the network's output is not 1x2x" + std::to_string(gh) + "x" +
                                            std::to_string(gw) + " as its calibration says");
    }
}

void FillInputBlob(const cv::Mat& input, const NetworkConfig& network, cv::Mat& blob, cv::Mat& planes) {
    CV_Assert(input.type() == CV_8UC3);
    const int h = input.rows, w = input.cols;
    const int shape[] = {1, 3, h, w};
    blob.create(4, shape, CV_32F);
    // (pixel - mean) * scale in one pass per channel: scale * pixel - scale * mean, with
    // B, G, R taken from the input and the mean given in the network's channel order.
    const double k = network.inputScale;
    const cv::Scalar& m = network.inputMean;
    const cv::Scalar shiftBgr = network.inputRgb ? cv::Scalar(-k * m[2], -k * m[1], -k * m[0])
                                                 : cv::Scalar(-k * m[0], -k * m[1], -k * m[2]);
    input.convertTo(planes, CV_32FC3, k);
    cv::add(planes, shiftBgr, planes);
    // Plane i of the blob receives the input's channel i (BGR) or 2 - i (RGB).
    cv::Mat out[] = {cv::Mat(h, w, CV_32F, blob.ptr<float>(0, network.inputRgb ? 2 : 0)),
                     cv::Mat(h, w, CV_32F, blob.ptr<float>(0, 1)),
                     cv::Mat(h, w, CV_32F, blob.ptr<float>(0, network.inputRgb ? 0 : 2))};
    cv::split(planes, out);
}

void NetworkScorer::Boxes(const cv::Mat& prob, int classId, float threshold, const cv::Mat& work,
                          const cv::Mat& motion, int minArea, std::vector<Candidate>& out,
                          ScorerScratch& s) const {
    // Cells at half the calibrated threshold (a score of 0.25) are candidates; each
    // 8-connected group of them is one region. The grid is a few hundred cells, so a
    // flood fill over reused buffers finds the groups, their bounds and their best
    // cell at once, without allocating.
    CV_Assert(prob.type() == CV_32F && prob.isContinuous());
    const float cut = 0.5f * threshold;
    const int cols = prob.cols, cells = prob.rows * prob.cols;
    const float* p = prob.ptr<float>();
    s.counts.assign(static_cast<std::size_t>(cells), 0);  // 1 once a cell belongs to a region
    // Cell edges in the working frame: the grid covers the whole frame, whatever its size.
    const auto edgeX = [&](int cx) { return cx * work.cols / cols; };
    const auto edgeY = [&](int cy) { return cy * work.rows / prob.rows; };
    for (int seed = 0; seed < cells; ++seed) {
        if (p[seed] < cut || s.counts[static_cast<std::size_t>(seed)] != 0) {
            continue;
        }
        float best = 0.0f;
        int left = cols, top = prob.rows, right = -1, bottom = -1;
        s.cells.assign(1, seed);
        s.counts[static_cast<std::size_t>(seed)] = 1;
        while (!s.cells.empty()) {
            const int cell = s.cells.back();
            s.cells.pop_back();
            const int cx = cell % cols, cy = cell / cols;
            best = std::max(best, p[cell]);
            left = std::min(left, cx);
            right = std::max(right, cx);
            top = std::min(top, cy);
            bottom = std::max(bottom, cy);
            for (int y = std::max(0, cy - 1); y <= std::min(prob.rows - 1, cy + 1); ++y) {
                for (int x = std::max(0, cx - 1); x <= std::min(cols - 1, cx + 1); ++x) {
                    const int next = y * cols + x;
                    if (p[next] >= cut && s.counts[static_cast<std::size_t>(next)] == 0) {
                        s.counts[static_cast<std::size_t>(next)] = 1;
                        s.cells.push_back(next);
                    }
                }
            }
        }
        const cv::Rect box(cv::Point(edgeX(left), edgeY(top)),
                           cv::Point(edgeX(right + 1), edgeY(bottom + 1)));
        if (box.empty()) {
            continue;
        }
        if (box.area() < minArea) {
            continue;
        }
        // A flat region (a blank frame, a lost signal, a plain wall) carries no
        // evidence of anything, whatever the network makes of it.
        cv::Scalar mean, stddev;
        cv::meanStdDev(work(box), mean, stddev);
        if (std::max({stddev[0], stddev[1], stddev[2]}) < kFlatStdDev) {
            continue;
        }
        double factor = 1.0;  // without history the calibrated probability is the evidence
        if (!motion.empty()) {
            // Fire flickers and smoke drifts: a region that does not change at all is
            // a lamp, a sunset, fog or a wall until it does.
            const double moving = MovingShare(motion, box, colour_.motionThreshold);
            factor = classId == kFireClass ? 0.4 + 0.6 * std::min(1.0, moving / kFireFullMotion)
                                           : 0.2 + 0.8 * std::min(1.0, moving / network_.smokeFullMotion);
        }
        if (classId == kFireClass) {
            // Flame colour in the box adds evidence; a "fire" with none of it loses some.
            factor *= 0.8 + 0.4 * std::min(1.0, FireColourShare(work, box, colour_) / 0.1);
        }
        const float model = Calibrated(best, threshold);
        const float score = static_cast<float>(model * factor);
        out.push_back({classId, box, std::clamp(score, 0.0f, 1.0f), std::clamp(model, 0.0f, 1.0f)});
    }
}

}  // namespace firesmoke
