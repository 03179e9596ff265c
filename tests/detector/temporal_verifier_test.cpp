#include "verification/temporal_verifier.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace {

using firesmoke::Candidate;
using firesmoke::Confirmation;
using firesmoke::TemporalVerifier;

// A working frame whose brightness inside the box can be set per frame.
struct Scene {
    cv::Mat work = cv::Mat(120, 160, CV_8UC3, cv::Scalar(40, 40, 40));
    void SetBrightness(const cv::Rect& box, int v) { work(box).setTo(cv::Scalar(0, v / 2, v)); }
};

// The box of frame i: it sways by a pixel or two, as flames do.
cv::Rect Swaying(int i) {
    return {50 + (i % 3), 40 + (i % 2), 20 + (i % 4), 30 - (i % 3)};
}

// Feeds @p frames frames; returns the 1-based frame of the first confirmation, 0 for none.
template <typename CandidateOf, typename BrightnessOf>
int FirstConfirmation(TemporalVerifier& v, int frames, CandidateOf candidateOf, BrightnessOf brightnessOf) {
    Scene scene;
    std::vector<Confirmation> out;
    for (int i = 0; i < frames; ++i) {
        const Candidate c = candidateOf(i);
        scene.SetBrightness(c.box, brightnessOf(i));
        v.Update({c}, scene.work, 0.5f, out);
        if (!out.empty()) {
            EXPECT_EQ(out[0].classId, c.classId);
            EXPECT_GE(out[0].confidence, 0.5f);
            EXPECT_LE(out[0].confidence, 1.0f);
            return i + 1;
        }
    }
    return 0;
}

