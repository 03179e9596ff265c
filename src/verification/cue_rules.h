// The verifier's rules: from a track's window of samples, which cues it shows, and
// whether it is confirmed and how confidently.
#pragma once

#include "verification/track.h"
#include "verification/verifier_config.h"
#include "verification/verifier_cues.h"

namespace firesmoke {

/// @brief Confirms or unconfirms @p t by the rules of @p config; returns the cues it lacks
/// (0 when confirmed).
/// @param sensitivity 0..1; 0.5 keeps the thresholds, higher lowers them.
/// @param window  seconds that the track's window spans for this frame.
/// @param frameArea pixels of the working frame (the sure-fire rule's area share).
CueSet EvaluateCues(Track& t, const VerifierConfig& config, float sensitivity, double window,
                    double frameArea);

}  // namespace firesmoke
