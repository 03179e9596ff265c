"""Checks of the leave-one-family-out choice."""

import contextlib
import io
import json
import os
import re
import stat
import subprocess
import sys
import tempfile
import unittest

from firesmoke_tools import holdout as fh

ALARM, QUIET = fh.Outcome(True, 1.0), fh.Outcome(False, None)
ALARM_HALF_SECOND = fh.Outcome(True, 0.5)


def one_naming(runs):
    """Settings' outcomes under the manifest's names only."""
    return {setting: [outcomes] for setting, outcomes in runs.items()}


class HoldOutTest(unittest.TestCase):
    # Three families: fire in a and b, a negative clip in c that only "strict" keeps quiet.
    clips = {"a1": fh.Clip(True, "a"), "b1": fh.Clip(True, "b"), "c1": fh.Clip(False, "c"),
             "c2": fh.Clip(False, "c")}

    def test_a_family_is_judged_with_the_setting_chosen_without_it(self):
        runs = {
            "loose": {"a1": ALARM, "b1": ALARM, "c1": ALARM, "c2": ALARM},
            "strict": {"a1": ALARM, "b1": ALARM, "c1": QUIET, "c2": ALARM},
        }
        held = fh.hold_out(one_naming(runs), self.clips, ["loose", "strict"])
        # Without c nothing tells the two apart: the grid's first setting wins the tie, and c
        # is judged with it, although "strict" would have been better on c itself.
        self.assertEqual(held.chosen, {"a": "strict", "b": "strict", "c": "loose"})
        self.assertEqual((held.pooled[0].detected, held.pooled[0].positives), (2, 2))
        self.assertEqual((held.pooled[0].false_alarms, held.pooled[0].negatives), (2, 2))
        self.assertEqual(held.outcomes, [{"a1": ALARM, "b1": ALARM, "c1": ALARM, "c2": ALARM}])
        self.assertEqual(held.by_order, ["c"], "c's figure was made by the grid's order")

    def test_a_tie_on_the_others_that_splits_the_group_left_out_is_reported(self):
        # Left out, "y" sees two settings tie on x; they differ on y's clip, so the order chose
        # y's figure. x sees "strict" win on y's false alarm: no tie there.
        clips = {"x1": fh.Clip(True, "x"), "y1": fh.Clip(False, "y")}
        runs = one_naming({"loose": {"x1": ALARM, "y1": ALARM}, "strict": {"x1": ALARM, "y1": QUIET}})
        self.assertEqual(fh.hold_out(runs, clips, ["loose", "strict"]).by_order, ["y"])
        self.assertEqual(fh.hold_out(runs, clips, ["strict", "loose"]).by_order, ["y"])
        same = one_naming({"a": {"x1": ALARM, "y1": QUIET}, "b": {"x1": ALARM, "y1": QUIET}})
        self.assertEqual(fh.hold_out(same, clips, ["a", "b"]).by_order, [], "identical runs tie harmlessly")

    def test_leaving_out_a_source_leaves_out_all_of_its_families(self):
        # Source s holds families a and c: left out by family, c's choice still sees a's fire,
        # which only "loose" finds; left out by source, s is judged on b alone, where both tie.
        clips = {"a1": fh.Clip(True, "a", False, "s"), "b1": fh.Clip(True, "b", False, "t"),
                 "c1": fh.Clip(False, "c", False, "s")}
        runs = one_naming({"strict": {"a1": QUIET, "b1": ALARM, "c1": QUIET},
                           "loose": {"a1": ALARM, "b1": ALARM, "c1": ALARM}})
        by_family = fh.hold_out(runs, clips, ["strict", "loose"])
        self.assertEqual(by_family.chosen, {"a": "strict", "b": "strict", "c": "loose"})
        by_source = fh.hold_out(runs, clips, ["strict", "loose"], "source")
        self.assertEqual(by_source.chosen, {"s": "strict", "t": "strict"})
        self.assertEqual((by_source.pooled[0].detected, by_source.pooled[0].false_alarms), (1, 0))
        self.assertEqual(by_source.outcomes, [{"a1": QUIET, "b1": ALARM, "c1": QUIET}])

    def test_found_less_twice_the_false_alarms_then_fewest_false_alarms_then_earliest(self):
        early, late = fh.Outcome(True, 0.5), fh.Outcome(True, 2.0)
        clips = {"p": fh.Clip(True, "x"), "q": fh.Clip(True, "x"), "n": fh.Clip(False, "y"),
                 "h": fh.Clip(True, "held")}
        cases = [
            # name, runs of two settings on p, q, n; the setting family "held" must get
            ("one more found does not pay for a false alarm",
             {"s1": [ALARM, QUIET, QUIET], "s2": [ALARM, ALARM, ALARM]}, "s1"),
            ("two more found for one false alarm tie; the fewer false alarms win",
             {"s1": [QUIET, QUIET, QUIET], "s2": [ALARM, ALARM, ALARM]}, "s1"),
            ("fewer false alarms beat an earlier alarm",
             {"s1": [early, early, ALARM], "s2": [late, late, QUIET]}, "s2"),
            ("an earlier alarm breaks the tie",
             {"s1": [late, late, QUIET], "s2": [early, early, QUIET]}, "s2"),
            ("the grid's order breaks the last tie",
             {"s1": [late, late, QUIET], "s2": [late, late, QUIET]}, "s1"),
        ]
        for name, table, expected in cases:
            with self.subTest(name):
                runs = one_naming({s: dict(zip("pqn", row), h=ALARM) for s, row in table.items()})
                held = fh.hold_out(runs, clips, ["s1", "s2"])
                self.assertEqual(held.chosen["held"], expected)
                # Both settings alarm on "held": whichever the order picks, its figure is the same.
                self.assertNotIn("held", held.by_order)


