"""Checks of the leave-one-family-out choice."""

import os
import tempfile
import unittest

from firesmoke_tools import holdout as fh

ALARM, QUIET = fh.Outcome(True, 1.0), fh.Outcome(False, None)


class HoldOutTest(unittest.TestCase):
    # Three families: fire in a and b, a negative clip in c that only "strict" keeps quiet.
    clips = {"a1": fh.Clip(True, "a"), "b1": fh.Clip(True, "b"), "c1": fh.Clip(False, "c"),
             "c2": fh.Clip(False, "c")}

    def test_a_family_is_judged_with_the_setting_chosen_without_it(self):
        runs = {
            "loose": {"a1": ALARM, "b1": ALARM, "c1": ALARM, "c2": ALARM},
            "strict": {"a1": ALARM, "b1": ALARM, "c1": QUIET, "c2": ALARM},
        }
        held = fh.hold_out(runs, self.clips, ["loose", "strict"])
        # Without c nothing tells the two apart: the grid's first setting wins the tie, and c
        # is judged with it, although "strict" would have been better on c itself.
        self.assertEqual(held.chosen, {"a": "strict", "b": "strict", "c": "loose"})
        self.assertEqual((held.pooled.detected, held.pooled.positives), (2, 2))
        self.assertEqual((held.pooled.false_alarms, held.pooled.negatives), (2, 2))
        self.assertEqual(held.outcomes, {"a1": ALARM, "b1": ALARM, "c1": ALARM, "c2": ALARM})
        self.assertEqual(held.by_order, ["c"], "c's figure was made by the grid's order")

    def test_a_tie_on_the_others_that_splits_the_group_left_out_is_reported(self):
        # Left out, "y" sees two settings tie on x; they differ on y's clip, so the order chose
        # y's figure. x sees "strict" win on y's false alarm: no tie there.
        clips = {"x1": fh.Clip(True, "x"), "y1": fh.Clip(False, "y")}
        runs = {"loose": {"x1": ALARM, "y1": ALARM}, "strict": {"x1": ALARM, "y1": QUIET}}
        self.assertEqual(fh.hold_out(runs, clips, ["loose", "strict"]).by_order, ["y"])
        self.assertEqual(fh.hold_out(runs, clips, ["strict", "loose"]).by_order, ["y"])
        same = {"a": {"x1": ALARM, "y1": QUIET}, "b": {"x1": ALARM, "y1": QUIET}}
        self.assertEqual(fh.hold_out(same, clips, ["a", "b"]).by_order, [], "identical runs tie harmlessly")

    def test_leaving_out_a_source_leaves_out_all_of_its_families(self):
        # Source s holds families a and c: left out by family, c's choice still sees a's fire,
        # which only "loose" finds; left out by source, s is judged on b alone, where both tie.
        clips = {"a1": fh.Clip(True, "a", False, "s"), "b1": fh.Clip(True, "b", False, "t"),
                 "c1": fh.Clip(False, "c", False, "s")}
        runs = {"strict": {"a1": QUIET, "b1": ALARM, "c1": QUIET},
                "loose": {"a1": ALARM, "b1": ALARM, "c1": ALARM}}
        by_family = fh.hold_out(runs, clips, ["strict", "loose"])
        self.assertEqual(by_family.chosen, {"a": "strict", "b": "strict", "c": "loose"})
        by_source = fh.hold_out(runs, clips, ["strict", "loose"], "source")
        self.assertEqual(by_source.chosen, {"s": "strict", "t": "strict"})
        self.assertEqual((by_source.pooled.detected, by_source.pooled.false_alarms), (1, 0))
        self.assertEqual(by_source.outcomes, {"a1": QUIET, "b1": ALARM, "c1": QUIET})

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
                runs = {s: dict(zip("pqn", row), h=ALARM) for s, row in table.items()}
                held = fh.hold_out(runs, clips, ["s1", "s2"])
                self.assertEqual(held.chosen["held"], expected)
                # Both settings alarm on "held": whichever the order picks, its figure is the same.
                self.assertNotIn("held", held.by_order)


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


if __name__ == "__main__":
    unittest.main()
