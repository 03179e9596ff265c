/*
 * Lends parsed networks under one mutex, which guards the idle list, the shared file bytes and the
 * count of networks in existence. Adopt stores the bytes with a first network; Borrow then takes
 * an idle network, parses another from the bytes, or sleeps until Return, called by a lease's
 * destructor, signals it. Borrow parses outside the lock, so a slow load does not hold up other
 * borrowers.
 */
#include "scoring/net_pool.h"

#include <algorithm>
#include <string>

#include "config/model_config.h"

namespace firesmoke {

NetPool::NetPool(std::string modelFile, std::size_t capacity)
    : modelFile_(std::move(modelFile)), capacity_(std::max<std::size_t>(1, capacity)) {}

std::unique_ptr<cv::dnn::Net> NetPool::Load(const std::string& bytes) const {
    // From memory: OpenCV opens a file name narrowly, in the ANSI code page on Windows.
    std::unique_ptr<cv::dnn::Net> net;
    try {
        net = std::make_unique<cv::dnn::Net>(cv::dnn::readNetFromONNX(bytes.data(), bytes.size()));
    } catch (const cv::Exception& e) {
        // OpenCV names no file for a buffer; the message must.
        CV_Error(e.code, modelFile_ + ": " + e.err);
    }
    if (net->empty()) {
        CV_Error(cv::Error::StsError, "the network file holds no layers");
    }
    net->setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net->setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return net;
}

void NetPool::Preload() {
    auto bytes = std::make_shared<std::string>();
    if (!ReadFileBytes(modelFile_, *bytes)) {
        CV_Error(cv::Error::StsError, modelFile_ + ": cannot be read");
    }
    Adopt(std::move(bytes));
}

void NetPool::PreloadFrom(NetPool& source) {
    std::shared_ptr<const std::string> bytes;
    {
        std::lock_guard<std::mutex> lock(source.mutex_);
        bytes = source.bytes_;
    }
    if (!bytes) {
        CV_Error(cv::Error::StsError, modelFile_ + ": the network was never loaded (Preload)");
    }
    Adopt(std::move(bytes));
}

void NetPool::Adopt(std::shared_ptr<const std::string> bytes) {
    // Parsed before any member changes, so a network that fails to load throws and leaves the pool
    // as it was.
    auto net = Load(*bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ = std::move(bytes);
    idle_.push_back(std::move(net));
    ++created_;
}

void NetPool::WarmUp(const cv::Mat& input, const std::string& outputName) {
    // All leases are held together: one returned early would be lent again, and the same network
    // would run repeatedly while others stayed unloaded.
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
            if (!bytes_) {
                CV_Error(cv::Error::StsError, modelFile_ + ": the network was never loaded (Preload)");
            }
            const std::shared_ptr<const std::string> bytes = bytes_;
            // The slot is claimed before unlocking: with capacity 2 and one network created, the
            // first of two borrowers raises the count to 2 and the second waits. A failed load
            // gives the slot back.
            ++created_;
            lock.unlock();
            try {
                return Lease(*this, Load(*bytes));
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
    // Leased networks stay counted: with 3 created and 2 idle the count falls to 1, and that one
    // rejoins the idle list on its return.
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

}  // namespace firesmoke
