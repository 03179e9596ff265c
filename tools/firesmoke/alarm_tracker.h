// Turns one camera's confirmed detections into alarms: an alarm of a class starts
// with its first detection and ends once the class has been quiet for a while.
#ifndef FIRESMOKE_ALARM_TRACKER_H
#define FIRESMOKE_ALARM_TRACKER_H

#include <array>
#include <chrono>
#include <map>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "IVEKCustomClass.h"

namespace firesmoke::cli {

using WallClock = std::chrono::system_clock;

struct AlarmEvent {
    bool start = true;  ///< false: the alarm ended
    int classId = -1;
    float confidence = 0.0f;  ///< start: the detection's; end: the highest seen during the alarm
    cv::Rect box;             ///< the box of that detection
    WallClock::time_point startTime;
    WallClock::time_point endTime;  ///< end events only
};

class AlarmTracker {
public:
    explicit AlarmTracker(double quietS) : quietS_(quietS) {}

    /// Feeds the confirmed detections of one analysed frame (empty when nothing was
    /// confirmed or no new frame came) at steady time @p nowS and wall time @p wall.
    /// Returns the alarms that start (one per class newly seen) and end (classes
    /// unseen for the quiet time).
    std::vector<AlarmEvent> Update(const std::vector<CustomDetection>& detections, double nowS,
                                   WallClock::time_point wall);

    /// Ends every open alarm (at shutdown).
    std::vector<AlarmEvent> Finish(WallClock::time_point wall);

    bool Active() const { return !open_.empty(); }

private:
    struct Open {
        WallClock::time_point start;
        double lastSeenS = 0.0;
        float peak = 0.0f;
        cv::Rect peakBox;
    };
    double quietS_;
    std::map<int, Open> open_;
};

/// True when the centre of @p box (in pixels of a frame of @p frame size) lies inside
/// one of @p rects (fractions x, y, width, height of the frame; edges included).
bool InExclusiveRect(const cv::Rect& box, cv::Size frame, const std::vector<std::array<float, 4>>& rects);

}  // namespace firesmoke::cli

#endif  // FIRESMOKE_ALARM_TRACKER_H
