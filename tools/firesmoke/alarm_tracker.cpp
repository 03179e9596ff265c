/*
 * Keeps one open alarm per class and reports when it starts and ends. Update reduces a frame to
 * the best detection of each class, opens or refreshes alarms from those, then closes the ones
 * that have been quiet long enough; Finish closes the rest. Quiet time is measured on nowS, while
 * the wall time is only passed through into events. InExclusiveRect is independent of this state.
 */
#include "alarm_tracker.h"

namespace firesmoke::cli {

std::vector<AlarmEvent> AlarmTracker::Update(const std::vector<CustomDetection>& detections, double nowS,
                                             WallClock::time_point wall) {
    std::vector<AlarmEvent> events;
    std::map<int, const CustomDetection*> best;
    for (const CustomDetection& d : detections) {
        // A new class gets a null slot. On equal confidence the earlier detection stays. The
        // pointers refer into detections, so best must not outlive this call.
        const CustomDetection*& slot = best[d.classId];
        if (slot == nullptr || d.confidence > slot->confidence) {
            slot = &d;
        }
    }
    for (const auto& [classId, detection] : best) {
        auto found = open_.find(classId);
        if (found == open_.end()) {
            Open alarm{wall, nowS, detection->confidence, detection->box};
            open_.emplace(classId, alarm);
            events.push_back(AlarmEvent{true, classId, detection->confidence, detection->box, wall, {}});
            continue;
        }
        Open& alarm = found->second;
        // Refreshed before the closing loop, so a class seen in this frame keeps its alarm however
        // long the gap was.
        alarm.lastSeenS = nowS;
        if (detection->confidence > alarm.peak) {
            alarm.peak = detection->confidence;
            alarm.peakBox = detection->box;
        }
    }
    for (auto it = open_.begin(); it != open_.end();) {
        // With quietS_ = 5 and a last sighting at 10.0, the alarm ends at the first Update with
        // nowS of 15.0 or more.
        if (best.count(it->first) == 0 && nowS - it->second.lastSeenS >= quietS_) {
            events.push_back(
                AlarmEvent{false, it->first, it->second.peak, it->second.peakBox, it->second.start, wall});
            // erase returns the next element; the erased iterator must not be advanced.
            it = open_.erase(it);
        } else {
            ++it;
        }
    }
    return events;
}

std::vector<AlarmEvent> AlarmTracker::Finish(WallClock::time_point wall) {
    std::vector<AlarmEvent> events;
    for (const auto& [classId, alarm] : open_) {
        events.push_back(AlarmEvent{false, classId, alarm.peak, alarm.peakBox, alarm.start, wall});
    }
    // The tracker is empty again, so a later detection would start a new alarm.
    open_.clear();
    return events;
}

bool InExclusiveRect(const cv::Rect& box, cv::Size frame, const std::vector<std::array<float, 4>>& rects) {
    const double cx = box.x + box.width / 2.0;
    const double cy = box.y + box.height / 2.0;
    for (const auto& r : rects) {
        // In a 640x480 frame, {0.5, 0, 0.5, 1} spans x 320 to 640; a box at x = 300 with width 40
        // has its centre at 320 and counts as inside.
        const double x0 = static_cast<double>(r[0]) * frame.width;
        const double y0 = static_cast<double>(r[1]) * frame.height;
        const double x1 = x0 + static_cast<double>(r[2]) * frame.width;
        const double y1 = y0 + static_cast<double>(r[3]) * frame.height;
        if (cx >= x0 && cx <= x1 && cy >= y0 && cy <= y1) {
            return true;
        }
    }
    return false;
}

}  // namespace firesmoke::cli
