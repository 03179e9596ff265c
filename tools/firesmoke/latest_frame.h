// The one-frame mailbox between a camera's reader and its analysis: a new frame
// replaces the one not yet taken, so a slow detector never builds a backlog.
#ifndef FIRESMOKE_LATEST_FRAME_H
#define FIRESMOKE_LATEST_FRAME_H

#include <chrono>
#include <mutex>
#include <opencv2/core.hpp>

namespace firesmoke::cli {

struct StampedFrame {
    cv::Mat image;
    std::chrono::steady_clock::time_point captured;
    long sequence = 0;  ///< 1 for a reader's first frame, then counting up
};

class LatestFrame {
public:
    /// Stores @p image (which must own its pixels: the reader decodes every frame into a
    /// new cv::Mat) as the newest frame; a frame not yet taken is dropped.
    void Put(cv::Mat image, std::chrono::steady_clock::time_point captured);

    /// The newest frame when it is newer than @p lastSequence (which is then updated).
    bool TakeNewer(long& lastSequence, StampedFrame& frame);

    long Received() const;
    /// Frames replaced before anyone took them.
    long Dropped() const;

private:
    mutable std::mutex mutex_;
    StampedFrame newest_;
    bool taken_ = true;
    long dropped_ = 0;
};

}  // namespace firesmoke::cli

#endif  // FIRESMOKE_LATEST_FRAME_H
