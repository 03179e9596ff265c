// A camera's frames as `firesmoke watch` reads them: one connection to a URL, a
// video file or a device, which ends or stalls and is then opened anew.
#ifndef FIRESMOKE_STREAM_SOURCE_H
#define FIRESMOKE_STREAM_SOURCE_H

#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

namespace firesmoke::cli {

class StreamSource {
public:
    virtual ~StreamSource() = default;
    /// The next frame, decoded into @p image; false when the stream ended, broke or
    /// gave nothing for its read timeout.
    virtual bool Read(cv::Mat& image) = 0;
};

/// Opens a camera's source: null, with the cause in @p error, when it cannot be opened.
using SourceOpener = std::function<std::unique_ptr<StreamSource>(std::string& error)>;

/// An opener for @p url: a device index (all digits), a URL (rtsp://, http://,
/// udp://, ...) read with FFmpeg, whose opening and reading give up after
/// @p timeoutS, or a video file, read at its own frame rate (so that a file
/// behaves like a camera and, reopened at its end, like a looping one).
SourceOpener OpenCvOpener(const std::string& url, double timeoutS);

}  // namespace firesmoke::cli

#endif  // FIRESMOKE_STREAM_SOURCE_H