class NamingsTest(unittest.TestCase):
    # Two sources of negatives: under the manifest's names only "strict" quiets x's clip; under
    # a second naming "loose" also alarms on y's clip, which "strict" keeps quiet too.
    clips = {"x1": fh.Clip(False, "x", False, "x"), "y1": fh.Clip(False, "y", False, "y"),
             "p1": fh.Clip(True, "p", False, "p")}
    runs = {"loose": [{"x1": ALARM, "y1": QUIET, "p1": ALARM}, {"x1": ALARM, "y1": ALARM, "p1": ALARM}],
            "strict": [{"x1": QUIET, "y1": QUIET, "p1": ALARM}, {"x1": QUIET, "y1": QUIET, "p1": ALARM}]}

    def test_a_false_alarm_under_another_naming_counts_in_the_choice(self):
        # Left out, x is judged on y and p. Under the manifest's names the two settings tie there
        # and the grid's order would keep "loose"; the second naming's alarm on y decides.
        first_only = fh.hold_out({s: r[:1] for s, r in self.runs.items()}, self.clips, ["loose", "strict"],
                                 "source")
        self.assertEqual(first_only.chosen["x"], "loose")
        both = fh.hold_out(self.runs, self.clips, ["loose", "strict"], "source")
        self.assertEqual(both.chosen["x"], "strict")
        self.assertEqual([t.false_alarms for t in both.pooled], [0, 0])
        self.assertEqual(both.outcomes[1]["x1"], QUIET, "each naming judged with the one choice")

    def test_every_setting_needs_the_same_namings(self):
        with self.assertRaises(ValueError):
            fh.hold_out({"loose": self.runs["loose"], "strict": self.runs["strict"][:1]}, self.clips,
                        ["loose", "strict"])

    def test_an_eval_report_gives_one_outcome_table_per_naming(self):
        report = {"videos": [{"path": "a.mp4", "alarm": True, "first_alarm_s": 0.5},
                             {"path": "b.mp4", "alarm": False, "first_alarm_s": None}],
                  "namings": [{"camera_suffix": "", "first_alarm_s": [0.5, None]},
                              {"camera_suffix": "#naming2", "first_alarm_s": [None, 1.25]}]}
        self.assertEqual(fh.read_report(report),
                         [{"a.mp4": fh.Outcome(True, 0.5), "b.mp4": QUIET},
                          {"a.mp4": QUIET, "b.mp4": fh.Outcome(True, 1.25)}])
        report["namings"][1]["first_alarm_s"] = [None]
        with self.assertRaises(SystemExit) as e:
            fh.read_report(report)
        self.assertIn("#naming2", str(e.exception))

    def test_figures_over_namings_are_given_as_ranges(self):
        def tallied(found, false_alarms, delay):
            t = fh.Tally(detected=found, positives=4, smoke_only=1, false_alarms=false_alarms, negatives=3)
            t.delays = (delay,) * found
            return t
        self.assertEqual(fh.spread([tallied(3, 1, 1.0)]), tallied(3, 1, 1.0).words())
        self.assertEqual(fh.spread([tallied(3, 0, 1.0), tallied(4, 2, 1.5), tallied(3, 0, 1.0)]),
                         "over 3 namings: recall 3 to 4/4, smoke-only 0/1, false alarms 0 to 2/3, "
                         "mean delay 1.00 to 1.50 s")


