// The time between a camera's frames, from the caller's timestamps or the steady
// clock. The verifier weighs each frame by it, so that its rules ask for seconds of
// evidence rather than a number of frames.
#pragma once

namespace firesmoke {

/// @brief Turns a camera's frame timestamps into the seconds each frame stands for.
///
/// Frames closer than kMinPeriod (a host that reads a file as fast as it can, or a
/// camera above 60 frames per second) count as kMinPeriod apart, and frames further
/// apart than kMaxPeriod (a stall, a camera at one frame in several seconds) as
/// kMaxPeriod, so that one frame never stands for more than a second of evidence.
/// Not thread-safe: it belongs to one camera's state.
class FrameClock {
public:
    static constexpr double kMinPeriod = 1.0 / 60.0;    ///< seconds
    static constexpr double kMaxPeriod = 1.0;           ///< seconds
    static constexpr double kFirstPeriod = 1.0 / 25.0;  ///< what the first frame stands for

    /// @brief Seconds that the frame at @p timestamp stands for, within [kMinPeriod, kMaxPeriod].
    /// @param timestamp seconds on any clock that the camera's frames share.
    /// @param backwards set when @p timestamp is not after the previous frame's (or not
    ///                  finite); the frame then counts as kMinPeriod after it.
    double Advance(double timestamp, bool& backwards);

    /// @brief Notes that the detector's work on the last frame ended at @p timestamp, on
    /// the clock of Advance.
    void Finished(double timestamp) {
        finished_ = timestamp;
        hasFinished_ = started_;
    }

    /// @brief Of @p elapsed (what Advance gave for the frame at @p timestamp), the seconds
    /// since the detector's work on the previous frame ended, within [0, @p elapsed];
    /// @p elapsed itself when that end is not known.
    ///
    /// On the steady clock the time between two calls holds the detector's own work on the
    /// first. What is left is the host's pace: near 0 for a host that hands over frames as
    /// fast as the detector takes them, near the camera's period for a host that waits for
    /// its camera. Work that may run more often on a slow camera is paced by this, so that
    /// its own cost never makes the camera look slower.
    double SinceFinished(double timestamp, double elapsed) const;

    /// @brief Forgets the previous frame.
    void Reset() {
        started_ = false;
        hasFinished_ = false;
    }

private:
    bool started_ = false;
    double last_ = 0.0;
    bool hasFinished_ = false;
    double finished_ = 0.0;
};

}  // namespace firesmoke
