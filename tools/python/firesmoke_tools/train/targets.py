"""Targets of one image on the network's grid, and the augmentation that moves them with the
pixels (NumPy and OpenCV, no torch).

The network sees a 384x224 frame (plain resize) and answers on a 24x14 grid, one cell per
16x16 input pixels, channel 0 fire, channel 1 smoke.
"""

import math
import random
from typing import List, Tuple

import cv2
import numpy as np

from ..image_sets import BOXED, FIRE, IMAGE_POS, NEGATIVE, PARTIAL, SMOKE, Box, Sample

INPUT_W, INPUT_H = 384, 224
CELL = 16
GRID_W, GRID_H = INPUT_W // CELL, INPUT_H // CELL

# A cell is positive when a box covers at least this share of it (or its centre); a cell
# that a box covers by more than GRAZE_COVER but is not positive is left out of the loss.
POS_COVER = 0.30
GRAZE_COVER = 0.02


def cell_coverage(boxes: List[Box]) -> Tuple[np.ndarray, np.ndarray]:
    """Per cell: the largest share of the cell covered by one box, and whether a box holds
    the cell centre. Boxes are normalised corners."""
    cover = np.zeros((GRID_H, GRID_W), np.float32)
    centre = np.zeros((GRID_H, GRID_W), bool)
    if not boxes:
        return cover, centre
    xs0 = np.arange(GRID_W, dtype=np.float32) / GRID_W
    ys0 = np.arange(GRID_H, dtype=np.float32) / GRID_H
    xs1, ys1 = xs0 + 1.0 / GRID_W, ys0 + 1.0 / GRID_H
    xc, yc = xs0 + 0.5 / GRID_W, ys0 + 0.5 / GRID_H
    for x0, y0, x1, y1 in boxes:
        ox = np.clip(np.minimum(xs1, x1) - np.maximum(xs0, x0), 0, None) * GRID_W
        oy = np.clip(np.minimum(ys1, y1) - np.maximum(ys0, y0), 0, None) * GRID_H
        cover = np.maximum(cover, oy[:, None] * ox[None, :])
        centre |= ((yc >= y0) & (yc < y1))[:, None] & ((xc >= x0) & (xc < x1))[None, :]
    return cover, centre