class GridTest(unittest.TestCase):
    def test_axes_are_section_key_and_values(self):
        self.assertEqual(fh.parse_grid_axis("verifier/fire_flicker_share=0, 0.01"),
                         ("verifier", "fire_flicker_share", [0.0, 0.01]))
        for bad in ("fire_flicker_share=0", "verifier/x=", "verifier/x=a,b"):
            with self.subTest(bad), self.assertRaises(Exception):
                fh.parse_grid_axis(bad)

    def test_setting_names_carry_the_model_folder_when_there_are_several(self):
        axes = [("verifier", "fire_sure_score", [0.0, 0.75])]
        self.assertEqual(fh.setting_name(axes, [0.75]), "fire_sure_score=0.75")
        self.assertEqual(fh.setting_name(axes, [0.0], fh.model_label("/x/mnv2/")),
                         "model=mnv2 fire_sure_score=0")
        self.assertEqual(fh.setting_name([], []), "as bundled")

    def test_a_per_source_tally_counts_smoke_only_clips(self):
        t = fh.Tally()
        t.add(fh.Clip(True, "f", True), ALARM)
        t.add(fh.Clip(True, "f", True), QUIET)
        t.add(fh.Clip(True, "f", False), ALARM)
        self.assertEqual((t.detected, t.positives, t.smoke_detected, t.smoke_only), (2, 3, 1, 2))
        self.assertIn("smoke-only 1/2", t.words())


class ModelYmlTest(unittest.TestCase):
    def test_set_key_changes_that_key_only(self):
        text = "network:\n   interval: 3\n   smoke_full_motion: 0.2\nverifier:\n   fire_flicker_share: 0.01\n"
        out = fh.set_key(text, "verifier", "fire_flicker_share", 0.04)
        self.assertEqual(out, text.replace("fire_flicker_share: 0.01", "fire_flicker_share: 0.04"))

    def test_whole_numbers_are_written_as_integers(self):
        # model.yml's integer keys refuse "1.0"; the grid's values are read as floats.
        text = "network:\n   interval: 3\n"
        for value, written in ((1.0, "interval: 1\n"), (25.0, "interval: 25\n"), (0.25, "interval: 0.25\n")):
            self.assertTrue(fh.set_key(text, "network", "interval", value).endswith(written), value)

    def test_a_missing_key_is_an_error_that_names_it(self):
        with self.assertRaises(SystemExit) as e:
            fh.set_key("network:\n   interval: 3\n", "network", "smoke_full_motion", 0.1)
        self.assertIn("network/smoke_full_motion", str(e.exception))


class ManifestTest(unittest.TestCase):
    def read(self, text):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "manifest.csv")
            with open(path, "w") as f:
                f.write(text)
            return fh.read_manifest(path)

    def test_labels_and_families(self):
        clips = self.read("path,label,family,source\n"
                          "a.mp4,fire+smoke,x,s1\nb.mp4,negative,y,s2\nc.mp4,smoke,z,s1\n")
        self.assertEqual(clips, {"a.mp4": fh.Clip(True, "x", False, "s1"),
                                 "b.mp4": fh.Clip(False, "y", False, "s2"),
                                 "c.mp4": fh.Clip(True, "z", True, "s1")})

    def test_bad_manifests_name_the_problem(self):
        cases = [("no family column", "path,label\na.mp4,fire\n", "family"),
                 ("unknown label", "path,label,family\na.mp4,fire,x\nb.mp4,lamp,y\n", "line 3")]
        for name, text, expected in cases:
            with self.subTest(name), self.assertRaises(SystemExit) as e:
                self.read(text)
            self.assertIn(expected, str(e.exception))


# A stand-in for `firesmoke eval`: one clip that alarms, and the arguments it was given.
FAKE_EVAL = """import json, sys
args = sys.argv[1:]
report = {"videos": [{"path": "a.mp4", "alarm": True, "first_alarm_s": 0.5}], "args": args}
for option, key in (("--max-fps", "max_fps"), ("--noise", "noise"), ("--shake", "shake"),
                    ("--light-pulse", "light_pulse"), ("--jpeg-quality", "jpeg_quality")):
    if option in args:
        report[key] = float(args[args.index(option) + 1])
with open(args[args.index("--json") + 1], "w") as f:
    json.dump(report, f)
print("recall 1/1")
"""


class EvaluateTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        root = self.dir.name
        self.model = os.path.join(root, "model")
        os.makedirs(self.model)
        with open(os.path.join(self.model, "model.yml"), "w") as f:
            f.write("verifier:\n   smoke_min_age_s: 2\n")
        self.firesmoke = os.path.join(root, "firesmoke")
        with open(self.firesmoke, "w") as f:
            f.write(f"#!{sys.executable}\n" + FAKE_EVAL)
        os.chmod(self.firesmoke, os.stat(self.firesmoke).st_mode | stat.S_IXUSR)
        self.runs = os.path.join(root, "runs")
        os.makedirs(self.runs)
        self.work = os.path.join(root, "work")
        os.makedirs(self.work)

    def tearDown(self):
        self.dir.cleanup()

    def evaluate(self, feed):
        axes = [fh.parse_grid_axis("verifier/smoke_min_age_s=2")]
        return fh.evaluate(self.firesmoke, self.model, "clips.csv", self.work, self.runs, axes, [2.0],
                           lambda line: None, feed=feed)

    def test_the_feed_reaches_eval_and_names_the_cached_report(self):
        cases = [(fh.Feed(max_fps=5.0), {"--max-fps": "5"}, "_max-fps=5"),
                 (fh.Feed(noise=4.0), {"--noise": "4"}, "_noise=4"),
                 (fh.Feed(shake=0.5), {"--shake": "0.5"}, "_shake=0.5"),
                 (fh.Feed(light_pulse=10.0), {"--light-pulse": "10"}, "_light-pulse=10"),
                 (fh.Feed(jpeg_quality=25), {"--jpeg-quality": "25"}, "_jpeg-quality=25"),
                 (fh.Feed(max_fps=10.0, noise=2.5, shake=1.0),
                  {"--max-fps": "10", "--noise": "2.5", "--shake": "1"}, "_max-fps=10_noise=2.5_shake=1")]
        for feed, options, suffix in cases:
            with self.subTest(suffix):
                self.assertEqual(self.evaluate(feed), [{"a.mp4": ALARM_HALF_SECOND}])
                (report,) = [r for r in os.listdir(self.runs) if r.endswith(suffix + ".json")]
                with open(os.path.join(self.runs, report)) as f:
                    args = json.load(f)["args"]
                for option, value in options.items():
                    self.assertEqual(args[args.index(option) + 1], value)
        # Every frame, without noise, shake or pulse, is another run under another name; nothing else
        # is passed.
        fed_otherwise = set(os.listdir(self.runs))
        self.evaluate(fh.Feed())
        (plain,) = set(os.listdir(self.runs)) - fed_otherwise
        with open(os.path.join(self.runs, plain)) as f:
            args = json.load(f)["args"]
        for option in ("--max-fps", "--noise", "--shake", "--light-pulse", "--jpeg-quality"):
            self.assertNotIn(option, args)

    def test_a_cached_report_fed_otherwise_is_refused(self):
        cases = [("max_fps", 10.0, "10 frames/s"), ("noise", 3.0, "noise 3"), ("shake", 0.5, "shake 0.5%"),
                 ("light_pulse", 10.0, "light pulse of 10%"), ("jpeg_quality", 25, "JPEGs of quality 25")]
        for key, value, expected in cases:
            with self.subTest(key):
                self.evaluate(fh.Feed())
                (report,) = os.listdir(self.runs)
                path = os.path.join(self.runs, report)
                with open(path) as f:
                    document = json.load(f)
                document[key] = value
                with open(path, "w") as f:
                    json.dump(document, f)
                with self.assertRaises(SystemExit) as e:
                    self.evaluate(fh.Feed())
                self.assertIn(expected, str(e.exception))
                os.remove(path)

    def test_the_feeds_values_are_checked_as_eval_checks_them(self):
        cases = [(fh.max_fps_value, ("0", "7.5", "240"), ("0.5", "-1", "241", "nan")),
                 (fh.noise_value, ("0", "4", "32"), ("-1", "33", "nan")),
                 (fh.shake_value, ("0", "0.25", "5"), ("-1", "5.5", "nan")),
                 (fh.light_pulse_value, ("0", "10", "30"), ("-1", "31", "nan")),
                 (fh.jpeg_quality_value, ("0", "5", "100"), ("-1", "4", "101", "50.5"))]
        for check, good, bad in cases:
            for text in good:
                self.assertEqual(check(text), float(text))
            for text in bad:
                with self.assertRaises(Exception, msg=f"{text}"):
                    check(text)


