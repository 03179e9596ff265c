// What held back the tracks of one clip: `firesmoke eval --explain`. Collects the
// detector's verdict on every track of every frame and sums, per cue, how long it
// held back a track that had its votes (so that only that cue stood between the
// track and an alarm, or it together with other cues).
#ifndef FIRESMOKE_TRACK_EXPLAINER_H
#define FIRESMOKE_TRACK_EXPLAINER_H

#include <VEKCustomFSReport.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace firesmoke::cli {

/// Per cue, what it held back in one clip.
struct CueHold {
    int tracks = 0;        ///< tracks that it held back at least once while they had their votes
    double seconds = 0.0;  ///< clip time during which it held back such a track
};

/// The explanation of one clip.
struct ClipExplanation {
    int fireTracks = 0, smokeTracks = 0;  ///< tracks proposed, by class
    int confirmedTracks = 0;              ///< of those, confirmed at some frame
    int votesOnlyTracks = 0;              ///< never had enough votes (held back by "votes" alone or more)
    int votesOnlyConfident = 0;  ///< of those, the model was confident at some frame (median >= 0.5):
                                 ///< motion and colour took its votes away
    std::map<std::string, CueHold> held;  ///< cue name -> what it held back, for tracks with their votes

    /// "fire tracks 3, smoke tracks 1, confirmed 1; with their votes held back by flicker (1 track, 2.4 s)"
    std::string Text() const;
    nlohmann::ordered_json Json() const;
};

/// Accumulates the frame reports of one clip.
class TrackExplainer {
public:
    void Add(const VEKFrameReport& frame);
    ClipExplanation Result() const;

private:
    struct TrackRecord {
        int classId = 0;
        bool confirmed = false;
        bool hadVotes = false;
        bool modelConfident = false;
        std::map<std::string, double> heldSeconds;
    };
    std::map<int, TrackRecord> tracks_;
};

}  // namespace firesmoke::cli

#endif  // FIRESMOKE_TRACK_EXPLAINER_H
