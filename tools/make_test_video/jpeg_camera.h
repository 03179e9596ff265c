// What a camera that sends each picture as its own JPEG (MJPEG, or a snapshot stream)
// at a low quality would have delivered: a clip's frames compressed again, one by one.
#ifndef FIRESMOKE_JPEG_CAMERA_H
#define FIRESMOKE_JPEG_CAMERA_H

#include <opencv2/core.hpp>

namespace firesmoke {

/// Lowest JPEG quality that `firesmoke eval --jpeg-quality` takes; 0 there means none.
constexpr int kMinJpegQuality = 5;

/// @brief Compresses an 8-bit BGR or grey frame as a JPEG of @p quality and decodes it back
/// in place. Each frame is compressed on its own, as an MJPEG camera does: its 8x8 blocks,
/// their ringing and the colour smeared over 2x2 pixels differ from frame to frame wherever
/// the picture changes, and even where only its noise does.
/// @param frame 8-bit, 1 or 3 channels; empty or @p quality of 0 leaves it as it is.
/// @param quality the encoder's quality, kMinJpegQuality to 100 (higher keeps more detail);
///                0 leaves the frame as it is.
/// @throws cv::Exception when the frame cannot be encoded or decoded.
void CompressAsJpeg(cv::Mat& frame, int quality);

}  // namespace firesmoke

#endif  // FIRESMOKE_JPEG_CAMERA_H