# A stand-in for `firesmoke eval` over a manifest: a clip alarms when its score times the model
# folder's gain reaches the threshold, earlier the higher its score; smoke_min_age_s is read by
# nobody, so settings that differ only in it tie and the grid's order chooses. Each run sleeps a
# random moment, so that runs at once end in any order, and notes its model folder in CALLS.
FAKE_GRID_EVAL = """import csv, json, os, random, sys, time
args = sys.argv[1:]
model = args[args.index("--model") + 1]
with open(CALLS, "a") as f:
    f.write(os.path.basename(model) + "\\n")
keys = {}
with open(os.path.join(model, "model.yml")) as f:
    for line in f:
        if line.startswith(" "):
            key, value = line.split(":")
            keys[key.strip()] = float(value)
if keys["threshold"] == FAIL_AT:
    sys.exit(3)
time.sleep(random.uniform(0, 0.03))
videos = []
with open(args[args.index("--manifest") + 1]) as f:
    for row in csv.DictReader(f):
        score = float(row["score"]) * keys["gain"]
        alarm = score >= keys["threshold"]
        videos.append({"path": row["path"], "alarm": alarm, "first_alarm_s": 2 - score if alarm else None})
with open(args[args.index("--json") + 1], "w") as f:
    json.dump({"videos": videos}, f)
print(f"recall {sum(v['alarm'] for v in videos)}/{len(videos)}")
"""

# Four families; the fires of b are faint and the negatives of c and d look like fire, so the
# threshold chosen depends on the family left out.
GRID_CLIPS = """path,label,family,source,score
a1.mp4,fire,a,s,0.9
a2.mp4,negative,a,s,0.2
b1.mp4,fire,b,s,0.45
b2.mp4,smoke,b,t,0.6
c1.mp4,negative,c,t,0.55
d1.mp4,negative,d,t,0.35
d2.mp4,fire,d,t,0.8
"""


