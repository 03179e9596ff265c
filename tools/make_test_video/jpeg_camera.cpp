/*
 * Passes a frame through an in-memory JPEG encode and decode, so the compression losses end up in
 * its pixels.
 */
#include "jpeg_camera.h"

#include <opencv2/imgcodecs.hpp>
#include <vector>

namespace firesmoke {

void CompressAsJpeg(cv::Mat& frame, int quality) {
    if (frame.empty() || quality <= 0) {
        return;
    }
    CV_Assert(frame.depth() == CV_8U && (frame.channels() == 1 || frame.channels() == 3));
    CV_Assert(quality >= kMinJpegQuality && quality <= 100);
    std::vector<uchar> bytes;
    CV_Assert(cv::imencode(".jpg", frame, bytes, {cv::IMWRITE_JPEG_QUALITY, quality}));
    // Grey must be requested explicitly: IMREAD_COLOR would return three channels and fail the
    // type check below.
    const cv::Mat decoded =
        cv::imdecode(bytes, frame.channels() == 1 ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR);
    CV_Assert(decoded.size() == frame.size() && decoded.type() == frame.type());
    decoded.copyTo(frame);
}

}  // namespace firesmoke
