#include "verification/cue_rules.h"

#include <algorithm>

namespace firesmoke {

CueSet EvaluateCues(Track& t, const VerifierConfig& config, float sensitivity, double window,
                    double frameArea) {
    // Sensitivity 0.5 keeps the thresholds; 1 halves them, 0 raises them by half.
    const float factor = 1.5f - std::clamp(sensitivity, 0.0f, 1.0f);
    const float highThr = config.highConf * factor;
    const float lowThr = config.lowConfFire * factor;
    // The vote counts are frames of voteWindow: as shares of the window, in seconds.
    const double perVote = window / config.voteWindow;

    const double highTime = t.HitTime(highThr);
    const bool high = highTime >= config.voteThreshold * perVote - 1e-6;

    bool lowFlicker = false;
    const double lowTime = t.HitTime(lowThr);
    if (!high && t.classId == kFireClass && lowTime >= config.lowVoteThreshold * perVote - 1e-6) {
        int samples = 0;
        const double std = t.BrightnessStd(samples);
        lowFlicker = samples >= config.flickerMinSamples && std > config.flickerStd;
    }

    CueSet lacking = 0;
    if (!high && !lowFlicker) {
        lacking |= Bit(Cue::Votes);
    }
    const float locality = t.classId == kSmokeClass ? t.MedianLocality() : -1.0f;
    // A box that has not changed over the window is a fixed light, a painting or a
    // sign, whatever its colour; unless it holds smoke that moves inside it more than
    // around it: a plume rises from a base that stays where it is.
    const bool stillPlume = config.stillLocality > 0.0f && locality >= config.stillLocality;
    if (t.HitTime(0.0f) >= config.lowVoteThreshold * perVote - 1e-6 && t.BoxChange() < config.boxChange &&
        !stillPlume) {
        lacking |= Bit(Cue::Moving);
    }
    // Flames flicker: a fire-coloured region whose colour holds still is cloth, a sign or a lamp.
    // And they give off light: one that is darker than what surrounds it is lit, not burning.
    // And they burn in a few bodies: colour scattered over many small spots is a sign's lights.
    // A large region that the model is sure of need not flicker: a distant fire flickers too
    // little. It must still give off light and burn in few bodies, which a sure sign does not.
    const bool sure = config.sureScore > 0.0f && t.MedianModel() >= config.sureScore &&
                      t.box.area() >= config.sureArea * frameArea;
    if (locality >= 0.0f && locality < config.minLocality) {
        lacking |= Bit(Cue::Local);
    }
    // A plume lasts: sun glare, a reflection or a passing patch of cloud comes and goes.
    if (t.classId == kSmokeClass && config.smokeMinAge > 0.0 && t.Age() < config.smokeMinAge - 1e-6) {
        lacking |= Bit(Cue::Lasting);
    }
    if (t.classId == kFireClass) {
        const float flicker = t.MedianFlameFlicker();
        const float emission = t.MedianEmission();
        const float concentration = t.MedianConcentration();
        // Hits whose flicker could not be measured yet hold a track back only while no
        // hit of its window has been measured.
        const bool flickerUnknown = flicker < 0.0f && config.minFlameFlicker > 0.0f && t.FlickerPending();
        if (!sure && ((flicker >= 0.0f && flicker < config.minFlameFlicker) || flickerUnknown)) {
            lacking |= Bit(Cue::Flicker);
        }
        if (emission >= 0.0f && emission < config.minEmission) {
            lacking |= Bit(Cue::Light);
        }
        if (concentration >= 0.0f && concentration < config.minConcentration) {
            lacking |= Bit(Cue::Bodies);
        }
    }

    if (lacking == 0) {
        // 0.5 marks the confirmation boundary; stronger and longer evidence goes towards 1.
        const double share = (high ? highTime : lowTime) / window;
        const float conf = 0.5f * (1.0f + t.MeanHitScore() * static_cast<float>(share));
        t.Confirm(std::clamp(conf, 0.5f, 1.0f));
    } else {
        t.Unconfirm();
    }
    return lacking;
}

}  // namespace firesmoke