class JobsTest(unittest.TestCase):
    GRID = ["--grid", "verifier/threshold=0.3,0.5,0.7", "--grid", "verifier/smoke_min_age_s=1,2"]

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        root = self.dir.name
        self.models = []
        for name, gain in (("m1", 1.0), ("m2", 0.8)):
            self.models.append(self.model(name, gain))
        self.manifest = os.path.join(root, "clips.csv")
        with open(self.manifest, "w") as f:
            f.write(GRID_CLIPS)
        self.calls = os.path.join(root, "calls")
        self.firesmoke = os.path.join(root, "firesmoke")
        self.fake()

    def tearDown(self):
        self.dir.cleanup()

    def model(self, name, gain=1.0):
        folder = os.path.join(self.dir.name, name)
        os.makedirs(folder)
        with open(os.path.join(folder, "model.yml"), "w") as f:
            f.write(f"network:\n   gain: {gain}\nverifier:\n   threshold: 0.5\n   smoke_min_age_s: 2\n")
        return folder

    def fake(self, fail_at=None):
        with open(self.firesmoke, "w") as f:
            f.write(f"#!{sys.executable}\nCALLS = {self.calls!r}\nFAIL_AT = {fail_at!r}\n" + FAKE_GRID_EVAL)
        os.chmod(self.firesmoke, os.stat(self.firesmoke).st_mode | stat.S_IXUSR)

    def called(self):
        with open(self.calls) as f:
            return f.read().split()

    def holdout(self, *options, models=None):
        """The tool's standard output, standard error and JSON report."""
        report = os.path.join(self.dir.name, "holdout.json")
        argv = ["--firesmoke", self.firesmoke, "--manifest", self.manifest, "--json", report, *options]
        for model in models or self.models:
            argv += ["--model", model]
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            self.assertEqual(fh.main(argv), 0)
        with open(report) as f:
            return out.getvalue(), err.getvalue(), json.load(f)

    def test_settings_run_at_once_give_what_they_give_one_at_a_time(self):
        out1, _, json1 = self.holdout(*self.GRID, "--jobs", "1")
        out3, err3, json3 = self.holdout(*self.GRID, "--jobs", "3")
        # The grid's order breaks the ties of smoke_min_age_s, and the families choose apart: a
        # choice made in the order the runs ended would differ.
        self.assertGreater(len(set(json1["chosen"].values())), 1, json1["chosen"])
        self.assertTrue(all("smoke_min_age_s=1" in s for s in json1["chosen"].values()), json1["chosen"])
        self.assertEqual(json3, json1)
        self.assertEqual(out3, out1)
        self.assertEqual(len(self.called()), 2 * 12, "each setting of both model folders ran once per call")
        # Progress: each setting's start, and its end with how many have ended and its summary.
        done = re.findall(r"^\[(\d+)/12 done\] (.+): recall \d/7$", err3, re.MULTILINE)
        self.assertEqual([int(n) for n, _ in done], list(range(1, 13)), err3)
        self.assertCountEqual([name for _, name in done], json3["grid"])
        self.assertEqual(len(re.findall(r"^\[\d+/12\] .+: started$", err3, re.MULTILINE)), 12, err3)

    def test_reports_kept_are_reused_by_runs_at_once(self):
        runs = ["--runs", os.path.join(self.dir.name, "runs")]
        out, _, report = self.holdout(*self.GRID, *runs, "--jobs", "3")
        self.fake(fail_at=0.5)  # would fail a third of the grid if it ran again
        again, err, reused = self.holdout(*self.GRID, *runs, "--jobs", "4")
        self.assertEqual((again, reused), (out, report))
        self.assertEqual(len(self.called()), 12, "nothing ran the second time")
        self.assertEqual(len(re.findall(r"done\] .+: reusing ", err)), 12, err)

    def test_a_failed_eval_ends_the_tool_with_its_setting_named(self):
        self.fake(fail_at=0.5)
        env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                   PYTHONDONTWRITEBYTECODE="1")
        command = [sys.executable, "-m", "firesmoke_tools.holdout", "--firesmoke", self.firesmoke,
                   "--manifest", self.manifest, "--model", self.models[0], "--model", self.models[1],
                   *self.GRID, "--jobs", "2"]
        result = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        # All four settings at 0.5 fail; the first in the grid's order is named, without a traceback.
        self.assertEqual(result.stderr.splitlines()[-1],
                         "firesmoke eval failed for model=m1 threshold=0.5 smoke_min_age_s=1 (exit 3)")
        self.assertNotIn("Traceback", result.stderr)
        self.assertEqual(result.stdout, "")
        # The settings not started when the failures at m1's 0.5 showed were dropped: about 5 of
        # the 12 run, and the last (m2's) never.
        self.assertLess(len(self.called()), 12, "the settings not started yet were dropped")

    def test_jobs_is_a_whole_number_from_1_to_32(self):
        for text in ("0", "-1", "33", "2.5", "two"):
            with self.subTest(text):
                err = io.StringIO()
                with contextlib.redirect_stderr(err), self.assertRaises(SystemExit) as e:
                    fh.main(["--firesmoke", self.firesmoke, "--manifest", self.manifest,
                             "--model", self.models[0], "--jobs", text])
                self.assertEqual(e.exception.code, 2)
                self.assertIn(f"--jobs: {text}: must be a whole number from 1 to 32", err.getvalue())
        self.assertEqual([fh.jobs_value(t) for t in ("1", "32")], [1, 32])

    def test_settings_that_would_share_a_report_are_refused(self):
        cases = [("model folders named apart by a character a report name cannot hold",
                  [self.model("m a"), self.model("m+a")], ["--grid", "verifier/threshold=0.5"], "m a"),
                 ("values apart beyond the digits a name keeps",
                  self.models[:1], ["--grid", "verifier/threshold=0.3000001,0.3000002"], "0.3000002")]
        for name, models, grid, expected in cases:
            for jobs in ("1", "2"):
                with self.subTest(name, jobs=jobs), self.assertRaises(SystemExit) as e:
                    self.holdout(*grid, "--jobs", jobs, models=models)
                self.assertIn("would share the report name", str(e.exception))
                self.assertIn(expected, str(e.exception))
        self.assertFalse(os.path.exists(self.calls), "refused before any eval")
        # The same setting listed twice is one run, named twice in the grid, one job or more.
        for jobs in ("1", "2"):
            with self.subTest("a setting listed twice", jobs=jobs):
                _, _, report = self.holdout("--grid", "verifier/threshold=0.5,0.5", "--jobs", jobs,
                                            models=self.models[:1])
                self.assertEqual(report["grid"], ["threshold=0.5", "threshold=0.5"])
                self.assertEqual(self.called(), ["model=m1_threshold=0.5"])
                os.remove(self.calls)


if __name__ == "__main__":
    unittest.main()
