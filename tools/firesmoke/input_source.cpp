/*
 * Works out what an input text refers to and delivers its frames one at a time through a common
 * interface. ClassifyInput settles the kind and collects the image paths; OpenSource then builds a
 * video or image source from that result, and the caller calls Next until it returns false. Input
 * that cannot be used at all raises CliError during classification or opening, whereas an
 * undecodable image in a folder costs a warning and is passed over.
 */
#include "input_source.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <ostream>

#include "cli_error.h"
#include "utf8_path.h"

namespace firesmoke::cli {

namespace fs = std::filesystem;

namespace {

// Stands in when a capture reports no usable rate, and is the nominal rate of still images.
constexpr double kFallbackFps = 25.0;

// The limit of 6 digits keeps std::stoi in ClassifyInput within int range. The unsigned char
// parameter matters because isdigit is undefined for negative values.
bool AllDigits(const std::string& text) {
    return !text.empty() && text.size() <= 6 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Needs a non-empty scheme made of letters, digits, '+', '-' or '.' before "://". A drive path
// such as C:/clips does not match, having a single slash.
bool LooksLikeUrl(const std::string& text) {
    const auto scheme = text.find("://");
    return scheme != std::string::npos && scheme > 0 &&
           std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(scheme), [](unsigned char c) {
               return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
           });
}

bool IsImageFile(const fs::path& path) {
    try {
        return cv::haveImageReader(Utf8(path));
    } catch (const cv::Exception&) {
        return false;
    }
}

class VideoSource : public FrameSource {
public:
    VideoSource(const InputSpec& input) : live_(IsLive(input.kind)) {
        // The two calls pick different overloads: a camera opens by number, files and streams by
        // text.
        const bool opened =
            input.kind == InputKind::kCamera ? capture_.open(input.cameraIndex) : capture_.open(input.text);
        const std::string what = input.kind == InputKind::kCamera   ? "camera " + input.text
                                 : input.kind == InputKind::kStream ? "stream " + input.text
                                                                    : "video " + input.text;
        if (!opened) {
            throw CliError("cannot open " + what);
        }
        // Reading the first frame now tells an undecodable file from an empty result.
        if (!capture_.read(first_) || first_.empty()) {
            throw CliError("cannot decode " + what + ": no frame could be read");
        }
        const double fps = capture_.get(cv::CAP_PROP_FPS);
        // NaN, zero, negative and absurdly high rates are replaced, since Next divides by this
        // value.
        fps_ = std::isfinite(fps) && fps > 0.0 && fps < 1000.0 ? fps : kFallbackFps;
        const double count = capture_.get(cv::CAP_PROP_FRAME_COUNT);
        // 0 means the length is unknown, which is always so for live input.
        total_ = !live_ && std::isfinite(count) && count > 0.0 ? static_cast<long>(count) : 0;
        // Starts after the first frame was read, so the time taken to connect is not part of the
        // frame times.
        start_ = std::chrono::steady_clock::now();
    }

    bool Next(Frame& frame) override {
        if (!first_.empty()) {
            // Hands out the frame the constructor read, so frame 0 is not lost. Emptying first_
            // then sends later calls to the capture.
            frame.image = first_;
            first_ = cv::Mat();
        } else if (!capture_.read(frame.image) || frame.image.empty()) {
            return false;
        }
        frame.index = next_++;
        // Live frames are stamped with the time elapsed, including what the caller spent between
        // calls. File frames are timed by position: frame 50 at 25 frames/s is at 2.0 s however
        // long processing takes.
        frame.timeS = live_ ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count()
                            : static_cast<double>(frame.index) / fps_;
        return true;
    }

    double Fps() const override { return fps_; }
    long TotalFrames() const override { return total_; }

private:
    bool live_;
    cv::VideoCapture capture_;
    cv::Mat first_;
    double fps_ = kFallbackFps;
    long total_ = 0;
    long next_ = 0;
    std::chrono::steady_clock::time_point start_;
};

class ImageSource : public FrameSource {
public:
    // Keeps a reference to the warnings stream, which must outlive the source. A single image is
    // decoded here as a check, so that failure is an error and not an empty run; front() relies on
    // the list holding that image.
    ImageSource(const InputSpec& input, std::ostream& warnings) : images_(input.images), warnings_(warnings) {
        if (input.kind == InputKind::kImageFile && cv::imread(Utf8(images_.front())).empty()) {
            throw CliError("cannot decode image " + input.text);
        }
    }

    bool Next(Frame& frame) override {
        while (position_ < images_.size()) {
            const fs::path& file = images_[position_++];
            cv::Mat image = cv::imread(Utf8(file), cv::IMREAD_COLOR);
            if (image.empty()) {
                warnings_ << "warning: skipping " << Utf8(file) << ": cannot decode\n";
                continue;
            }
            frame.image = image;
            // The position in the list, so a skipped file leaves a gap: with the second of three
            // undecodable, the indices are 0 and 2.
            frame.index = static_cast<long>(position_ - 1);
            // Clears any time left from an earlier use of the same Frame; still images have none.
            frame.timeS.reset();
            frame.name = Utf8(file.filename());
            return true;
        }
        return false;
    }

    double Fps() const override { return kFallbackFps; }
    // Counts files, including those Next may skip, so fewer frames can arrive.
    long TotalFrames() const override { return static_cast<long>(images_.size()); }

private:
    std::vector<fs::path> images_;
    std::ostream& warnings_;
    size_t position_ = 0;
};

}  // namespace

bool IsLive(InputKind kind) {
    return kind == InputKind::kCamera || kind == InputKind::kStream;
}

// The order of the tests decides ambiguous input: camera number, URL, folder, then file. Videos
// are not opened here, so a bad one shows up in OpenSource.
InputSpec ClassifyInput(const std::string& input) {
    InputSpec result;
    result.text = input;
    const fs::path path = PathFromUtf8(input);
    std::error_code ec;
    // An existing file or folder named "0" wins over camera 0.
    if (AllDigits(input) && !fs::exists(path, ec)) {
        result.kind = InputKind::kCamera;
        result.cameraIndex = std::stoi(input);
        return result;
    }
    if (LooksLikeUrl(input)) {
        result.kind = InputKind::kStream;
        return result;
    }
    if (fs::is_directory(path, ec)) {
        result.kind = InputKind::kImageFolder;
        for (const fs::directory_entry& entry : fs::directory_iterator(path, ec)) {
            if (entry.is_regular_file(ec) && IsImageFile(entry.path())) {
                result.images.push_back(entry.path());
            }
        }
        if (ec) {
            throw CliError("cannot list the folder " + input + ": " + ec.message());
        }
        if (result.images.empty()) {
            throw CliError("no image found in the folder " + input);
        }
        // Directory iteration has no guaranteed order. Sorting makes runs repeatable, but by text:
        // img10.png comes before img2.png.
        std::sort(result.images.begin(), result.images.end());
        return result;
    }
    if (!fs::exists(path, ec)) {
        throw CliError("no such file or folder: " + input);
    }
    if (IsImageFile(path)) {
        result.kind = InputKind::kImageFile;
        result.images.push_back(path);
    } else {
        // Whatever exists and is not a readable image is tried as a video.
        result.kind = InputKind::kVideoFile;
    }
    return result;
}

std::unique_ptr<FrameSource> OpenSource(const InputSpec& input, std::ostream& warnings) {
    if (input.kind == InputKind::kImageFile || input.kind == InputKind::kImageFolder) {
        return std::make_unique<ImageSource>(input, warnings);
    }
    return std::make_unique<VideoSource>(input);
}

}  // namespace firesmoke::cli
