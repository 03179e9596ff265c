"""Generated images for the self-test when the real footage is absent."""

import os
from typing import List

import cv2
import numpy as np

from ..image_sets import BOXED, FIRE, NEGATIVE, SMOKE, Box, Sample


def synthetic_samples(folder: str, count: int = 12) -> List[Sample]:
    """Writes small images with orange blobs (fire), grey blobs (smoke) or neither."""
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(0)
    samples = []
    for i in range(count):
        img = (rng.random((160, 200, 3)) * 60 + 40).astype(np.uint8)
        kind = i % 3
        boxes: List[List[Box]] = [[], []]
        if kind < 2:
            x0, y0 = rng.uniform(0.1, 0.5), rng.uniform(0.1, 0.5)
            x1, y1 = x0 + 0.3, y0 + 0.3
            colour = (0, 120, 255) if kind == 0 else (170, 170, 170)
            cv2.rectangle(img, (int(x0 * 200), int(y0 * 160)), (int(x1 * 200), int(y1 * 160)),
                          colour, -1)
            boxes[kind].append((x0, y0, x1, y1))
        p = os.path.join(folder, f"synthetic_{i:02d}.png")
        cv2.imwrite(p, img)
        state = [BOXED if boxes[c] else NEGATIVE for c in (FIRE, SMOKE)]
        samples.append(Sample(p, "synthetic", f"synthetic/{i}", boxes, state,
                              hard_negative=kind == 2, val=i % 4 == 3))
    return samples
