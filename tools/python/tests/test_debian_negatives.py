"""Merging one wallpaper shipped at several sizes, and the views written of each picture."""

import unittest

import cv2
import numpy as np

from firesmoke_tools import debian_negatives as dn


def _picture(seed, w=1920, h=1080):
    """A smooth random picture (blurred noise), as a photograph's structure at thumbnail scale."""
    rng = np.random.default_rng(seed)
    small = rng.integers(0, 256, (6, 8, 3), dtype=np.uint8)
    return cv2.resize(small, (w, h), interpolation=cv2.INTER_CUBIC)


class DistinctTest(unittest.TestCase):
    def test_one_picture_at_several_sizes_is_kept_once_at_its_largest(self):
        a, b = _picture(1), _picture(2)
        images = [("a-small", cv2.resize(a, (640, 360), interpolation=cv2.INTER_AREA)), ("b", b), ("a", a),
                  ("a-jpeg", cv2.imdecode(cv2.imencode(".jpg", a, [cv2.IMWRITE_JPEG_QUALITY, 60])[1], 1))]
        kept = dn.distinct(images)
        self.assertEqual(sorted(images[i][0] for i in kept), ["a", "b"])


class ViewsTest(unittest.TestCase):
    def test_the_whole_picture_and_three_crops_of_two_thirds_at_the_long_side(self):
        image = np.zeros((900, 1500, 3), np.uint8)
        image[:, :500] = 255  # left third white: the left crop is mostly white, the right one black
        views = dict(dn.views(image))
        self.assertEqual(list(views), ["full", "left", "centre", "right"])
        self.assertEqual(views["full"].shape[:2], (192, 320))
        for name in ("left", "centre", "right"):
            self.assertEqual(views[name].shape[:2], (192, 320), name)
        self.assertGreater(views["left"].mean(), 100)
        self.assertEqual(views["right"].mean(), 0)

    def test_a_small_picture_is_not_enlarged(self):
        self.assertEqual(dn.scaled(np.zeros((100, 200, 3), np.uint8)).shape, (100, 200, 3))


if __name__ == "__main__":
    unittest.main()
