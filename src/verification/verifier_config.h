// The verifier's rules and limits, in one place: the detector's constants and the
// model folder's verifier keys fill them.
#pragma once

#include "config/model_config.h"

namespace firesmoke {

/// Longest vote window of smoke tracks, seconds.
constexpr double kMaxSmokeWindow = 1.0;
/// Frames that a window spans at least, however slow the camera.
constexpr int kMinWindowFrames = 5;

/// @brief The verification rules. Values come from the detector's constants.
struct VerifierConfig {
    int voteWindow = 15;         ///< frames at the reference rate that a track remembers
    int voteThreshold = 8;       ///< high-score hits (of voteWindow) that confirm a track
    int lowVoteThreshold = 6;    ///< low-score hits (of voteWindow) that confirm a flickering fire track
    double referenceFps = 25.0;  ///< frame rate at which the counts above are frames
    /// Window of smoke tracks in seconds (smoke builds up over seconds), at most
    /// kMaxSmokeWindow; 0 gives smoke the window of fire, voteWindow frames at the reference rate.
    double smokeWindow = 0.0;
    float highConf = 0.5f;      ///< score of a high hit
    float lowConfFire = 0.25f;  ///< score of a low hit (fire only)
    float boxChange = 0.05f;    ///< a track whose box changed less over the window is static
    double flickerStd = 3.0;    ///< std of the box's brightness that counts as flicker
    int flickerMinSamples = 6;  ///< brightness samples needed to judge flicker
    int maxTracks = 32;         ///< tracks kept per camera
    /// Flame flicker: a fire track is confirmed only while, over the hits in its window,
    /// the median share of its flame-coloured pixels that flicker (reversal rate at least
    /// flameFlickerRate on FlickerMap's 0..255 scale) is at least minFlameFlicker.
    /// Orange cloth, signs, shirts and lamps have the colour but not the flicker.
    /// A box with fewer than flickerMinFlame flame-coloured pixels is judged by the share
    /// of all its pixels that flicker (0: always by its flame-coloured ones).
    ColourConfig flameColour;
    int flameFlickerRate = 96;
    float minFlameFlicker = 0.01f;
    int flickerMinFlame = 0;
    /// Light: a fire track is confirmed only while, over the hits in its window, the
    /// median EmissionRatio of its box is at least minEmission (0 turns the rule off).
    /// A lit cloth is darker than the wall the light falls on; a flame is not.
    float minEmission = 0.0f;
    /// Bodies: a fire track is confirmed only while, over the hits in its window, the
    /// median FlameConcentration of its box is at least minConcentration (0 turns the
    /// rule off). A fire is a few bodies of flame; a lit sign is many small lights.
    float minConcentration = 0.0f;
    /// Sure fire: a fire track whose median model confidence over the window is at least
    /// sureScore (0 turns it off) and whose box covers at least sureArea of the frame is
    /// not held back by flicker (light and bodies still apply).
    float sureScore = 0.0f;
    float sureArea = 0.005f;
    /// Locality: a smoke track is confirmed only while the median MotionLocality of its
    /// box over the window is at least minLocality (0 turns the rule off).
    float minLocality = 0.0f;
    /// Still plume: a smoke track whose box has not changed over the window is not held
    /// back by the moving cue while the median MotionLocality of its box is at least
    /// stillLocality (0 turns the exemption off). A plume rises inside a box that stays.
    float stillLocality = 0.0f;
    /// Lasting: a smoke track is confirmed only once it has been followed for at least
    /// smokeMinAge seconds (0 turns the rule off). A track is followed while a hit comes
    /// within its window; after a longer gap it is lost, and a new one starts from 0.
    double smokeMinAge = 0.0;
};

}  // namespace firesmoke
