"""Calibration of a class threshold on validation outputs."""

import unittest

import numpy as np

from firesmoke_tools.train import figures, targets


class CalibrationTest(unittest.TestCase):
    def test_threshold_meets_precision_and_negative_rate(self):
        rng = np.random.default_rng(3)
        n = 60
        probs = np.zeros((n, 2, targets.GRID_H, targets.GRID_W), np.float32)
        img_tgt = np.zeros((n, 2), np.float32)
        img_mask = np.ones((n, 2), np.float32)
        img_tgt[:30, 0] = 1
        probs[:30, 0, 5, 5] = rng.uniform(0.5, 1.0, 30)  # positives
        probs[30:, 0, 2, 2] = rng.uniform(0.0, 0.8, 30)  # negatives, some loud
        tgt = np.zeros_like(probs)
        tgt[:30, 0, 5, 5] = 1
        mask = np.ones_like(probs)
        negs = img_tgt[:, 0] == 0
        thr = figures.calibrate(probs, tgt, mask, img_tgt, img_mask, 0, negs, 0.95, 0.05)
        f = figures.figures_at(probs, tgt, mask, img_tgt, img_mask, 0, thr, negs)
        self.assertGreaterEqual(f["img_precision"], 0.95)
        self.assertLessEqual(f["neg_fp_rate"], 0.05)
        lower = figures.figures_at(probs, tgt, mask, img_tgt, img_mask, 0, thr - 0.05, negs)
        self.assertTrue(lower["img_precision"] < 0.95 or lower["neg_fp_rate"] > 0.05)
