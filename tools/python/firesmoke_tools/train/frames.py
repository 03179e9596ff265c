"""Training images from files and clips, resized to the network's input and cached on disk.

An image of a clip is named "CLIP#N", frame N of the clip.
"""

import hashlib
import os
import time
from typing import Dict, List, Optional

import cv2
import numpy as np

from ..image_sets import IMAGE_POS, NEGATIVE, UNKNOWN, Sample
from ..manifest import read_manifest
from .targets import INPUT_H, INPUT_W


# A clip label's image-level state for (fire, smoke).
_CLIP_LABEL_STATE = {
    "negative": (NEGATIVE, NEGATIVE),
    "fire": (IMAGE_POS, UNKNOWN),
    "smoke": (UNKNOWN, IMAGE_POS),
    "fire+smoke": (IMAGE_POS, IMAGE_POS),
}


def clip_label_state(label: str, path: str = "") -> List[str]:
    """The (fire, smoke) training state of every frame of a clip with this manifest label."""
    try:
        return list(_CLIP_LABEL_STATE[label])
    except KeyError:
        raise SystemExit(f"{path}: unknown clip label {label!r} (expected one of "
                         f"{', '.join(_CLIP_LABEL_STATE)})") from None


def collect_clip_samples(manifest: str, families: List[str], per_clip: int = 24) -> List[Sample]:
    """Frames of the labelled development clips of the given families, as training images.

    `per_clip` frames of each clip, evenly spaced, so that long clips do not outweigh short
    ones. A negative clip's frames are negatives for both classes (weight
    2.5, as the hard-negative photos). A positive clip's frames are image-level positives of
    the classes its label names (fire, smoke or both), and unknown for a class it does not
    name: what a label names shows for most of its clip, the image term only asks that the
    best cell fire, and a fire clip's smoke (or a smoke clip's glow) is not annotated. Clips
    are never validation images: the image split stays the only calibration set, and the
    families trained on must be left out of any clip figures.
    """
    wanted = set(families)
    samples: List[Sample] = []
    _, rows = read_manifest(manifest, ("family",))
    missing = wanted - {r.get("family", "") for r in rows}
    if missing:
        raise SystemExit(f"{manifest}: no clip of the families {', '.join(sorted(missing))}")
    for row in rows:
        if row.get("family") not in wanted:
            continue
        path = row["path"]
        state = clip_label_state(row["label"], path)  # before the clip is decoded
        negative = row["label"] == "negative"
        capture = cv2.VideoCapture(path)
        # The container's count is often one too many; it still sets the spacing (the
        # documented fold runs used it), and the frames that decode bound the indices.
        stated = int(capture.get(cv2.CAP_PROP_FRAME_COUNT))
        decoded = 0
        while capture.grab():
            decoded += 1
        if decoded == 0:
            raise SystemExit(f"{manifest}: cannot read clip {path}")
        count = stated if stated > 0 else decoded
        step = count / max(1, min(per_clip, count))
        for frame in sorted({min(int((i + 0.5) * step), decoded - 1) for i in range(min(per_clip, count))}):
            samples.append(Sample(f"{path}#{frame}", "clips/" + row["label"],
                                  "clips/" + row["family"], [[], []], list(state),
                                  weight=2.5 if negative else 1.0, hard_negative=negative))
    return samples


_clip_frames: Dict[str, List[np.ndarray]] = {}


def _clip_frame(path: str, frame: int) -> Optional[np.ndarray]:
    """Frame `frame` of a clip; the last clip read is kept decoded, as its frames come in turn."""
    if path not in _clip_frames:
        _clip_frames.clear()
        capture, frames = cv2.VideoCapture(path), []
        while True:
            ok, img = capture.read()
            if not ok:
                break
            frames.append(img)
        _clip_frames[path] = frames
    frames = _clip_frames[path]
    return frames[frame] if 0 <= frame < len(frames) else None


def load_frame(path: str) -> np.ndarray:
    clip, _, frame = path.rpartition("#")
    if clip and frame.isdigit():
        img = _clip_frame(clip, int(frame))
    else:
        img = cv2.imread(path, cv2.IMREAD_COLOR)
    if img is None:
        raise IOError(f"cannot read image {path}")
    # Plain resize, as the detector does before its forward pass.
    return cv2.resize(img, (INPUT_W, INPUT_H), interpolation=cv2.INTER_LINEAR)


def build_cache(samples: List[Sample], cache_dir: str, log=print) -> np.ndarray:
    """Returns an N x H x W x 3 uint8 array of the resized images, cached on disk."""
    os.makedirs(cache_dir, exist_ok=True)
    names = "\n".join(os.path.realpath(s.path) for s in samples)
    key = hashlib.md5(names.encode("utf-8")).hexdigest()[:16]
    path = os.path.join(cache_dir, f"frames_{INPUT_W}x{INPUT_H}_{key}.npy")
    if os.path.exists(path):
        arr = np.load(path, mmap_mode="r")
        if arr.shape == (len(samples), INPUT_H, INPUT_W, 3):
            log(f"cache: {len(samples)} frames from {path}")
            return np.ascontiguousarray(arr)
    arr = np.empty((len(samples), INPUT_H, INPUT_W, 3), np.uint8)
    t0 = time.time()
    for i, s in enumerate(samples):
        arr[i] = load_frame(s.path)
        if (i + 1) % 1000 == 0:
            log(f"cache: {i + 1}/{len(samples)} frames ({time.time() - t0:.0f}s)")
    tmp = path + ".tmp.npy"
    np.save(tmp, arr)
    os.replace(tmp, path)
    log(f"cache: wrote {len(samples)} frames to {path}")
    return arr
