"""Frames of labelled clips as training images."""

import os
import tempfile
import unittest

import cv2
import numpy as np

from firesmoke_tools import image_sets as sets
from firesmoke_tools.folds import family_fold
from firesmoke_tools.train import frames, options, run, targets


def _write_clip(path: str, count: int) -> None:
    """A small clip whose frame i has the grey level 10 * i, so a frame tells its number."""
    writer = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"MJPG"), 10.0, (64, 48))
    for i in range(count):
        writer.write(np.full((48, 64, 3), 10 * i, np.uint8))
    writer.release()


class ClipFramesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        root = self.dir.name
        _write_clip(os.path.join(root, "fire.avi"), 20)
        _write_clip(os.path.join(root, "quiet.avi"), 6)
        self.manifest = os.path.join(root, "manifest.csv")
        with open(self.manifest, "w") as fh:
            fh.write("path,label,family\nfire.avi,fire,kitchen\nquiet.avi,negative,street\n")

    def tearDown(self):
        self.dir.cleanup()

    def test_frames_labels_and_spacing(self):
        samples = frames.collect_clip_samples(self.manifest, ["kitchen", "street"], per_clip=4)
        fire = [s for s in samples if s.source == "clips/fire"]
        quiet = [s for s in samples if s.source == "clips/negative"]
        self.assertEqual([s.path.rpartition("#")[2] for s in fire], ["2", "7", "12", "17"])
        self.assertEqual(len(quiet), 4)
        self.assertTrue(all(s.state == [sets.IMAGE_POS, sets.UNKNOWN] for s in fire))
        self.assertTrue(all(s.state == [sets.NEGATIVE, sets.NEGATIVE] and s.hard_negative
                            for s in quiet))
        self.assertFalse(any(s.val for s in samples), "clip frames must stay out of validation")
        # The frame named is the frame loaded (grey level 10 * i, give or take the codec).
        img = frames.load_frame(fire[1].path)
        self.assertEqual(img.shape, (targets.INPUT_H, targets.INPUT_W, 3))
        self.assertAlmostEqual(float(img.mean()), 70.0, delta=3.0)
        with self.assertRaises(IOError):
            frames.load_frame(fire[0].path.rpartition("#")[0] + "#99")
        # Asking for more frames than a clip has takes each frame once, and each loads.
        every = frames.collect_clip_samples(self.manifest, ["street"], per_clip=50)
        self.assertEqual([s.path.rpartition("#")[2] for s in every], [str(i) for i in range(6)])
        for s in every:
            frames.load_frame(s.path)

    def test_each_label_names_its_classes(self):
        # A smoke-only clip teaches smoke, not fire; fire+smoke teaches both.
        cases = [
            ("fire", [sets.IMAGE_POS, sets.UNKNOWN]),
            ("smoke", [sets.UNKNOWN, sets.IMAGE_POS]),
            ("fire+smoke", [sets.IMAGE_POS, sets.IMAGE_POS]),
            ("negative", [sets.NEGATIVE, sets.NEGATIVE]),
        ]
        with open(self.manifest, "w") as fh:
            fh.write("path,label,family\n")
            fh.writelines(f"quiet.avi,{label},f{i}\n" for i, (label, _) in enumerate(cases))
        for i, (label, state) in enumerate(cases):
            samples = frames.collect_clip_samples(self.manifest, [f"f{i}"], per_clip=2)
            self.assertEqual(len(samples), 2, label)
            for s in samples:
                self.assertEqual(s.state, state, label)
                self.assertEqual(s.source, "clips/" + label)
                self.assertEqual(s.hard_negative, label == "negative", label)

    def test_an_unknown_label_is_an_error(self):
        with open(self.manifest, "w") as fh:
            fh.write("path,label,family\nquiet.avi,flame,street\n")
        with self.assertRaises(SystemExit) as raised:
            frames.collect_clip_samples(self.manifest, ["street"])
        self.assertIn("flame", str(raised.exception))

    def test_a_family_without_clips_is_an_error(self):
        with self.assertRaises(SystemExit) as raised:
            frames.collect_clip_samples(self.manifest, ["kitchen", "garage"])
        self.assertIn("garage", str(raised.exception))


class ClipFoldTest(unittest.TestCase):
    """--clip-fold I/N trains on the families outside fold I; 'all' on every family."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.data = tmp.name
        videos = os.path.join(self.data, "videos")
        os.makedirs(videos)
        _write_clip(os.path.join(videos, "fire.avi"), 8)
        _write_clip(os.path.join(videos, "quiet.avi"), 8)
        with open(os.path.join(videos, "manifest.csv"), "w") as fh:
            fh.write("path,label,family\nfire.avi,fire,kitchen\nquiet.avi,negative,street\n")

    def families(self, fold_text):
        held, folds = options.parse_args(["--clip-fold", fold_text]).clip_fold
        samples = run.clip_fold_samples(self.data, held, folds, per_clip=2, log=lambda m: None)
        return {s.source for s in samples}

    def test_the_fold_left_out_and_all(self):
        kitchen = family_fold("kitchen", 2)
        self.assertNotEqual(kitchen, family_fold("street", 2), "the fixture needs both folds")
        cases = {f"{kitchen}/2": {"clips/negative"}, f"{1 - kitchen}/2": {"clips/fire"},
                 "all": {"clips/fire", "clips/negative"}}
        for text, expected in cases.items():
            with self.subTest(fold=text):
                self.assertEqual(self.families(text), expected)