TEST(TemporalVerifier, ConfirmationNeedsPersistentEvidence) {
    struct Case {
        const char* name;
        int classId;
        float score;
        int flickerAmplitude;  // brightness swing inside the box
        bool staticBox;
        int expectedFrame;  // 0: never confirmed within 40 frames
    };
    const Case cases[] = {
        {"strong fire confirms at the 8th vote", firesmoke::kFireClass, 0.8f, 0, false, 8},
        {"strong smoke confirms at the 8th vote", firesmoke::kSmokeClass, 0.8f, 0, false, 8},
        {"weak flickering fire confirms at the 6th vote", firesmoke::kFireClass, 0.3f, 30, false, 6},
        {"weak steady fire never confirms", firesmoke::kFireClass, 0.3f, 0, false, 0},
        {"weak flickering smoke never confirms", firesmoke::kSmokeClass, 0.3f, 30, false, 0},
        {"below the low threshold never confirms", firesmoke::kFireClass, 0.2f, 30, false, 0},
        {"a box that never changes is suppressed", firesmoke::kFireClass, 0.9f, 30, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporalVerifier v;
        const int frame = FirstConfirmation(
            v, 40,
            [&](int i) {
                return Candidate{c.classId, c.staticBox ? cv::Rect(50, 40, 20, 30) : Swaying(i), c.score};
            },
            [&](int i) { return 150 + ((i % 2) != 0 ? c.flickerAmplitude : 0); });
        EXPECT_EQ(frame, c.expectedFrame);
    }
}

TEST(TemporalVerifier, GapsCountAgainstTheWindowAndSilenceLosesTheTrack) {
    TemporalVerifier v;
    Scene scene;
    std::vector<Confirmation> out;
    // Seen every other frame: 8 hits need 15 frames, still within the window.
    int confirmedAt = 0;
    for (int i = 0; i < 15 && confirmedAt == 0; ++i) {
        std::vector<Candidate> c;
        if (i % 2 == 0) {
            c.push_back({firesmoke::kFireClass, Swaying(i), 0.9f});
        }
        v.Update(c, scene.work, 0.5f, out);
        confirmedAt = out.empty() ? 0 : i + 1;
    }
    EXPECT_EQ(confirmedAt, 15);
    ASSERT_EQ(v.Tracks().size(), 1u);
    // A frame without the candidate reports nothing, and a silent window drops the track.
    for (int i = 0; i < 15; ++i) {
        v.Update({}, scene.work, 0.5f, out);
        EXPECT_TRUE(out.empty()) << "frame " << i << " of silence";
    }
    EXPECT_TRUE(v.Tracks().empty());
}

TEST(TemporalVerifier, EvidenceIsCountedInSecondsAtAnyFrameRate) {
    // A strong fire from time 0: 8/15 of the 0.6 s window is 0.32 s of hits, reached on
    // the first frame at or after it; a camera slower than 5 frames per 0.6 s stretches
    // the window to 5 frames (5 frames/s: 1 s, 3 hits). A fire that shows for a quarter
    // of a second, and silence after it, confirm nothing at any rate.
    struct Case {
        double fps;
        double confirmedAt;  // seconds since the first frame, inclusive of it
    };
    for (const Case c : {Case{60, 20 / 60.0}, Case{30, 10 / 30.0}, Case{25, 8 / 25.0}, Case{15, 5 / 15.0},
                         Case{5, 3 / 5.0}}) {
        SCOPED_TRACE(std::to_string(c.fps) + " frames/s");
        const double dt = 1.0 / c.fps;
        Scene scene;
        std::vector<Confirmation> out;
        TemporalVerifier steady;
        double confirmed = 0.0;
        for (int i = 0; i < 3 * c.fps && confirmed == 0.0; ++i) {
            steady.Update({{firesmoke::kFireClass, Swaying(i), 0.9f}}, scene.work, 0.5f, out, nullptr,
                          nullptr, dt);
            confirmed = out.empty() ? 0.0 : (i + 1) * dt;
        }
        EXPECT_NEAR(confirmed, c.confirmedAt, 1e-6);

        TemporalVerifier brief;
        bool any = false;
        for (int i = 0; i < 3 * c.fps; ++i) {
            std::vector<Candidate> now;
            if ((i + 1) * dt <= 0.25 + 1e-9) {
                now.push_back({firesmoke::kFireClass, Swaying(i), 0.9f});
            }
            brief.Update(now, scene.work, 0.5f, out, nullptr, nullptr, dt);
            any = any || !out.empty();
        }
        EXPECT_FALSE(any) << "a quarter of a second of fire was confirmed";
        EXPECT_TRUE(brief.Tracks().empty()) << "the track outlived a silent window";
    }
}

TEST(TemporalVerifier, SmokeMayHaveALongerWindowThanFire) {
    // With a 1 s smoke window, strong smoke needs 8/15 of 1 s of hits (14 frames at 25
    // frames/s); fire keeps its 0.6 s window (8 frames).
    firesmoke::VerifierConfig config;
    config.smokeWindow = 1.0;
    for (const int classId : {firesmoke::kFireClass, firesmoke::kSmokeClass}) {
        TemporalVerifier v(config);
        EXPECT_EQ(FirstConfirmation(
                      v, 60,
                      [&](int i) {
                          return Candidate{classId, Swaying(i), 0.9f};
                      },
                      [](int) { return 100; }),
                  classId == firesmoke::kSmokeClass ? 14 : 8);
    }
}

// Feeds 30 frames of a strong candidate whose box on frame i is @p boxOf(i), with motion
// only inside the box (a plume rising) or over the whole frame (fog drifting). Whether
// any frame was confirmed.
template <typename BoxOf>
bool ConfirmedWithMotion(const firesmoke::VerifierConfig& config, int classId, BoxOf boxOf, bool everywhere) {
    TemporalVerifier v(config);
    Scene scene;
    cv::Mat motion = cv::Mat::zeros(scene.work.size(), CV_8U);
    motion(everywhere ? cv::Rect({}, motion.size()) : cv::Rect(52, 42, 16, 26)).setTo(50);
    std::vector<Confirmation> out;
    bool confirmed = false;
    for (int i = 0; i < 30; ++i) {
        v.Update({{classId, boxOf(i), 0.9f}}, scene.work, 0.5f, out, nullptr, nullptr, 0.0, &motion);
        confirmed = confirmed || !out.empty();
    }
    return confirmed;
}

TEST(TemporalVerifier, SmokeMustMoveMoreThanItsSurroundingsWhenTheRuleIsOn) {
    // Motion only under the smoke's box (a plume), or everywhere (fog drifting).
    struct Case {
        const char* name;
        float minLocality;
        bool everywhere;
        bool confirmed;
    };
    const Case cases[] = {
        {"a plume", 2.0f, false, true},
        {"drifting fog", 2.0f, true, false},
        {"drifting fog, the rule off", 0.0f, true, true},
    };
    for (const Case& c : cases) {
        firesmoke::VerifierConfig config;
        config.minLocality = c.minLocality;
        EXPECT_EQ(ConfirmedWithMotion(config, firesmoke::kSmokeClass, Swaying, c.everywhere), c.confirmed)
            << c.name;
    }
}

TEST(TemporalVerifier, AStillSmokeBoxPassesOnlyWhileItsPlumeMovesInsideIt) {
    // A box that never changes is held back as a fixed light or a sign, unless the
    // exemption is on and it holds smoke that moves inside it more than around it.
    struct Case {
        const char* name;
        int classId;
        float stillLocality;
        bool everywhere;  // motion over the whole frame (fog) rather than in the box
        bool confirmed;
    };
    const Case cases[] = {
        {"a still plume", firesmoke::kSmokeClass, 2.0f, false, true},
        {"still fog", firesmoke::kSmokeClass, 2.0f, true, false},
        {"a still plume, the exemption off", firesmoke::kSmokeClass, 0.0f, false, false},
        {"a still fire box is not exempted", firesmoke::kFireClass, 2.0f, false, false},
    };
    const auto still = [](int) { return cv::Rect(50, 40, 20, 30); };
    for (const Case& c : cases) {
        firesmoke::VerifierConfig config;
        config.stillLocality = c.stillLocality;
        EXPECT_EQ(ConfirmedWithMotion(config, c.classId, still, c.everywhere), c.confirmed) << c.name;
    }
}

TEST(TemporalVerifier, SmokeMustLastWhenTheRuleIsOn) {
    // With smoke_min_age_s 2, strong smoke is confirmed on the first frame at least 2 s
    // after its first hit, at any frame rate; fire still confirms at its 8th vote. A gap
    // longer than the window loses the track, and the smoke that comes back starts over.
    firesmoke::VerifierConfig config;
    config.smokeMinAge = 2.0;
    struct Case {
        int classId;
        double fps;
        double confirmedAt;  // seconds after the first hit
    };
    for (const Case c : {Case{firesmoke::kSmokeClass, 25, 2.0}, Case{firesmoke::kSmokeClass, 5, 2.0},
                         Case{firesmoke::kSmokeClass, 30, 2.0}, Case{firesmoke::kFireClass, 25, 7 / 25.0}}) {
        SCOPED_TRACE(std::string(c.classId == firesmoke::kSmokeClass ? "smoke" : "fire") + " at " +
                     std::to_string(c.fps) + " frames/s");
        const double dt = 1.0 / c.fps;
        TemporalVerifier v(config);
        Scene scene;
        std::vector<Confirmation> out;
        double confirmed = -1.0;
        for (int i = 0; i < 4 * c.fps && confirmed < 0.0; ++i) {
            v.Update({{c.classId, Swaying(i), 0.9f}}, scene.work, 0.5f, out, nullptr, nullptr, dt);
            confirmed = out.empty() ? -1.0 : i * dt;
        }
        EXPECT_NEAR(confirmed, c.confirmedAt, dt / 2);
    }

    // At 25 frames/s: smoke on frames 0 to 37, none on 38 to 62 (1 s), smoke again from
    // frame 63: the second track is 2 s (50 frames) old on frame 113.
    TemporalVerifier v(config);
    Scene scene;
    std::vector<Confirmation> out;
    int confirmed = -1;
    for (int i = 0; i < 150 && confirmed < 0; ++i) {
        std::vector<Candidate> now;
        if (i < 38 || i >= 63) {
            now.push_back({firesmoke::kSmokeClass, Swaying(i), 0.9f});
        }
        v.Update(now, scene.work, 0.5f, out, nullptr, nullptr, 1.0 / 25);
        confirmed = out.empty() ? -1 : i;
    }
    EXPECT_EQ(confirmed, 113) << "expected the smoke that came back after a gap to start a new track";
}

TEST(TemporalVerifier, SensitivityMovesTheScoreThresholds) {
    // A score of 0.4 is below the high threshold at the calibrated sensitivity,
    // above it at the highest.
    for (const float sensitivity : {0.5f, 1.0f}) {
        TemporalVerifier v;
        Scene scene;
        std::vector<Confirmation> out;
        bool confirmed = false;
        for (int i = 0; i < 20; ++i) {
            v.Update({{firesmoke::kSmokeClass, Swaying(i), 0.4f}}, scene.work, sensitivity, out);
            confirmed = confirmed || !out.empty();
        }
        EXPECT_EQ(confirmed, sensitivity > 0.5f) << "sensitivity " << sensitivity;
    }
}

TEST(TemporalVerifier, TracksOfOneCameraAreBounded) {
    firesmoke::VerifierConfig config;
    config.maxTracks = 4;
    TemporalVerifier v(config);
    Scene scene;
    std::vector<Confirmation> out;
    std::vector<Candidate> many;
    for (int i = 0; i < 10; ++i) {
        many.push_back({firesmoke::kFireClass, cv::Rect(i * 15, 5, 10, 10), 0.9f});
    }
    v.Update(many, scene.work, 0.5f, out);
    EXPECT_EQ(v.Tracks().size(), 4u);
}

// Feeds 30 frames of @p work, painted by @p paint(work, i) on frame i, through a flicker
// map and @p v, with a fire or smoke candidate whose box sways over the painted region.
// Whether any frame was confirmed.
// @p model is the candidates' model confidence (none by default).
template <typename Paint>
bool ConfirmedWithFlicker(TemporalVerifier& v, int classId, cv::Mat work, Paint paint, float model = -1.0f) {
    firesmoke::FlickerMap flicker;
    cv::Mat gray, previous;
    std::vector<Confirmation> out;
    bool confirmed = false;
    for (int i = 0; i < 30; ++i) {
        paint(work, i);
        cv::cvtColor(work, gray, cv::COLOR_BGR2GRAY);
        flicker.Update(gray, previous);
        gray.copyTo(previous);
        v.Update({{classId, Swaying(i), 0.9f, model}}, work, 0.5f, out, &flicker);
        confirmed = confirmed || !out.empty();
    }
    return confirmed;
}

// Two flame colours of lumas 127 and 140, alternating: a flicker.
cv::Scalar FlickeringFlame(int i) {
    return i % 2 == 0 ? cv::Scalar(20, 110, 200) : cv::Scalar(20, 125, 215);
}

const cv::Rect kRegion(50, 40, 22, 30);  // under every swaying box
const cv::Scalar kDarkRoom(40, 40, 40);

TEST(TemporalVerifier, FireIsConfirmedOnlyWhileItsFlameColouredPixelsFlicker) {
    struct Case {
        const char* name;
        int classId;
        cv::Scalar even, odd;  // the region's colour on even and odd frames
        int minFlame;          // VerifierConfig::flickerMinFlame
        bool confirmed;
    };
    const cv::Scalar orange(20, 120, 230), brightOrange(60, 200, 255), grey(90, 90, 90),
        lightGrey(170, 170, 170), white(235, 235, 235);
    const Case cases[] = {
        {"flickering flame colour is fire", firesmoke::kFireClass, orange, brightOrange, 0, true},
        {"steady flame colour (cloth, a sign) is not", firesmoke::kFireClass, orange, orange, 0, false},
        {"flicker without flame colour is not", firesmoke::kFireClass, grey, lightGrey, 0, false},
        {"without flame colour to judge, flicker of any colour is fire (a white-hot flash)",
         firesmoke::kFireClass, lightGrey, white, 20, true},
        {"without flame colour to judge, a steady white light is not", firesmoke::kFireClass, white, white,
         20, false},
        {"the rule is for fire only: steady smoke confirms", firesmoke::kSmokeClass, grey, grey, 0, true},
    };
    for (const auto& c : cases) {
        firesmoke::VerifierConfig config;
        config.flickerMinFlame = c.minFlame;
        TemporalVerifier v(config);
        // The region holds still; only its colour changes.
        const bool confirmed = ConfirmedWithFlicker(
            v, c.classId, cv::Mat(120, 160, CV_8UC3, kDarkRoom),
            [&](cv::Mat& work, int i) { work(kRegion).setTo(i % 2 == 0 ? c.even : c.odd); });
        EXPECT_EQ(confirmed, c.confirmed) << c.name;
    }
}

TEST(TemporalVerifier, TheCamerasFirstFramesDoNotCountAsSteadyFlameColour) {
    // A camera's flicker map needs six frames before any pixel can show a flicker. A fire
    // in view from the first frame is confirmed once its votes are in and the map can show
    // its flicker, whichever comes later, at any frame rate; steady flame colour is held
    // back meanwhile too, even where the votes come before the map can judge it.
    struct Case {
        const char* name;
        double fps;
        bool flickers;
        int expectedFrame;  // 1-based first confirmation; 0: none in 30 frames
    };
    const Case cases[] = {
        {"25 fps: the 6th vote (weak votes of a flickering brightness count)", 25.0, true, 6},
        {"10 fps: votes at the 4th frame, the map at the 6th", 10.0, true, 6},
        {"5 fps: votes at the 3rd frame, the map at the 6th", 5.0, true, 6},
        {"5 fps, steady flame colour", 5.0, false, 0},
    };
    const cv::Scalar orange(20, 120, 230), brightOrange(60, 200, 255);
    for (const auto& c : cases) {
        TemporalVerifier v;
        firesmoke::FlickerMap flicker;
        cv::Mat work(120, 160, CV_8UC3, kDarkRoom), gray, previous;
        std::vector<Confirmation> out;
        int first = 0;
        for (int i = 0; i < 30 && first == 0; ++i) {
            work(kRegion).setTo(c.flickers && i % 2 == 1 ? brightOrange : orange);
            cv::cvtColor(work, gray, cv::COLOR_BGR2GRAY);
            flicker.Update(gray, previous);
            gray.copyTo(previous);
            v.Update({{firesmoke::kFireClass, Swaying(i), 0.9f}}, work, 0.5f, out, &flicker, nullptr,
                     1.0 / c.fps);
            first = out.empty() ? 0 : i + 1;
        }
        EXPECT_EQ(first, c.expectedFrame) << c.name;
    }
}

TEST(TemporalVerifier, AFireTheModelIsSureOfNeedsNoFlicker) {
    // Steady flame colour, which the flicker rule holds back, under a box of about 3% of
    // the frame; the exemption needs both the model's confidence and the size. It spares
    // the flicker rule only: a steady sign of many bulbs, or a steady orange cloth before a
    // lit white wall, is held back by bodies or light however sure the model is.
    enum class Sight { Body, Bulbs, LitCloth };
    struct Case {
        const char* name;
        float sureScore, sureArea, model;
        Sight sight;
        bool confirmed;
    };
    const Case cases[] = {
        {"exemption off", 0.0f, 0.005f, 0.95f, Sight::Body, false},
        {"sure and large enough", 0.75f, 0.005f, 0.95f, Sight::Body, true},
        {"not sure enough", 0.75f, 0.005f, 0.6f, Sight::Body, false},
        {"too small", 0.75f, 0.05f, 0.95f, Sight::Body, false},
        {"no model confidence", 0.75f, 0.005f, -1.0f, Sight::Body, false},
        {"sure of a sign's bulbs", 0.75f, 0.005f, 0.95f, Sight::Bulbs, false},
        {"sure of a cloth before a lit wall", 0.75f, 0.005f, 0.95f, Sight::LitCloth, false},
    };
    const cv::Scalar orange(20, 120, 230);
    for (const auto& c : cases) {
        firesmoke::VerifierConfig config;
        config.sureScore = c.sureScore;
        config.sureArea = c.sureArea;
        config.minEmission = 0.6f;
        config.minConcentration = 0.65f;
        TemporalVerifier v(config);
        const cv::Scalar around = c.sight == Sight::LitCloth ? cv::Scalar(250, 250, 250) : kDarkRoom;
        const bool confirmed = ConfirmedWithFlicker(
            v, firesmoke::kFireClass, cv::Mat(120, 160, CV_8UC3, around),
            [&](cv::Mat& work, int) {
                if (c.sight != Sight::Bulbs) {
                    work(kRegion).setTo(orange);
                    return;
                }
                for (int k = 0; k < 12; ++k) {  // 3x3 bulbs 6 pixels apart, inside every swaying box
                    work(cv::Rect(53 + 6 * (k % 3), 43 + 6 * (k / 3), 3, 3)).setTo(orange);
                }
            },
            c.model);
        EXPECT_EQ(confirmed, c.confirmed) << c.name;
    }
}

TEST(TemporalVerifier, FireIsConfirmedOnlyWhileItsFlameColourGivesOffLight) {
    // A flickering orange region before a dark room or a lit white wall.
    struct Case {
        const char* name;
        int classId;
        cv::Scalar around;
        float minEmission;
        bool confirmed;
    };
    const cv::Scalar wall(250, 250, 250);  // over it the flame's ratios are 0.51 and 0.56
    const Case cases[] = {
        {"brighter than the room: a flame", firesmoke::kFireClass, kDarkRoom, 0.6f, true},
        {"darker than the wall: a lit cloth", firesmoke::kFireClass, wall, 0.6f, false},
        {"the rule turned off", firesmoke::kFireClass, wall, 0.0f, true},
        {"the rule is for fire only", firesmoke::kSmokeClass, wall, 0.6f, true},
    };
    for (const auto& c : cases) {
        firesmoke::VerifierConfig config;
        config.minEmission = c.minEmission;
        TemporalVerifier v(config);
        const bool confirmed =
            ConfirmedWithFlicker(v, c.classId, cv::Mat(120, 160, CV_8UC3, c.around),
                                 [](cv::Mat& work, int i) { work(kRegion).setTo(FlickeringFlame(i)); });
        EXPECT_EQ(confirmed, c.confirmed) << c.name;
    }
}

TEST(TemporalVerifier, FireIsConfirmedOnlyWhileItsFlameColourFormsFewBodies) {
    // A flickering flame-coloured region drawn as one body, or as the twelve bulbs of a sign.
    struct Case {
        const char* name;
        int classId;
        bool bulbs;
        float minConcentration;
        bool confirmed;
    };
    const Case cases[] = {
        {"one body: a flame", firesmoke::kFireClass, false, 0.65f, true},
        {"twelve bulbs, the three largest a quarter of them: a sign", firesmoke::kFireClass, true, 0.65f,
         false},
        {"the rule turned off", firesmoke::kFireClass, true, 0.0f, true},
        {"the rule is for fire only", firesmoke::kSmokeClass, true, 0.65f, true},
    };
    for (const auto& c : cases) {
        firesmoke::VerifierConfig config;
        config.minConcentration = c.minConcentration;
        TemporalVerifier v(config);
        const bool confirmed = ConfirmedWithFlicker(
            v, c.classId, cv::Mat(120, 160, CV_8UC3, kDarkRoom), [&](cv::Mat& work, int i) {
                if (!c.bulbs) {
                    work(kRegion).setTo(FlickeringFlame(i));
                    return;
                }
                for (int k = 0; k < 12; ++k) {  // 3x3 bulbs 6 pixels apart, inside every swaying box
                    work(cv::Rect(53 + 6 * (k % 3), 43 + 6 * (k / 3), 3, 3)).setTo(FlickeringFlame(i));
                }
            });
        EXPECT_EQ(confirmed, c.confirmed) << c.name;
    }
}

TEST(TemporalVerifier, IoU) {
    EXPECT_FLOAT_EQ(firesmoke::IoU({0, 0, 10, 10}, {0, 0, 10, 10}), 1.0f);
    EXPECT_FLOAT_EQ(firesmoke::IoU({0, 0, 10, 10}, {5, 0, 10, 10}), 50.0f / 150.0f);
    EXPECT_FLOAT_EQ(firesmoke::IoU({0, 0, 10, 10}, {20, 20, 5, 5}), 0.0f);
    EXPECT_FLOAT_EQ(firesmoke::IoU({0, 0, 0, 0}, {0, 0, 0, 0}), 0.0f);
}

}  // namespace
