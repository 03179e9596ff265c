"""The labelled image sets under DATA/images: every image with its label states and split side.

Sets: fire-8 (YOLO boxes, class 0 fire, 1 a whole negative scene, 2 smoke; split by source
clip), extra/* (YOLO boxes, 0 fire, 1 smoke; training only) and fire-images (image-level
labels; split per image). label_fixes.csv beside this file corrects labels by hand. See
train/README.md for the rules. Standard library only: tools that only read boxes need no
torch or OpenCV.
"""

import csv
import os
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Tuple

from .folds import name_hash

FIRE, SMOKE = 0, 1
CLASS_NAMES = ("fire", "smoke")

# Label states of one class on one image.
BOXED = "boxed"  # boxes given: cell targets and image target are known
IMAGE_POS = "image_pos"  # image-level positive only: cells unknown, max over grid must fire
NEGATIVE = "negative"  # nothing of that class anywhere in the image
UNKNOWN = "unknown"  # not annotated for that class
PARTIAL = "partial"  # not annotated, but assumed absent away from the other class's boxes

VAL_PERCENT = 20
LABEL_FIXES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "label_fixes.csv")

Box = Tuple[float, float, float, float]  # normalised corners x0, y0, x1, y1


@dataclass
class Sample:
    path: str
    source: str  # e.g. "fire-8", "extra/indoor-fire", "fire-images/normal"
    group: str  # split unit: every image of one group lands on the same side
    boxes: List[List[Box]]  # per class, normalised x0,y0,x1,y1
    state: List[str]  # per class label state
    weight: float = 1.0  # loss weight of the whole image (hard negatives weigh more)
    hard_negative: bool = False
    val: bool = False
    extra_info: Dict[str, str] = field(default_factory=dict)


# The extra sets: label 0 fire, 1 smoke; an empty label file is a negative image. smoke:
# PARTIAL where smoke was not annotated; neg_weight: loss weight of a negative image.
EXTRA_SETS = {
    "indoor-fire": dict(smoke=PARTIAL, neg_weight=2.0),
    "fire-smoke-news": dict(smoke=BOXED, neg_weight=2.0),
    "fire-smoke-web": dict(smoke=BOXED, neg_weight=2.0),
    "fire-smoke-hardneg": dict(smoke=BOXED, neg_weight=3.0),
    # Tower-camera wildfire frames: every image has smoke boxes, no flame is boxed.
    "hpwren-smoke": dict(smoke=BOXED, neg_weight=1.0),
}


def read_yolo(label_path: str) -> List[Tuple[int, float, float, float, float]]:
    """Rows (class, cx, cy, w, h) of a YOLO label file; none when the file is missing."""
    rows = []
    if not os.path.exists(label_path):
        return rows
    with open(label_path, "r", encoding="utf-8") as fh:
        tokens = fh.read().split()
    if len(tokens) % 5 != 0:
        raise ValueError(f"malformed YOLO label file {label_path}")
    for i in range(0, len(tokens), 5):
        cls = int(float(tokens[i]))
        cx, cy, w, h = (float(t) for t in tokens[i + 1:i + 5])
        rows.append((cls, cx, cy, w, h))
    return rows


def to_corners(cx: float, cy: float, w: float, h: float) -> Box:
    return (
        max(0.0, cx - w / 2),
        max(0.0, cy - h / 2),
        min(1.0, cx + w / 2),
        min(1.0, cy + h / 2),
    )


def fire8_group(file_name: str) -> str:
    """Split unit of a fire-8 image.

    Named clips ("fire1_mp4-24_jpg.rf.…", "pexels-alan-w-8365989_mp4-…") form one group each.
    The "img_N" frames are consecutive frames of a handful of clips: numbers are grouped in
    blocks of 100 so that neighbouring frames stay on one side.
    """
    base = os.path.basename(file_name)
    if base.startswith("img_"):
        digits = ""
        for ch in base[4:]:
            if not ch.isdigit():
                break
            digits += ch
        return f"fire-8/img_block{int(digits) // 100}"
    stem = base.split("_mp4")[0]
    if stem == base:
        stem = base.split("_jpg")[0]
    return "fire-8/" + stem


def in_validation(group: str) -> bool:
    """Whether a split group goes to validation: VAL_PERCENT of the groups, by name hash."""
    return name_hash(group) % 100 < VAL_PERCENT


