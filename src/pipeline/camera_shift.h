// Per-frame camera shift: how far the whole picture moved since the previous frame, and
// the previous frame moved with it. A camera on a mast or a wall that wind or traffic shakes
// moves every edge of the scene back and forth; compared pixel by pixel, a still sign or a
// sunlit cloud then "flickers" and "moves" as flames do. Compared with the previous frame
// moved onto the new one, only what moved in the scene changes.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

namespace firesmoke {

/// @brief Per-thread buffers of EstimateShift and AlignPrevious, reused from frame to frame.
struct ShiftScratch {
    static constexpr int kLevels = 3;                      ///< full, 1/2 and 1/4 size
    cv::Mat grayLevels[kLevels], previousLevels[kLevels];  ///< both frames, smoothed, at each size
    cv::Mat rows;                                          ///< Smooth's rows, smoothed along x
    std::vector<cv::Point> points;  ///< sample points with enough texture to show a shift
    std::vector<cv::Point2f> gradients;
    std::vector<float> residuals, sorted;
};

/// Shifts shorter than this (pixels) are taken as none: the previous frame is used as it
/// is. A still camera's estimate wanders by a few hundredths of a pixel.
constexpr float kMinShift = 0.1f;

/// Shifts longer than this (pixels of the working frame) are beyond the estimate's reach,
/// and the previous frame is used as it is: a pan or a cut, not a shake.
constexpr float kMaxShift = 8.0f;

/// @brief The translation of the whole picture from @p previous to @p gray: the picture
/// content at x in @p previous is at x + shift in @p gray. Estimated by Lucas-Kanade for a
/// translation, coarse to fine (quarter, half, then full size), on a grid of points with texture;
/// points that disagree with the rest (flames, people, cars) are weighed down (Tukey), so
/// that what moves in the scene does not pass for the camera.
/// @param gray the new grey working frame (8-bit).
/// @param previous the frame before it, of the same size; empty or of another size gives 0.
/// @param scratch the calling thread's buffers; nothing in them outlives the call.
/// @return the shift, pixels; (0, 0) when the frames show too little texture to tell, or the
/// estimate is longer than kMaxShift.
cv::Point2f EstimateShift(const cv::Mat& gray, const cv::Mat& previous, ShiftScratch& scratch);

/// @brief A camera's shake, as against its drift. A shake moves the picture back and forth
/// from one frame to the next; a pan, or clouds, water or smoke that fill the frame and
/// carry the estimate with them, move it the same way frame after frame. Only the shake is
/// taken out of the comparison with the previous frame: aligning a drifting sky would make
/// the still sun in it move.
class ShakeFilter {
public:
    /// Share of a new shift that the drift takes in (an average over about 10 pictures).
    static constexpr float kDriftRate = 0.1f;

    /// @brief Forgets the drift (new camera or new frame size).
    void Reset() { drift_ = cv::Point2f(); }

    /// @brief The shake in @p shift (EstimateShift): the shift less the drift of the pictures
    /// before it; then the drift takes the shift in. A shift shorter than kMinShift (a still
    /// camera, a repeated picture) leaves the drift as it is.
    cv::Point2f Shake(cv::Point2f shift);

    /// @brief The drift: the average shift of recent pictures, pixels per picture.
    cv::Point2f Drift() const { return drift_; }

private:
    cv::Point2f drift_;
};

/// @brief The previous frame as it would look after the camera's @p shift: @p previous moved
/// by it (bilinear; the uncovered edge repeats the border) into @p aligned, or @p previous
/// itself when the shift is shorter than kMinShift.
/// @return the frame to compare the new one with: @p aligned or @p previous.
const cv::Mat& AlignPrevious(const cv::Mat& previous, cv::Point2f shift, cv::Mat& aligned);

}  // namespace firesmoke
