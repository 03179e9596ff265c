// A pool of loaded networks: cv::dnn::Net::forward is not safe on one object from
// two threads, so each concurrent caller borrows a network of its own.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

namespace firesmoke {

/// @brief Networks to lend to concurrent callers: cv::dnn::Net::forward is not
/// safe on one object from two threads, so each caller borrows its own.
///
/// The network file is read once, by Preload; every later network is parsed from
/// those bytes. So all networks of a pool are the same network, and a model folder
/// that is changed or removed after loading cannot fail a camera later on.
class NetPool {
public:
    NetPool(std::string modelFile, std::size_t capacity);

    /// @brief Reads the network file and loads one network from it now, so that a
    /// broken file fails at once. Call it before Borrow or WarmUp. Throws cv::Exception.
    void Preload();
    /// @brief Like Preload, from the bytes that @p source's Preload read: both pools then
    /// lend the same network. Throws cv::Exception when @p source was never preloaded.
    void PreloadFrom(NetPool& source);

    /// @brief Loads every network of the pool and runs each once on @p input up to @p outputName.
    void WarmUp(const cv::Mat& input, const std::string& outputName);

    /// @brief A borrowed network, returned to the pool when the lease ends.
    class Lease {
    public:
        Lease(NetPool& pool, std::unique_ptr<cv::dnn::Net> net) : pool_(&pool), net_(std::move(net)) {}
        Lease(Lease&&) = default;
        ~Lease() {
            if (net_) {
                pool_->Return(std::move(net_));
            }
        }
        cv::dnn::Net& operator*() { return *net_; }

    private:
        NetPool* pool_;
        std::unique_ptr<cv::dnn::Net> net_;
    };

    /// @brief Borrows a network: an idle one, a new one while under capacity, or
    /// the next one returned.
    Lease Borrow();

    /// @brief Frees the idle networks; later borrowers load new ones.
    void Clear();

private:
    std::unique_ptr<cv::dnn::Net> Load(const std::string& bytes) const;
    /// Keeps @p bytes as the pool's network file and one network loaded from them.
    void Adopt(std::shared_ptr<const std::string> bytes);
    void Return(std::unique_ptr<cv::dnn::Net> net);

    const std::string modelFile_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::shared_ptr<const std::string> bytes_;  // the network file, read by Preload
    std::condition_variable returned_;
    std::vector<std::unique_ptr<cv::dnn::Net>> idle_;
    std::size_t created_ = 0;
};

}  // namespace firesmoke