def make_targets(sample: Sample, boxes: List[List[Box]],
                 valid: np.ndarray, graze: float = GRAZE_COVER
                 ) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Cell targets/masks (2 x H x W) and image targets/masks (2,) of one (augmented) image.

    valid marks the cells that show image content (zoom-out padding is always negative).
    Cells that a box only grazes (graze < cover < POS_COVER, centre outside) are ignored.
    """
    tgt = np.zeros((2, GRID_H, GRID_W), np.float32)
    mask = np.zeros((2, GRID_H, GRID_W), np.float32)
    img_tgt = np.zeros(2, np.float32)
    img_mask = np.zeros(2, np.float32)
    for c in (FIRE, SMOKE):
        st = sample.state[c]
        if st == BOXED:
            cover, centre = cell_coverage(boxes[c])
            pos = (cover >= POS_COVER) | centre
            tgt[c] = pos
            mask[c] = 1.0
            mask[c][(cover > graze) & ~pos] = 0.0
            if pos.any():
                img_tgt[c], img_mask[c] = 1.0, 1.0
            elif not (cover > graze).any():
                # Box cropped away entirely: the image is a negative for this class.
                img_tgt[c], img_mask[c] = 0.0, 1.0
        elif st == NEGATIVE:
            mask[c] = 1.0
            img_mask[c] = 1.0
        elif st == IMAGE_POS:
            img_tgt[c], img_mask[c] = 1.0, 1.0
        elif st == PARTIAL:
            # Smoke was not annotated: around the other class's boxes it may be present,
            # elsewhere it is taken as absent, at a lower weight.
            other = SMOKE if c == FIRE else FIRE
            grown = []
            for x0, y0, x1, y1 in boxes[other]:
                w, h = x1 - x0, y1 - y0
                grown.append((x0 - w, y0 - 2 * h, x1 + w, y1 + h))
            cover, centre = cell_coverage(grown)
            mask[c] = 0.5
            mask[c][(cover > 0) | centre] = 0.0
        # UNKNOWN: nothing known, everything masked.
        mask[c] *= valid
    return tgt, mask, img_tgt, img_mask


def random_affine(rng: random.Random, allow_zoom_out: bool) -> Tuple[float, float, float, float]:
    """Scale (sx, sy) and translation (tx, ty), in normalised units, mapping source to output."""
    r = rng.random()
    if r < 0.45:
        s = rng.uniform(1.0, 1.7)
    elif r < 0.7 and allow_zoom_out:
        s = rng.uniform(0.55, 1.0)
    else:
        s = 1.0
    aspect = math.exp(rng.uniform(-0.15, 0.15))
    sx, sy = s * aspect, s / aspect
    if s == 1.0:
        sx = sy = 1.0
    tx = rng.uniform(min(0.0, 1.0 - sx), max(0.0, 1.0 - sx))
    ty = rng.uniform(min(0.0, 1.0 - sy), max(0.0, 1.0 - sy))
    return sx, sy, tx, ty


def augment(img: np.ndarray, sample: Sample, rng: random.Random, graze: float = GRAZE_COVER):
    """Geometric and texture augmentation of one cached frame; returns image and targets."""
    image_only = IMAGE_POS in sample.state
    sx, sy, tx, ty = random_affine(rng, allow_zoom_out=True)
    if image_only:  # image-level positives: keep most of the picture so the fire stays in
        sx, sy = min(sx, 1.15), min(sy, 1.15)
        sx, sy = max(sx, 0.7), max(sy, 0.7)
        tx = rng.uniform(min(0.0, 1.0 - sx), max(0.0, 1.0 - sx))
        ty = rng.uniform(min(0.0, 1.0 - sy), max(0.0, 1.0 - sy))
    flip = rng.random() < 0.5
    if flip:
        tx = 1.0 - tx - sx
        sx_eff = -sx
        tx_eff = tx + sx
    else:
        sx_eff, tx_eff = sx, tx
    if (sx_eff, sy, tx_eff, ty) != (1.0, 1.0, 0.0, 0.0):
        m = np.array([[sx_eff, 0.0, tx_eff * INPUT_W], [0.0, sy, ty * INPUT_H]], np.float32)
        fill = tuple(int(v) for v in img.reshape(-1, 3).mean(0)) if rng.random() < 0.5 else \
            tuple(rng.randint(0, 255) for _ in range(3))
        out = cv2.warpAffine(img, m, (INPUT_W, INPUT_H), flags=cv2.INTER_LINEAR,
                             borderMode=cv2.BORDER_CONSTANT, borderValue=fill)
    else:
        out = img.copy()

    def tb(b):
        x0, y0, x1, y1 = b
        xa, xb = sorted((sx_eff * x0 + tx_eff, sx_eff * x1 + tx_eff))
        ya, yb = sy * y0 + ty, sy * y1 + ty
        return (max(0.0, xa), max(0.0, ya), min(1.0, xb), min(1.0, yb))

    boxes = [[b for b in (tb(b) for b in sample.boxes[c]) if b[2] > b[0] and b[3] > b[1]]
             for c in (FIRE, SMOKE)]
    # Cells mostly outside the warped source image show padding only.
    cover, centre = cell_coverage([tb((0.0, 0.0, 1.0, 1.0))])
    valid = ((cover >= 0.5) | centre).astype(np.float32)
    pad_cells = 1.0 - valid
    tgt, mask, img_tgt, img_mask = make_targets(sample, boxes, valid, graze)
    # Padding is a plain colour: teach it as negative for both classes.
    mask += pad_cells[None] * 0.5

    # Texture: blur (surveillance footage is often soft), noise, JPEG artefacts.
    r = rng.random()
    if r < 0.2:
        out = cv2.GaussianBlur(out, (0, 0), rng.uniform(0.6, 1.8))
    elif r < 0.4:
        f = rng.uniform(0.35, 0.8)
        small = cv2.resize(out, (max(8, int(INPUT_W * f)), max(8, int(INPUT_H * f))),
                           interpolation=cv2.INTER_AREA)
        out = cv2.resize(small, (INPUT_W, INPUT_H), interpolation=cv2.INTER_LINEAR)
    if rng.random() < 0.2:
        ok, enc = cv2.imencode(".jpg", out, [cv2.IMWRITE_JPEG_QUALITY, rng.randint(20, 70)])
        if ok:
            out = cv2.imdecode(enc, cv2.IMREAD_COLOR)
    return out, tgt, mask, img_tgt, img_mask
