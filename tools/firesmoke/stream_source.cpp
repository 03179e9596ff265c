/*
 * Turns a URL, file or device number into a source of frames read through cv::VideoCapture. The
 * opener holds copies of its arguments, so it can be called again after a stream ends; a call
 * classifies the input, opens a fresh capture and hands it to OpenCvSource. The exceptions it
 * catches become a null result with the cause in error.
 */
#include "stream_source.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <opencv2/videoio.hpp>
#include <thread>
#include <vector>

#include "cli_error.h"
#include "input_source.h"

namespace firesmoke::cli {

namespace {

using Clock = std::chrono::steady_clock;

class OpenCvSource : public StreamSource {
public:
    // cv::VideoCapture cannot be moved (a copy shares the opened reader), so the source
    // takes over the one object that was opened.
    OpenCvSource(std::unique_ptr<cv::VideoCapture> capture, bool paced)
        : capture_(std::move(capture)), paced_(paced) {
        const double fps = capture_->get(cv::CAP_PROP_FPS);
        // A rate that is zero, negative, not finite or at least 1000 falls back to 25 frames a
        // second, 40 ms a frame.
        period_ = std::chrono::duration<double>(std::isfinite(fps) && fps > 0.0 && fps < 1000.0 ? 1.0 / fps
                                                                                                : 1.0 / 25.0);
        next_ = Clock::now();
    }

    bool Read(cv::Mat& image) override {
        if (paced_) {
            std::this_thread::sleep_until(next_);
            // After a delay the schedule restarts from now: at 40 ms a frame, a 100 ms stall
            // shifts the later frames instead of releasing a burst of overdue ones.
            next_ = std::max(next_ + std::chrono::duration_cast<Clock::duration>(period_), Clock::now());
        }
        return capture_->read(image) && !image.empty();
    }

private:
    std::unique_ptr<cv::VideoCapture> capture_;
    bool paced_;
    std::chrono::duration<double> period_;
    Clock::time_point next_;
};

}  // namespace

SourceOpener OpenCvOpener(const std::string& url, double timeoutS) {
    return [url, timeoutS](std::string& error) -> std::unique_ptr<StreamSource> {
        InputSpec input;
        try {
            input = ClassifyInput(url);
        } catch (const CliError& e) {
            error = e.what();
            return nullptr;
        }
        auto capture = std::make_unique<cv::VideoCapture>();
        const int timeoutMs = static_cast<int>(std::lround(timeoutS * 1000.0));
        bool opened = false;
        try {
            if (input.kind == InputKind::kCamera) {
                opened = capture->open(input.cameraIndex);
            } else if (input.kind == InputKind::kStream) {
                // The limits go in with the open call because the first one governs the opening
                // itself; 2.5 s becomes 2500 ms.
                opened = capture->open(url, cv::CAP_FFMPEG,
                                       std::vector<int>{cv::CAP_PROP_OPEN_TIMEOUT_MSEC, timeoutMs,
                                                        cv::CAP_PROP_READ_TIMEOUT_MSEC, timeoutMs});
            } else if (input.kind == InputKind::kVideoFile) {
                opened = capture->open(url);
            } else {
                error = url + " is an image, not a video, stream or camera";
                return nullptr;
            }
        } catch (const cv::Exception& e) {
            error = e.what();
            return nullptr;
        }
        if (!opened) {
            error = "cannot open " + url;
            return nullptr;
        }
        // Just a file is paced, since a live source sets its own speed.
        return std::make_unique<OpenCvSource>(std::move(capture), input.kind == InputKind::kVideoFile);
    };
}

}  // namespace firesmoke::cli
