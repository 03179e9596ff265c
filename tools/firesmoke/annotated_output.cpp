/*
 * Writes annotated frames to a video, a single image or a folder of images, depending on the kind
 * of input. CreateAnnotatedOutput picks the class, whose constructor checks the path, so an
 * unusable output can be refused before any frame is processed. Each frame then goes through
 * Write, and Close comes last. Failures found here are thrown as CliError.
 */
#include "annotated_output.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <system_error>

#include "cli_error.h"
#include "output_paths.h"
#include "utf8_path.h"

namespace firesmoke::cli {

namespace fs = std::filesystem;

namespace {

// "Clip.MP4" gives ".mp4", and a path without an extension gives an empty string.
std::string LowerExtension(const std::string& path) {
    std::string ext = Utf8(PathFromUtf8(path).extension());
    // tolower is undefined for negative values, which plain char can hold for UTF-8 bytes, hence
    // the unsigned char parameter.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

void WriteImage(const std::string& path, const cv::Mat& image) {
    bool written = false;
    try {
        // imwrite can fail by returning false or by throwing, for instance on an unknown
        // extension; both end in the same CliError.
        written = cv::imwrite(path, image);
    } catch (const cv::Exception&) {
        written = false;
    }
    if (!written) {
        throw CliError("cannot write " + path);
    }
}

class VideoOutput : public AnnotatedOutput {
public:
    // Settles the codec from the extension but does not open the writer, because the frame size is
    // known only at the first Write.
    VideoOutput(const std::string& path, double fps) : path_(path), fps_(fps) {
        CheckOutputFile(path, "--out");
        const std::string ext = LowerExtension(path);
        if (ext == ".mp4") {
            fourcc_ = cv::VideoWriter::fourcc('m', 'p', '4', 'v');
        } else if (ext == ".avi") {
            fourcc_ = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
        } else {
            throw CliError("--out " + path + ": a video output must end in .mp4 or .avi");
        }
    }
    // Finalises the file even when an exception skips the explicit Close; releasing a writer twice
    // does no harm.
    ~VideoOutput() override { Close(); }

    void Write(const Frame&, const cv::Mat& annotated) override {
        if (!writer_.isOpened()) {
            // The first frame fixes the size for the whole video.
            size_ = annotated.size();
            if (!writer_.open(path_, fourcc_, fps_, size_, true)) {
                throw CliError("cannot open the video writer for " + path_);
            }
        }
        if (annotated.size() == size_) {
            writer_.write(annotated);
        } else {
            cv::Mat resized;
            // The writer needs frames of the size it was opened with. The picture is stretched to
            // fit, so a 640x480 frame in a 1280x720 video changes its proportions.
            cv::resize(annotated, resized, size_);
            writer_.write(resized);
        }
    }

    // Must follow the last Write, since a further one would open path_ again.
    void Close() override { writer_.release(); }

private:
    std::string path_;
    double fps_;
    int fourcc_ = 0;
    cv::Size size_;
    cv::VideoWriter writer_;
};

class ImageOutput : public AnnotatedOutput {
public:
    explicit ImageOutput(const std::string& path) : path_(path) { CheckOutputImage(path, "--out"); }
    // Each call replaces the same file, so the last frame written is the one that remains.
    void Write(const Frame&, const cv::Mat& annotated) override { WriteImage(path_, annotated); }
    void Close() override {}

private:
    std::string path_;
};

class FolderOutput : public AnnotatedOutput {
public:
    explicit FolderOutput(const std::string& path) : folder_(PathFromUtf8(path)) {
        std::error_code ec;
        // The error_code overloads do not throw, which leaves it to the checks here to report
        // problems as CliError.
        if (fs::exists(folder_, ec) && !fs::is_directory(folder_, ec)) {
            throw CliError("--out " + path + ": exists and is not a folder");
        }
        // An existing folder is not an error for create_directories, and missing parents are
        // created as well.
        fs::create_directories(folder_, ec);
        if (ec) {
            throw CliError("--out " + path + ": cannot create the folder: " + ec.message());
        }
    }
    void Write(const Frame& frame, const cv::Mat& annotated) override {
        // Only the stem of a named frame is used: "in/room.jpg" becomes "room.png" in the folder,
        // and an unnamed frame with index 12 becomes "frame12.png".
        const std::string stem = frame.name.empty() ? "frame" + std::to_string(frame.index)
                                                    : Utf8(PathFromUtf8(frame.name).stem());
        WriteImage(Utf8(folder_ / PathFromUtf8(stem + ".png")), annotated);
    }
    void Close() override {}

private:
    fs::path folder_;
};

}  // namespace

// Only the video output uses fps. The constructors may throw CliError, which passes to the caller.
std::unique_ptr<AnnotatedOutput> CreateAnnotatedOutput(const std::string& path, InputKind kind, double fps) {
    switch (kind) {
        case InputKind::kImageFile:
            return std::make_unique<ImageOutput>(path);
        case InputKind::kImageFolder:
            return std::make_unique<FolderOutput>(path);
        // Files, cameras and streams all yield a sequence of frames and share the video output
        // below the switch.
        case InputKind::kVideoFile:
        case InputKind::kCamera:
        case InputKind::kStream:
            break;
    }
    return std::make_unique<VideoOutput>(path, fps);
}

}  // namespace firesmoke::cli
