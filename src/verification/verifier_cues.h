// The evidence that the temporal verifier asks of a track before it is confirmed,
// as a table: each cue with its name, the model.yml key that sets its threshold
// (or the detector constant), and what it stands for. Tools report which cue held
// back a track by these names.
#pragma once

#include <cstdint>

namespace firesmoke {

/// @brief One piece of evidence a track must show.
enum class Cue : std::uint8_t {
    Votes,    ///< enough confident hits over the vote window (both classes)
    Moving,   ///< its box changed over the window: fixed lights, pictures and signs do not
              ///< (a smoke box may stay while its plume moves inside it, when that is on)
    Flicker,  ///< fire: enough of its flame-coloured pixels keep reversing their brightness change
    Light,    ///< fire: its flame colour is about as bright as what surrounds it (flames emit light)
    Bodies,   ///< fire: its flame colour lies in a few connected bodies, not many small lights
    Local,    ///< smoke: its box moves more than its surroundings (fog and cloud drift as a whole)
    Lasting,  ///< smoke: it has been followed for long enough (glare and passing cloud come and go)
    Count
};

constexpr int kCueCount = static_cast<int>(Cue::Count);

/// @brief Set of cues, one bit per Cue.
using CueSet = std::uint8_t;

constexpr CueSet Bit(Cue c) {
    return static_cast<CueSet>(1u << static_cast<unsigned>(c));
}

/// @brief Name and configuration key of a cue.
struct CueInfo {
    const char* name;  ///< short name used in reports ("flicker")
    const char* key;   ///< the model.yml key or detector constant that sets its threshold
};

/// @brief The table entry of @p cue.
constexpr CueInfo Describe(Cue cue) {
    switch (cue) {
        case Cue::Votes:
            return {"votes", "VOTE_THRESHOLD, LOW_VOTE_THRESHOLD of VOTE_WINDOW"};
        case Cue::Moving:
            return {"moving", "BBOX_CHANGE_THRESHOLD; verifier/smoke_still_locality"};
        case Cue::Flicker:
            return {"flicker", "verifier/fire_flicker_share, fire_flicker_min_flame"};
        case Cue::Light:
            return {"light", "verifier/fire_min_emission"};
        case Cue::Bodies:
            return {"bodies", "verifier/fire_min_concentration"};
        case Cue::Local:
            return {"local", "verifier/smoke_min_locality"};
        case Cue::Lasting:
            return {"lasting", "verifier/smoke_min_age_s"};
        case Cue::Count:
            break;
    }
    return {"?", "?"};
}

}  // namespace firesmoke
