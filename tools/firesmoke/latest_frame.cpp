/*
 * Passes frames between threads through a single slot guarded by one mutex: Put overwrites the
 * slot, and TakeNewer copies it out when its sequence number is above the caller's last one.
 */
#include "latest_frame.h"

namespace firesmoke::cli {

void LatestFrame::Put(cv::Mat image, std::chrono::steady_clock::time_point captured) {
    cv::Mat previous;  // released after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    // taken_ starts true, so the first frame replaces nothing and does not count as dropped.
    if (!taken_) {
        ++dropped_;
    }
    previous = std::move(newest_.image);
    newest_.image = std::move(image);
    newest_.captured = captured;
    ++newest_.sequence;
    taken_ = false;
}

bool LatestFrame::TakeNewer(long& lastSequence, StampedFrame& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (newest_.sequence <= lastSequence || newest_.image.empty()) {
        return false;
    }
    // Copies the cv::Mat header; the pixels stay shared.
    frame = newest_;
    lastSequence = newest_.sequence;
    taken_ = true;
    return true;
}

long LatestFrame::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return newest_.sequence;
}

long LatestFrame::Dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

}  // namespace firesmoke::cli
