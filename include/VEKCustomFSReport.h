/// @file VEKCustomFSReport.h
/// @brief What the detector decided about each track of a camera's frame: for tools that
/// explain a result (firesmoke eval --explain), not needed by hosts.
#ifndef VEK_CUSTOM_FS_REPORT_H
#define VEK_CUSTOM_FS_REPORT_H

#include <opencv2/core.hpp>
#include <string>
#include <vector>

/// @brief One track of a camera: a region that the candidate stage proposed and the
/// temporal verifier follows over the camera's frames.
struct VEKTrackVerdict {
    int trackId = 0;         ///< stable while the track lives
    int classId = 0;         ///< 0 fire, 2 smoke
    cv::Rect box;            ///< latest box, in the caller's image coordinates
    bool seenNow = false;    ///< the candidate stage proposed it in this frame
    bool confirmed = false;  ///< its evidence holds (reported when seenNow)
    /// The learned model's median confidence over the window, 0.5 at its calibrated
    /// operating point, before motion and colour weigh in; < 0 without a learned model.
    float model = -1.0f;
    /// The evidence it lacks, by cue name, comma-separated; empty when confirmed.
    /// "votes": too few confident frames over the vote window; "moving": its box has not
    /// changed; "flicker", "light", "bodies": its flame colour does not flicker, is darker
    /// than its surroundings, or is scattered over many small spots (fire only); "local",
    /// "lasting": its box moves no more than its surroundings, or it has not been followed
    /// for long enough (smoke only).
    std::string heldBy;
};

/// @brief The verdicts of one frame of one camera.
struct VEKFrameReport {
    double elapsed = 0.0;  ///< seconds that the frame stood for in the camera's time
    std::vector<VEKTrackVerdict> tracks;
};

#endif  // VEK_CUSTOM_FS_REPORT_H
