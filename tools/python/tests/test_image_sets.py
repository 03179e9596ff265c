"""The image sets' split and the hand-made label fixes. The real footage is read from
$FIRESMOKE_SHARED_DATA when it holds images/; those cases are skipped without it."""

import os
import tempfile
import unittest

from firesmoke_tools import image_sets as sets


def _data_root():
    root = os.environ.get("FIRESMOKE_SHARED_DATA", "")
    return root if root and os.path.isdir(os.path.join(root, "images")) else None


class SplitTest(unittest.TestCase):
    def test_fire8_groups(self):
        cases = [
            ("fire1_mp4-24_jpg.rf.b4.jpg", "fire-8/fire1"),
            ("fire1_mp4-33_jpg.rf.90.jpg", "fire-8/fire1"),
            ("pexels-alan-w-8365989_mp4-3_jpg.rf.1.jpg", "fire-8/pexels-alan-w-8365989"),
            ("img_52--2-_jpg.rf.e5.jpg", "fire-8/img_block0"),
            ("img_99_jpg.rf.aa.jpg", "fire-8/img_block0"),
            ("img_1002_jpg.rf.ec.jpg", "fire-8/img_block10"),
        ]
        for name, group in cases:
            with self.subTest(name):
                self.assertEqual(sets.fire8_group(name), group)

    @unittest.skipUnless(_data_root(), "real footage not available")
    def test_no_group_on_both_sides(self):
        samples = sets.collect_samples(_data_root())
        sides = {}
        for s in samples:
            sides.setdefault(s.group, set()).add(s.val)
        self.assertTrue(all(len(v) == 1 for v in sides.values()))
        self.assertFalse(any(s.val for s in samples if s.source.startswith("extra/")))
        self.assertTrue(any(s.val for s in samples))


class LabelFixTest(unittest.TestCase):
    def _fix_file(self, tmp, rows):
        path = os.path.join(tmp, "fixes.csv")
        with open(path, "w") as fh:
            fh.write("# comment\nsource,file,fire,smoke\n" + "".join(r + "\n" for r in rows))
        return path

    def test_listed_images_get_their_new_states(self):
        box = (0.1, 0.1, 0.3, 0.3)
        samples = [
            sets.Sample("/d/web/a.jpg", "extra/web", "g", [[], []], [sets.NEGATIVE] * 2,
                        weight=2.0, hard_negative=True),
            sets.Sample("/d/news/a.jpg", "extra/news", "g", [[box], []],
                        [sets.BOXED, sets.NEGATIVE]),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            path = self._fix_file(tmp, ["extra/web,a.jpg,image_pos,unknown"])
            self.assertEqual(sets.apply_label_fixes(samples, path), 1)
            with self.assertRaises(SystemExit):  # a state that cannot be set without boxes
                sets.apply_label_fixes(samples, self._fix_file(tmp, ["extra/web,a.jpg,boxed,unknown"]))
            with self.assertRaises(SystemExit) as raised:  # listed, yet not in the data
                sets.apply_label_fixes(samples, self._fix_file(tmp, ["extra/web,gone.jpg,negative,negative"]))
            self.assertIn("gone.jpg", str(raised.exception))
            # With a subset of the images (--limit), a listed image may be absent.
            sets.apply_label_fixes(samples, self._fix_file(tmp, ["extra/web,gone.jpg,negative,negative"]),
                                   complete=False)
        web, news = samples
        self.assertEqual(web.state, [sets.IMAGE_POS, sets.UNKNOWN])
        self.assertFalse(web.hard_negative)
        self.assertEqual(web.weight, 1.0)
        self.assertEqual(news.state, [sets.BOXED, sets.NEGATIVE], "same file name, other set")

    @unittest.skipUnless(_data_root(), "real footage not available")
    def test_bundled_fixes_match_the_data(self):
        samples = sets.collect_samples(_data_root())  # raises when a listed image is missing
        fixed = [s for s in samples
                 if s.source == "extra/fire-smoke-web" and s.state[0] == sets.IMAGE_POS]
        self.assertEqual(len(fixed), 24)


class NegativeFolderTest(unittest.TestCase):
    def test_every_image_is_a_training_negative_for_both_classes(self):
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, "walls")
            os.makedirs(folder)
            for name in ("b.png", "a.JPG", "SOURCES.txt"):
                open(os.path.join(folder, name), "w").close()
            samples = sets.negative_folder_samples(folder + os.sep)
        self.assertEqual([os.path.basename(s.path) for s in samples], ["a.JPG", "b.png"])
        for s in samples:
            self.assertEqual(s.state, [sets.NEGATIVE, sets.NEGATIVE])
            self.assertEqual((s.source, s.boxes, s.val, s.hard_negative),
                             ("negatives/walls", [[], []], False, True))
        self.assertNotEqual(samples[0].group, samples[1].group)

    def test_a_missing_or_empty_folder_stops_with_its_name(self):
        with tempfile.TemporaryDirectory() as tmp:
            for folder, why in ((os.path.join(tmp, "gone"), "no such folder"), (tmp, "no images")):
                with self.subTest(why), self.assertRaises(SystemExit) as raised:
                    sets.negative_folder_samples(folder)
                self.assertIn(folder, str(raised.exception))
                self.assertIn(why, str(raised.exception))
