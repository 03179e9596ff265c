/*
 * Folds per-frame verdicts into one record per track id, then turns the records into totals for a
 * clip, as text or JSON. Add takes the frames one by one; Result works the totals out afresh from
 * the records and changes nothing, so it can be asked more than once. Held time stays per track
 * until Result, which lets it count tracks as well as seconds for a cue.
 */
#include "track_explainer.h"

#include <cstdio>
#include <sstream>

namespace firesmoke::cli {

namespace {

std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

}  // namespace

void TrackExplainer::Add(const VEKFrameReport& frame) {
    for (const VEKTrackVerdict& v : frame.tracks) {
        TrackRecord& r = tracks_[v.trackId];
        // The class is that of the latest frame, while the two flags below stick: one confirmed or
        // confident frame marks the track for the whole clip.
        r.classId = v.classId;
        r.confirmed = r.confirmed || v.confirmed;
        r.modelConfident = r.modelConfident || v.model >= 0.5f;
        if (v.confirmed || v.heldBy.empty()) {
            continue;
        }
        // Cues that held back a track with too few votes did not decide anything yet.
        bool votes = false;
        std::istringstream cues(v.heldBy);
        std::string cue;
        // Kept apart until the whole list is read, as "votes" may follow other cues. With 0.2 s
        // elapsed, "flicker,motion" adds 0.2 s to both, so cue times can sum to more than the
        // clip; "flicker,votes" adds nothing.
        std::map<std::string, double> now;
        while (std::getline(cues, cue, ',')) {
            votes = votes || cue == "votes";
            now[cue] += frame.elapsed;
        }
        if (votes) {
            continue;
        }
        r.hadVotes = true;
        for (const auto& [name, seconds] : now) {
            r.heldSeconds[name] += seconds;
        }
    }
}

ClipExplanation TrackExplainer::Result() const {
    ClipExplanation e;
    for (const auto& [id, r] : tracks_) {
        (r.classId == 0 ? e.fireTracks : e.smokeTracks) += 1;
        e.confirmedTracks += r.confirmed ? 1 : 0;
        e.votesOnlyTracks += (!r.confirmed && !r.hadVotes) ? 1 : 0;
        e.votesOnlyConfident += (!r.confirmed && !r.hadVotes && r.modelConfident) ? 1 : 0;
        for (const auto& [name, seconds] : r.heldSeconds) {
            CueHold& h = e.held[name];
            // A record lists a cue only if it held that track back, so each entry is one track:
            // 1.0 s and 1.4 s under one cue give 2 tracks, 2.4 s.
            h.tracks += 1;
            h.seconds += seconds;
        }
    }
    return e;
}

std::string ClipExplanation::Text() const {
    std::string text = "fire tracks " + std::to_string(fireTracks) + ", smoke tracks " +
                       std::to_string(smokeTracks) + ", confirmed " + std::to_string(confirmedTracks) +
                       ", never enough votes " + std::to_string(votesOnlyTracks) +
                       " (the model confident in " + std::to_string(votesOnlyConfident) + ")";
    if (held.empty()) {
        return text + "; no cue held back a track that had its votes";
    }
    text += "; with their votes, held back by";
    bool first = true;
    for (const auto& [name, h] : held) {
        text += std::string(first ? " " : ", ") + name + " (" + std::to_string(h.tracks) +
                (h.tracks == 1 ? " track, " : " tracks, ") + Seconds(h.seconds) + ")";
        first = false;
    }
    return text;
}

nlohmann::ordered_json ClipExplanation::Json() const {
    // Made an object explicitly so that a clip without held cues gives {} and not null.
    nlohmann::ordered_json cues = nlohmann::ordered_json::object();
    for (const auto& [name, h] : held) {
        cues[name] = {{"tracks", h.tracks}, {"seconds", h.seconds}};
    }
    return {{"fire_tracks", fireTracks},
            {"smoke_tracks", smokeTracks},
            {"confirmed_tracks", confirmedTracks},
            {"never_enough_votes", votesOnlyTracks},
            {"never_enough_votes_model_confident", votesOnlyConfident},
            {"held_back_with_votes", cues}};
}

}  // namespace firesmoke::cli