def list_images(folder: str) -> List[str]:
    exts = (".jpg", ".jpeg", ".png", ".bmp")
    return sorted(
        os.path.join(folder, f) for f in os.listdir(folder) if f.lower().endswith(exts)
    )


def _label_boxes(image: str, classes: Dict[int, int]) -> List[List[Box]]:
    """Per class, the boxes of the YOLO label file beside @p image (…/images/x.jpg ->
    …/labels/x.txt); @p classes maps the file's class numbers to FIRE and SMOKE, others are
    dropped."""
    label = os.path.join(os.path.dirname(os.path.dirname(image)), "labels",
                         os.path.splitext(os.path.basename(image))[0] + ".txt")
    boxes: List[List[Box]] = [[], []]
    for cls, cx, cy, w, h in read_yolo(label):
        if cls in classes:
            boxes[classes[cls]].append(to_corners(cx, cy, w, h))
    return boxes


Subset = Callable[[List[str]], List[str]]


def _subset(limit_per_source: Optional[int]) -> Subset:
    """At most @p limit_per_source items of a sorted list, spread over it so that small runs
    still see all kinds; all of them without a limit."""
    def take(items: List[str]) -> List[str]:
        if limit_per_source is None:
            return items
        step = max(1, len(items) // max(1, limit_per_source))
        return items[::step][:limit_per_source]
    return take


def fire8_samples(folder: str, take: Subset, smoke_partial: bool) -> List[Sample]:
    """fire-8, its train/valid/test folders pooled (they share clips), split by source clip.
    A frame without boxes is a negative scene (weight 2). With @p smoke_partial, a frame with
    fire boxes but no smoke box is smoke-negative only away from its fire."""
    if not os.path.isdir(folder):
        return []
    paths = []
    for part in ("train", "valid", "test"):
        d = os.path.join(folder, part, "images")
        if os.path.isdir(d):
            paths += list_images(d)
    samples = []
    for p in take(paths):
        boxes = _label_boxes(p, {0: FIRE, 2: SMOKE})
        negative = not boxes[FIRE] and not boxes[SMOKE]
        state = [BOXED if boxes[c] else NEGATIVE for c in (FIRE, SMOKE)]
        if smoke_partial and boxes[FIRE] and not boxes[SMOKE]:
            # Fire frames often show unboxed smoke: trust "no smoke" only away from fire.
            state[SMOKE] = PARTIAL
        group = fire8_group(p)
        samples.append(Sample(p, "fire-8", group, boxes, state, weight=2.0 if negative else 1.0,
                              hard_negative=negative, val=in_validation(group)))
    return samples


def extra_set_samples(folder: str, take: Subset) -> List[Sample]:
    """The sets of EXTRA_SETS under @p folder, in that order; training only."""
    samples = []
    for name, cfg in EXTRA_SETS.items():
        d = os.path.join(folder, name, "images")
        if not os.path.isdir(d):
            continue
        for p in take(list_images(d)):
            boxes = _label_boxes(p, {0: FIRE, 1: SMOKE})
            negative = not boxes[FIRE] and not boxes[SMOKE]
            fire_state = BOXED if boxes[FIRE] else NEGATIVE
            if cfg["smoke"] == PARTIAL:
                smoke_state = NEGATIVE if negative else PARTIAL
            else:
                smoke_state = BOXED if boxes[SMOKE] else NEGATIVE
            samples.append(Sample(p, "extra/" + name, "extra/" + name + "/" + os.path.basename(p),
                                  boxes, [fire_state, smoke_state],
                                  weight=cfg["neg_weight"] if negative else 1.0,
                                  hard_negative=negative, val=False))
    return samples


def fire_image_samples(folder: str, take: Subset) -> List[Sample]:
    """fire-images: image-level labels, each photo its own split group. fire/ = fire
    somewhere (smoke not annotated), normal/ = no fire and no smoke (many hard negatives)."""
    samples = []
    for sub, state, weight, hard in (
        ("fire", [IMAGE_POS, UNKNOWN], 1.0, False),
        ("normal", [NEGATIVE, NEGATIVE], 2.5, True),
    ):
        d = os.path.join(folder, sub)
        if not os.path.isdir(d):
            continue
        for p in take(list_images(d)):
            group = "fire-images/" + sub + "/" + os.path.basename(p)
            samples.append(Sample(p, "fire-images/" + sub, group, [[], []], list(state),
                                  weight=weight, hard_negative=hard, val=in_validation(group)))
    return samples


def negative_folder_samples(folder: str, weight: float = 3.0) -> List[Sample]:
    """Every image of @p folder as a negative for both classes (no fire and no smoke anywhere),
    training only, each its own group; source "negatives/<folder name>". For hard negatives
    from outside the image sets, such as those of debian_negatives."""
    if not os.path.isdir(folder):
        raise SystemExit(f"{folder}: no such folder of negative images")
    images = list_images(folder)
    if not images:
        raise SystemExit(f"{folder}: no images (.jpg, .jpeg, .png, .bmp) in this folder")
    source = "negatives/" + os.path.basename(os.path.normpath(folder))
    return [Sample(p, source, source + "/" + os.path.basename(p), [[], []], [NEGATIVE, NEGATIVE],
                   weight=weight, hard_negative=True, val=False) for p in images]


def collect_samples(data_root: str, limit_per_source: Optional[int] = None,
                    fire8_smoke_partial: bool = True, check_label_fixes: bool = True) -> List[Sample]:
    """Lists every training/validation image with its label states and split side.

    fire8_smoke_partial: a fire-8 frame with fire boxes but no smoke box counts as
    smoke-negative only away from its fire (True), or everywhere (False).
    check_label_fixes: stop when a file that label_fixes.csv names is not in the data (the
    trainer's guard that its fixes still apply); tools that only read boxes may skip it.
    limit_per_source: at most this many images of each set (the fixes are then not checked).

    Split rule: fire-8 by source clip (see fire8_group), pooled over its own train/valid/test
    folders; fire-images per image (they are distinct photos). 20% of the groups (by hash of
    the group name) go to validation. The extra/ sets are training-only. The order (fire-8,
    the extra sets, fire-images) is the frame cache's.
    """
    images = os.path.join(data_root, "images")
    take = _subset(limit_per_source)
    samples = (fire8_samples(os.path.join(images, "fire-8"), take, fire8_smoke_partial)
               + extra_set_samples(os.path.join(images, "extra"), take)
               + fire_image_samples(os.path.join(images, "fire-images"), take))
    apply_label_fixes(samples, LABEL_FIXES, complete=check_label_fixes and limit_per_source is None)
    return samples


def read_label_fixes(path: str) -> Dict[Tuple[str, str], List[str]]:
    """The label fixes of @p path by (source, file name): the new fire and smoke states.

    CSV with the columns source, file, fire, smoke; lines starting with # are comments. Only
    image-level states can be set (image_pos, negative, unknown).
    """
    allowed = {"image_pos": IMAGE_POS, "negative": NEGATIVE, "unknown": UNKNOWN}
    fixes = {}
    with open(path, "r", encoding="utf-8") as fh:
        rows = [line for line in fh if line.strip() and not line.startswith("#")]
    for n, row in enumerate(csv.DictReader(rows)):
        states = [allowed.get(row.get(k, "").strip()) for k in ("fire", "smoke")]
        if None in states:
            raise SystemExit(f"{path}: row {n + 1}: states must be one of {', '.join(allowed)}")
        fixes[(row["source"].strip(), row["file"].strip())] = states
    return fixes


def apply_label_fixes(samples: List[Sample], path: str, complete: bool = True) -> int:
    """Replaces the label states of the images listed in `path` (source, file, fire, smoke).

    The boxes of a fixed image are dropped. With `complete` (all images collected), a listed
    image that is missing is an error, so a renamed file cannot silently bring its wrong label
    back. Returns how many images were fixed.
    """
    fixes = read_label_fixes(path)
    done = set()
    for s in samples:
        key = (s.source, os.path.basename(s.path))
        if key in fixes:
            s.state = list(fixes[key])
            s.boxes = [[], []]
            s.hard_negative = s.state == [NEGATIVE, NEGATIVE]
            s.weight = 1.0
            done.add(key)
    missing = set(fixes) - done
    if complete and missing:
        raise SystemExit(f"{path}: not found in the data: "
                         + ", ".join(f"{a}/{b}" for a, b in sorted(missing)[:5]))
    return len(done)
