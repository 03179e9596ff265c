"""Cell targets of an image on the grid, and the augmentation that moves them with the pixels."""

import random
import unittest

import cv2
import numpy as np

from firesmoke_tools import image_sets as sets
from firesmoke_tools.train import targets


class CellTargetTest(unittest.TestCase):
    def test_box_to_cells(self):
        w, h = 1.0 / targets.GRID_W, 1.0 / targets.GRID_H
        graze = targets.GRAZE_COVER
        cases = [
            # name, box (normalised corners), graze cover, cells that must be positive, ignored
            ("exact cell", (2 * w, 3 * h, 3 * w, 4 * h), graze, {(3, 2)}, set()),
            ("two cells wide", (4 * w, 0.0, 6 * w, h), graze, {(0, 4), (0, 5)}, set()),
            # covers 40% of cell (5,8): positive
            ("partial cover", (7 * w, 5 * h, 8.4 * w, 6 * h), graze, {(5, 7), (5, 8)}, set()),
            # covers 20% of cell (5,8), not its centre: left out of the loss
            ("grazed cell", (7 * w, 5 * h, 8.2 * w, 6 * h), graze, {(5, 7)}, {(5, 8)}),
            # covers 1% of cell (5,8): a negative, unless any cover at all is left out
            ("barely grazed cell", (7 * w, 5 * h, 8.01 * w, 6 * h), graze, {(5, 7)}, set()),
            ("barely grazed, --graze-cover 0", (7 * w, 5 * h, 8.01 * w, 6 * h), 0.0, {(5, 7)}, {(5, 8)}),
            # holds the centre of cell (1,1) while covering less than the threshold of it
            ("thin box through centre", (1.45 * w, h, 1.55 * w, 2 * h), graze, {(1, 1)}, set()),
        ]
        for name, box, cover, positive, ignored in cases:
            with self.subTest(name):
                s = sets.Sample("x", "t", "g", [[box], []], [sets.BOXED, sets.NEGATIVE])
                tgt, mask, img_tgt, img_mask = targets.make_targets(
                    s, s.boxes, np.ones((targets.GRID_H, targets.GRID_W), np.float32), cover)
                got_pos = {tuple(p) for p in np.argwhere(tgt[0] > 0)}
                got_ign = {tuple(p) for p in np.argwhere(mask[0] == 0)}
                self.assertEqual(got_pos, positive)
                self.assertEqual(got_ign, ignored)
                self.assertEqual(img_tgt.tolist(), [1.0, 0.0])
                self.assertEqual(img_mask.tolist(), [1.0, 1.0])
                self.assertEqual(tgt[1].sum(), 0)
                self.assertTrue((mask[1] == 1).all())

    def test_label_states(self):
        ones = np.ones((targets.GRID_H, targets.GRID_W), np.float32)
        box = (0.4, 0.4, 0.6, 0.6)
        cases = [
            # state per class -> (cell mask sum > 0, image target, image mask)
            ("image-level positive", [sets.IMAGE_POS, sets.UNKNOWN], [[], []],
             (False, False), [1, 0], [1, 0]),
            ("negative everywhere", [sets.NEGATIVE, sets.NEGATIVE], [[], []],
             (True, True), [0, 0], [1, 1]),
            ("smoke partly known", [sets.BOXED, sets.PARTIAL], [[box], []],
             (True, True), [1, 0], [1, 0]),
        ]
        for name, state, boxes, has_mask, img_t, img_m in cases:
            with self.subTest(name):
                s = sets.Sample("x", "t", "g", boxes, state)
                tgt, mask, it, im = targets.make_targets(s, boxes, ones)
                self.assertEqual(tuple(bool(mask[c].sum() > 0) for c in (0, 1)), has_mask)
                self.assertEqual(it.tolist(), img_t)
                self.assertEqual(im.tolist(), img_m)

    def test_partial_smoke_ignores_area_around_fire(self):
        s = sets.Sample("x", "t", "g", [[(0.45, 0.6, 0.55, 0.8)], []],
                        [sets.BOXED, sets.PARTIAL])
        _, mask, _, _ = targets.make_targets(s, s.boxes,
                                             np.ones((targets.GRID_H, targets.GRID_W), np.float32))
        col = int(0.5 * targets.GRID_W)
        self.assertEqual(mask[1, int(0.5 * targets.GRID_H), col], 0.0)  # above the fire
        self.assertEqual(mask[1, int(0.7 * targets.GRID_H), col], 0.0)  # on the fire
        self.assertGreater(mask[1, 0, 0], 0.0)  # far corner: taken as no smoke


class AugmentGeometryTest(unittest.TestCase):
    """The augmented image and its targets must move together (crop, zoom, flip)."""

    def test_targets_follow_the_pixels(self):
        img = np.zeros((targets.INPUT_H, targets.INPUT_W, 3), np.uint8)
        x0, y0, x1, y1 = 0.1, 0.2, 0.35, 0.6
        cv2.rectangle(img, (int(x0 * targets.INPUT_W), int(y0 * targets.INPUT_H)),
                      (int(x1 * targets.INPUT_W) - 1, int(y1 * targets.INPUT_H) - 1),
                      (255, 255, 255), -1)
        s = sets.Sample("x", "t", "g", [[(x0, y0, x1, y1)], []], [sets.BOXED, sets.NEGATIVE])
        checked = 0
        for seed in range(40):
            rng = random.Random(seed)
            out, tgt, mask, _, _ = targets.augment(img, s, rng)
            gray = out.astype(np.float32).mean(2)
            # Share of bright pixels per cell, ignoring texture noise and padding colour.
            bright = (gray > 200).reshape(targets.GRID_H, targets.CELL, targets.GRID_W,
                                          targets.CELL).mean((1, 3))
            pos = tgt[0] > 0
            if not pos.any():
                continue
            checked += 1
            with self.subTest(seed=seed):
                self.assertGreater(bright[pos].mean(), 0.5)
                far = (mask[0] > 0) & ~pos
                if far.any():
                    self.assertLess(bright[far].mean(), 0.2)
        self.assertGreater(checked, 20)
