/*
 * Turns per-clip results into set-level figures, text lines and JSON, returning them as values
 * without writing to any stream or file. Summarise does the counting: SummaryLine and ReportJson
 * take its result from the caller, while NamingSpread and NamingsJson run it once per naming. A
 * figure without a denominator travels as an empty optional from Ratio and ends as "n/a" in the
 * summary line or null in JSON. Skipped clips stay out of the figures but keep their place in the
 * clip lists, because NamingSpread matches clips across runs by position.
 */
#include "eval_report.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace firesmoke::cli {

namespace {

// Rounds to a fixed number of decimals, so 0.5333 with 2 becomes "0.53". snprintf cuts off text
// that would not fit the buffer instead of overrunning it.
std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

// Empty when there is nothing to divide by, so that a set without positives has no recall instead
// of a recall of 0.
std::optional<double> Ratio(double numerator, double denominator) {
    if (denominator <= 0.0) {
        return std::nullopt;
    }
    return numerator / denominator;
}

// Both branches build a JSON value because the conditional operator needs one common type.
nlohmann::ordered_json OrNull(const std::optional<double>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

EvalSummary Summarise(const std::vector<ClipResult>& clips) {
    EvalSummary s;
    double delaySum = 0.0;
    double msSum = 0.0;
    long frames = 0;
    for (const ClipResult& clip : clips) {
        // Leaves before anything else is counted, so a skipped clip affects neither the
        // denominators nor the timing totals.
        if (clip.Skipped()) {
            ++s.skipped;
            continue;
        }
        if (clip.positive) {
            ++s.positives;
            // Matches the exact label, so a "fire+smoke" clip counts as a positive but not as
            // smoke-only.
            const bool smokeOnly = clip.label == "smoke";
            s.smokeOnly += smokeOnly ? 1 : 0;
            if (clip.alarm) {
                ++s.detected;
                s.smokeOnlyDetected += smokeOnly ? 1 : 0;
                // Adds up detected positives alone; the time of a false alarm says nothing about
                // detection delay.
                delaySum += clip.firstAlarmS;
            }
        } else {
            ++s.negatives;
            if (clip.alarm) {
                ++s.falseAlarms;
            }
        }
        // Totals are kept instead of per-clip means, which weights each clip by its length: 400 ms
        // over 100 frames and 2400 ms over 300 frames give 2800 / 400 = 7.0 ms, not the 6.0 that
        // averaging 4 and 8 would.
        msSum += clip.inferenceMs;
        frames += clip.frames;
    }
    s.recall = Ratio(s.detected, s.positives);
    s.falseAlarmRate = Ratio(s.falseAlarms, s.negatives);
    s.meanAlarmDelayS = Ratio(delaySum, s.detected);
    s.meanMsPerFrame = Ratio(msSum, static_cast<double>(frames));
    return s;
}

std::string OutcomeText(const ClipResult& clip) {
    // Comes first because the alarm fields of a clip that was not evaluated say nothing about the
    // detector.
    if (clip.Skipped()) {
        return "skipped: " + clip.skipReason;
    }
    const std::string at = " at " + Fixed(clip.firstAlarmS, 2) + " s";
    if (clip.positive) {
        return clip.alarm ? "ALARM" + at : "MISSED";
    }
    return clip.alarm ? "FALSE ALARM" + at : "quiet";
}

bool OutcomeIsCorrect(const ClipResult& clip) {
    // A skipped clip is never correct. Without that test a skipped negative, whose alarm flag
    // defaults to false, would pass as a quiet one.
    return !clip.Skipped() && clip.alarm == clip.positive;
}

std::string ClipLine(const ClipResult& clip, size_t pathWidth) {
    std::string line = clip.label;
    // Pads to 10 characters, the length of "fire+smoke", so that the paths start in the same
    // column. The max keeps resize from cutting a longer label.
    line.resize(std::max<size_t>(line.size(), 10), ' ');
    line += " " + clip.path;
    // The subtraction is unsigned, so it is done only when the path is shorter than the width.
    // With the default width of 0 no padding is added.
    if (clip.path.size() < pathWidth) {
        line.append(pathWidth - clip.path.size(), ' ');
    }
    line += "  " + OutcomeText(clip);
    if (!clip.Skipped()) {
        line += "  (" + std::to_string(clip.frames) + " frames";
        // A clip without frames has no per-frame time; the guard avoids dividing by zero.
        if (clip.frames > 0) {
            line += ", " + Fixed(clip.inferenceMs / static_cast<double>(clip.frames), 1) + " ms/frame";
        }
        line += ")";
    }
    return line;
}

std::string SummaryLine(const EvalSummary& s) {
    auto figure = [](const std::optional<double>& v) { return v ? Fixed(*v, 3) : std::string("n/a"); };
    std::string line = "recall " + std::to_string(s.detected) + "/" + std::to_string(s.positives) + " = " +
                       figure(s.recall) + ", smoke-only " + std::to_string(s.smokeOnlyDetected) + "/" +
                       std::to_string(s.smokeOnly) + ", false alarms " + std::to_string(s.falseAlarms) + "/" +
                       std::to_string(s.negatives) + " = " + figure(s.falseAlarmRate) + ", mean delay " +
                       (s.meanAlarmDelayS ? Fixed(*s.meanAlarmDelayS, 2) + " s" : std::string("n/a")) + ", " +
                       (s.meanMsPerFrame ? Fixed(*s.meanMsPerFrame, 1) : std::string("n/a")) + " ms/frame";
    if (s.skipped > 0) {
        line += ", " + std::to_string(s.skipped) + (s.skipped == 1 ? " clip" : " clips") +
                " skipped (not counted)";
    }
    return line;
}

// Sorts each clip under the cues that held back its tracks, then prints one line per cue. Clips
// without an explanation are passed over, and a clip held back by two cues appears under both.
std::string ExplainSummary(const std::vector<ClipResult>& clips) {
    struct Clips {
        std::vector<std::string> missed, alarmed, quiet, falseAlarm;
    };
    // The map orders the lines by cue name, which keeps the text the same whatever order the clips
    // come in.
    std::map<std::string, Clips> byCue;
    for (const ClipResult& clip : clips) {
        if (!clip.explanation || clip.Skipped()) {
            continue;
        }
        for (const auto& entry : clip.explanation->held) {
            Clips& c = byCue[entry.first];
            // Picks one of four lists from label and outcome: a positive without an alarm goes to
            // missed, a negative with one to falseAlarm.
            auto& list =
                clip.positive ? (clip.alarm ? c.alarmed : c.missed) : (clip.alarm ? c.falseAlarm : c.quiet);
            list.push_back(clip.path);
        }
    }
    // Gives the count followed by the paths, such as "2 (a.mp4, b.mp4)", or a bare "0" for an
    // empty list. The lists of clips that alarmed are reported by count alone.
    const auto names = [](const std::vector<std::string>& list) {
        std::string text = std::to_string(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            text += (i == 0 ? " (" : ", ") + list[i];
        }
        return list.empty() ? text : text + ")";
    };
    std::string text;
    for (const auto& [cue, c] : byCue) {
        text += "cue " + cue + " held back tracks that had their votes in: missed positives " +
                names(c.missed) + "; positives that alarmed anyway " + std::to_string(c.alarmed.size()) +
                "; quiet negatives " + names(c.quiet) + "; negatives that alarmed anyway " +
                std::to_string(c.falseAlarm.size()) + "\n";
    }
    return text.empty() ? "no cue held back a track that had its votes\n" : text;
}

namespace {

// Shared by ReportJson and NamingsJson, so a change to a key shows up in both. ordered_json writes
// the keys in the order listed here.
nlohmann::ordered_json SummaryJson(const EvalSummary& s) {
    return {{"positives", s.positives},
            {"negatives", s.negatives},
            {"detected", s.detected},
            {"smoke_only", s.smokeOnly},
            {"smoke_only_detected", s.smokeOnlyDetected},
            {"false_alarms", s.falseAlarms},
            {"recall", OrNull(s.recall)},
            {"false_alarm_rate", OrNull(s.falseAlarmRate)},
            {"mean_alarm_delay_s", OrNull(s.meanAlarmDelayS)},
            {"mean_ms_per_frame", OrNull(s.meanMsPerFrame)},
            {"skipped", s.skipped}};
}

}  // namespace

// Writes the summary as given and does not recompute it, so the caller must pass the one that
// belongs to these clips.
nlohmann::ordered_json ReportJson(const EvalSummary& s, const std::vector<ClipResult>& clips) {
    nlohmann::ordered_json report;
    report["summary"] = SummaryJson(s);
    nlohmann::ordered_json videos = nlohmann::ordered_json::array();
    for (const ClipResult& clip : clips) {
        nlohmann::ordered_json v = {
            {"path", clip.path},
            {"label", clip.label},
            {"alarm", clip.alarm},
            {"first_alarm_s", clip.alarm ? nlohmann::ordered_json(clip.firstAlarmS) : nullptr},
            {"frames", clip.frames},
            {"mean_ms", OrNull(Ratio(clip.inferenceMs, static_cast<double>(clip.frames)))}};
        // The "skipped" and "explain" keys exist only for clips they apply to; a reader has to
        // test for them.
        if (clip.Skipped()) {
            v["skipped"] = clip.skipReason;
        }
        if (clip.explanation) {
            v["explain"] = clip.explanation->Json();
        }
        videos.push_back(std::move(v));
    }
    report["videos"] = std::move(videos);
    return report;
}

std::string NamingSpread(const std::vector<std::vector<ClipResult>>& runs) {
    if (runs.empty()) {
        return "";
    }
    // One summary per run, in the order of the runs; the ranges below are taken across them.
    std::vector<EvalSummary> summaries;
    for (const auto& run : runs) {
        summaries.push_back(Summarise(run));
    }
    // "3 to 5 of 9", or "4 of 9" when every naming gave the same.
    const auto range = [&](int EvalSummary::*count, int EvalSummary::*of) {
        int lo = summaries.front().*count, hi = lo;
        for (const EvalSummary& s : summaries) {
            lo = std::min(lo, s.*count);
            hi = std::max(hi, s.*count);
        }
        // The count after "of" comes from the first naming, since the runs are expected to cover
        // the same clips.
        return (lo == hi ? std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi)) + " of " +
               std::to_string(summaries.front().*of);
    };
    std::string delay = "none";
    std::optional<double> lo, hi;
    for (const EvalSummary& s : summaries) {
        // A naming that detected no positive has no mean delay and leaves the range alone.
        // value_or seeds both ends with the first delay found.
        if (s.meanAlarmDelayS) {
            lo = std::min(lo.value_or(*s.meanAlarmDelayS), *s.meanAlarmDelayS);
            hi = std::max(hi.value_or(*s.meanAlarmDelayS), *s.meanAlarmDelayS);
        }
    }
    if (lo) {
        // Compares the rounded texts, not the numbers, so 1.231 and 1.234 print as "1.23 s" and
        // not as "1.23 to 1.23 s".
        delay = Fixed(*lo, 2) + (Fixed(*lo, 2) == Fixed(*hi, 2) ? "" : " to " + Fixed(*hi, 2)) + " s";
    }
    std::string text = "over " + std::to_string(runs.size()) + " camera namings: found " +
                       range(&EvalSummary::detected, &EvalSummary::positives) + ", smoke-only " +
                       range(&EvalSummary::smokeOnlyDetected, &EvalSummary::smokeOnly) + ", false alarms " +
                       range(&EvalSummary::falseAlarms, &EvalSummary::negatives) + ", mean delay " + delay +
                       "\n";

    // A second on a clip's first alarm is more than a network pass or two can move it.
    constexpr double kMovedS = 1.0;
    std::string clips;
    for (std::size_t i = 0; i < runs.front().size(); ++i) {
        int alarms = 0, evaluated = 0;
        double first = 0.0, last = 0.0;
        for (const auto& run : runs) {
            // A naming that skipped this clip, or whose run is shorter, is left out of both
            // counts.
            if (i >= run.size() || run[i].Skipped()) {
                continue;
            }
            ++evaluated;
            if (run[i].alarm) {
                // The first alarm found sets both ends; otherwise the initial 0.0 would always win
                // the minimum.
                first = alarms == 0 ? run[i].firstAlarmS : std::min(first, run[i].firstAlarmS);
                last = alarms == 0 ? run[i].firstAlarmS : std::max(last, run[i].firstAlarmS);
                ++alarms;
            }
        }
        const ClipResult& clip = runs.front()[i];
        // Disagreement is measured against the namings that evaluated the clip: two alarms in
        // three runs are no disagreement if the third skipped it. When all agree on an alarm, the
        // spread of its times decides: 2.10 to 3.40 s is listed, 2.10 to 2.60 s is not.
        if (alarms > 0 && alarms < evaluated) {
            clips += "  " + clip.path + " (" + clip.label + "): alarm in " + std::to_string(alarms) + " of " +
                     std::to_string(evaluated) + " namings\n";
        } else if (alarms > 0 && last - first > kMovedS) {
            clips += "  " + clip.path + " (" + clip.label + "): first alarm at " + Fixed(first, 2) + " to " +
                     Fixed(last, 2) + " s\n";
        }
    }
    return text + (clips.empty() ? "  no clip's outcome depended on the naming\n" : clips);
}

nlohmann::ordered_json NamingsJson(const std::vector<std::vector<ClipResult>>& runs,
                                   const std::vector<std::string>& suffixes) {
    nlohmann::ordered_json namings = nlohmann::ordered_json::array();
    for (std::size_t k = 0; k < runs.size(); ++k) {
        // Per clip, in the manifest's order: the first alarm's time, null without one.
        nlohmann::ordered_json alarms = nlohmann::ordered_json::array();
        for (const ClipResult& clip : runs[k]) {
            // Each clip adds an entry, alarm or not, because the position in the array is what
            // ties a time to its clip.
            alarms.push_back(clip.alarm ? nlohmann::ordered_json(clip.firstAlarmS)
                                        : nlohmann::ordered_json(nullptr));
        }
        // A naming without a matching suffix is written with an empty one instead of reading past
        // the end of the list.
        namings.push_back({{"camera_suffix", k < suffixes.size() ? suffixes[k] : ""},
                           {"summary", SummaryJson(Summarise(runs[k]))},
                           {"first_alarm_s", std::move(alarms)}});
    }
    return namings;
}

}  // namespace firesmoke::cli
