// Which frames of a clip a camera with a lower frame rate would have delivered.
#ifndef FIRESMOKE_FRAME_RATE_CAP_H
#define FIRESMOKE_FRAME_RATE_CAP_H

namespace firesmoke::cli {

/// @brief Whether frame @p index of a clip at @p clipFps frames/s is one that a camera
/// delivering at most @p maxFps frames/s of the same scene would have sent: the first
/// frame of each 1/maxFps-long slice of the clip's time. Frame 0 is always kept, the kept
/// frames are spread as evenly as the clip's frames allow (25 frames/s capped at 10 keeps
/// 3 and 2 frames apart in turn), and their times stay the clip's own.
/// @param index frame index in the clip, from 0.
/// @param clipFps the clip's frame rate, > 0.
/// @param maxFps the cap in frames/s; 0 or less, or at least @p clipFps, keeps every frame.
bool KeptAtFrameRate(long index, double clipFps, double maxFps);

}  // namespace firesmoke::cli

#endif  // FIRESMOKE_FRAME_RATE_CAP_H
