/*
 * Keeps one camera's frames coming on a background thread and reports changes of its health to a
 * listener. Run opens a source, reads it until a read fails, waits and opens again; each frame
 * goes to frames_ with its arrival time. CheckStall, called from another thread, notices silence
 * while a read is still blocked. mutex_ guards stop_, health_, announced_ and lastFrame_, while
 * emitMutex_, taken before mutex_, covers a change together with its report. stop_ is never
 * cleared, so a stopped reader cannot be started again.
 */
#include "camera_reader.h"

#include <algorithm>
#include <cstdio>

namespace firesmoke::cli {

namespace {

using Clock = std::chrono::steady_clock;

std::string Seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3g s", value);
    return text;
}

}  // namespace

const char* HealthName(Health health) {
    switch (health) {
        case Health::kConnecting:
            return "connecting";
        case Health::kLive:
            return "live";
        case Health::kStalled:
            return "stalled";
        case Health::kFailed:
            return "failed";
    }
    return "unknown";
}

CameraReader::CameraReader(std::string camera, SourceOpener opener, ReaderTiming timing,
                           HealthListener listener)
    : camera_(std::move(camera)),
      opener_(std::move(opener)),
      timing_(timing),
      listener_(std::move(listener)) {}

CameraReader::~CameraReader() {
    Stop();
}

void CameraReader::Start() {
    // A second call while the thread is joinable would end the program: assigning to a joinable
    // std::thread calls std::terminate.
    thread_ = std::thread([this] { Run(); });
}

void CameraReader::RequestStop() {
    {
        // Set under the lock so that Wait cannot check stop_, miss the notification and then sleep
        // its full time.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
}

void CameraReader::Stop() {
    RequestStop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

Health CameraReader::CurrentHealth() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return health_;
}

void CameraReader::SetHealth(Health health, const std::string& reason) {
    // Held until the listener returns, so that a change from CheckStall cannot overtake this one.
    // mutex_ is released by then: the listener may call CurrentHealth, but calling CheckStall on
    // the same reader would lock emitMutex_ twice.
    std::lock_guard<std::mutex> emit(emitMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (announced_ && health_ == health && health != Health::kFailed) {
            return;
        }
        announced_ = true;
        health_ = health;
    }
    if (listener_) {
        listener_(HealthChange{camera_, health, reason});
    }
}

void CameraReader::CheckStall(Clock::time_point now) {
    std::lock_guard<std::mutex> emit(emitMutex_);
    double silentS = 0.0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (health_ != Health::kLive) {
            return;
        }
        silentS = std::chrono::duration<double>(now - lastFrame_).count();
        if (silentS < timing_.stallS) {
            return;
        }
        health_ = Health::kStalled;
    }
    if (listener_) {
        listener_(HealthChange{camera_, Health::kStalled, "no frame for " + Seconds(silentS)});
    }
}

bool CameraReader::Wait(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stop_; });
}

void CameraReader::Run() {
    double backoff = timing_.reconnectMinS;
    bool first = true;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) {
                return;
            }
        }
        if (!first) {
            ++reconnects_;
        }
        first = false;
        // After a lost stream this is dropped as a repeat of the kConnecting that carried the
        // reason.
        SetHealth(Health::kConnecting, "");
        std::string error;
        std::unique_ptr<StreamSource> source = opener_(error);
        if (!source) {
            SetHealth(Health::kFailed, error + "; next attempt in " + Seconds(backoff));
            if (!Wait(backoff)) {
                return;
            }
            // With the default timing the waits run 0.5, 1, 2, 4, 8, 16, 30, 30 s. A source that
            // opens but gives no frame lengthens them too.
            backoff = std::min(backoff * 2.0, timing_.reconnectMaxS);
            continue;
        }
        bool gotFrame = false;
        int framesSinceStall = 0;
        for (;;) {
            cv::Mat image;  // a new buffer per frame: the previous one may still be analysed
            const bool ok = source->Read(image);
            const Clock::time_point now = Clock::now();
            bool stopping = false;
            bool stalled = false;
            double silentS = 0.0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stopping = stop_;
                if (ok) {
                    lastFrame_ = now;
                } else if (gotFrame) {
                    silentS = std::chrono::duration<double>(now - lastFrame_).count();
                    // A read may give up before CheckStall has run: with stallS 5 and a read
                    // failing 6 s after the last frame, silentS alone makes this a stall.
                    stalled = health_ == Health::kStalled || silentS >= timing_.stallS;
                }
            }
            if (stopping) {
                return;
            }
            if (!ok) {
                std::string reason;
                if (!gotFrame) {
                    reason = "no frame after opening";
                } else if (stalled) {
                    // silentS is short here when one frame came after the stall and renewed
                    // lastFrame_ without making the camera live.
                    reason =
                        silentS >= timing_.stallS ? "stalled: no frame for " + Seconds(silentS) : "stalled";
                } else {
                    reason = "end of stream";
                }
                const double wait = gotFrame ? timing_.reconnectMinS : backoff;
                if (!gotFrame) {
                    SetHealth(Health::kFailed, reason + "; next attempt in " + Seconds(wait));
                    backoff = std::min(backoff * 2.0, timing_.reconnectMaxS);
                } else {
                    if (stalled) {
                        SetHealth(Health::kStalled, reason);
                    }
                    SetHealth(Health::kConnecting, reason + "; reconnecting in " + Seconds(wait));
                }
                source.reset();
                if (!Wait(wait)) {
                    return;
                }
                break;
            }
            if (!gotFrame) {
                gotFrame = true;
                backoff = timing_.reconnectMinS;
            }
            frames_.Put(std::move(image), now);
            // After a stall, one frame is not yet a live camera: FFmpeg hands out the frame
            // left in its decoder when a read gives up. The second frame in a row is.
            if (CurrentHealth() == Health::kStalled && ++framesSinceStall < 2) {
                continue;
            }
            framesSinceStall = 0;
            SetHealth(Health::kLive, "");
        }
    }
}

}  // namespace firesmoke::cli
