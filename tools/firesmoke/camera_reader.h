// A camera's reader thread: reads frames into a LatestFrame, notices stalls and
// ends, and reconnects with a capped exponential backoff.
#ifndef FIRESMOKE_CAMERA_READER_H
#define FIRESMOKE_CAMERA_READER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "latest_frame.h"
#include "stream_source.h"

namespace firesmoke::cli {

enum class Health { kConnecting, kLive, kStalled, kFailed };

/// "connecting", "live", "stalled", "failed".
const char* HealthName(Health health);

struct ReaderTiming {
    double stallS = 5.0;          ///< no frame for this long while live: stalled
    double reconnectMinS = 0.5;   ///< first wait before opening again
    double reconnectMaxS = 30.0;  ///< the wait doubles per attempt without a frame, up to this
};

struct HealthChange {
    std::string camera;
    Health health = Health::kConnecting;
    std::string reason;  ///< why, e.g. "end of stream" or the open error; may be empty
};

/// Called on the reader's or the checker's thread, one change at a time, in order.
using HealthListener = std::function<void(const HealthChange&)>;

class CameraReader {
public:
    CameraReader(std::string camera, SourceOpener opener, ReaderTiming timing, HealthListener listener);
    ~CameraReader();
    CameraReader(const CameraReader&) = delete;
    CameraReader& operator=(const CameraReader&) = delete;

    void Start();
    /// Asks the thread to end without waiting for it.
    void RequestStop();
    /// Asks the thread to end and joins it. A read in progress is waited for (the
    /// source's read timeout bounds it).
    void Stop();

    /// Reports a stall when the camera is live and its last frame is older than the
    /// stall time; called periodically by whoever watches the readers.
    void CheckStall(std::chrono::steady_clock::time_point now);

    LatestFrame& Frames() { return frames_; }
    Health CurrentHealth() const;
    /// Connections opened after the first one.
    long Reconnects() const { return reconnects_; }

private:
    void Run();
    void SetHealth(Health health, const std::string& reason);
    /// Sleeps @p seconds unless stopped first; false when stopped.
    bool Wait(double seconds);

    std::string camera_;
    SourceOpener opener_;
    ReaderTiming timing_;
    HealthListener listener_;
    LatestFrame frames_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    Health health_ = Health::kConnecting;
    bool announced_ = false;  // the first state is reported even when it is the initial one
    std::chrono::steady_clock::time_point lastFrame_;
    std::mutex emitMutex_;  // keeps the listener's calls in order
    std::atomic<long> reconnects_{0};
    std::thread thread_;
};

}  // namespace firesmoke::cli

#endif  // FIRESMOKE_CAMERA_READER_H
