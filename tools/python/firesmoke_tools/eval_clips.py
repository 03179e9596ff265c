"""Frame-level look at an exported grid network on the development clips.

For each clip of videos/manifest.csv: the share of frames in which some cell reaches the
class threshold of firesmoke_grid.yml, and whether a simple 8-of-15 frame vote would fire.
This is a diagnostic of the network alone (the detector adds its own logic on top); it is
never used to train or to choose thresholds.

    PYTHONPATH=tools/python /usr/bin/python3 -m firesmoke_tools.eval_clips --data ../shared/data \
        --model models/VEK_FireSmoke_v2.0
"""

import argparse
import os
import sys
from collections import deque

import cv2
import numpy as np

from . import manifest as clip_manifest


def input_size(fs):
    """The network's input (width, height) that firesmoke_grid.yml declares."""
    size = (int(fs.getNode("input_width").real()), int(fs.getNode("input_height").real()))
    if min(size) <= 0:
        raise SystemExit("firesmoke_grid.yml declares no input_width and input_height")
    return size


def input_scaling(fs):
    """Scale, mean and channel swap of the network input, as firesmoke_grid.yml declares them
    (format 1 had none: BGR, pixel / 255)."""
    if int(fs.getNode("format_version").real()) < 2:
        return 1 / 255.0, (0.0, 0.0, 0.0), False
    node = fs.getNode("input_mean")
    mean = tuple(node.at(i).real() for i in range(node.size()))
    return (fs.getNode("input_scale").real(), mean,
            fs.getNode("input_colour_order").string() == "RGB")


def clip_scores(net, path, stride, scaling, size):
    cap = cv2.VideoCapture(path)
    scores = []
    i = 0
    while True:
        ok, frame = cap.read()
        if not ok:
            break
        if i % stride == 0:
            scale, mean, swap = scaling
            blob = cv2.dnn.blobFromImage(frame, scale, size, mean, swapRB=swap, crop=False)
            net.setInput(blob)
            out = net.forward()[0]
            scores.append(out.reshape(2, -1).max(1))
        i += 1
    cap.release()
    return np.array(scores).reshape(-1, 2)


def vote_alarm(hits, window=15, need=8):
    q = deque(maxlen=window)
    for h in hits:
        q.append(bool(h))
        if sum(q) >= need:
            return True
    return False


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python3 -m firesmoke_tools.eval_clips", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", required=True)
    ap.add_argument("--model", required=True, help="folder with firesmoke_grid.onnx/.yml")
    ap.add_argument("--stride", type=int, default=1, help="use every Nth frame")
    args = ap.parse_args(argv)

    fs = cv2.FileStorage(os.path.join(args.model, "firesmoke_grid.yml"), cv2.FILE_STORAGE_READ)
    thr = (fs.getNode("fire_threshold").real(), fs.getNode("smoke_threshold").real())
    scaling = input_scaling(fs)
    size = input_size(fs)
    fs.release()
    net = cv2.dnn.readNetFromONNX(os.path.join(args.model, "firesmoke_grid.onnx"))
    cv2.setNumThreads(1)

    manifest = os.path.join(args.data, "videos", "manifest.csv")
    _, rows = clip_manifest.read_manifest(manifest, absolute=False)
    folder = os.path.dirname(os.path.abspath(manifest))
    print(f"thresholds: fire {thr[0]:.2f} smoke {thr[1]:.2f}")
    print(f"{'clip':38s} {'label':10s} {'fire%':>6s} {'smoke%':>6s} {'fire-vote':>9s} "
          f"{'smoke-vote':>10s}")
    summary = {"fire": [0, 0], "negative": [0, 0]}
    neg_fire_frames, neg_smoke_frames, neg_frames = 0, 0, 0
    for r in rows:
        s = clip_scores(net, os.path.join(folder, r["path"]), args.stride, scaling, size)
        fire_hits = s[:, 0] >= thr[0]
        smoke_hits = s[:, 1] >= thr[1]
        fv, sv = vote_alarm(fire_hits), vote_alarm(smoke_hits)
        kind = "fire" if clip_manifest.is_positive(r["label"]) else "negative"
        summary[kind][0] += 1
        summary[kind][1] += int(fv or sv)
        if kind == "negative":
            neg_frames += len(s)
            neg_fire_frames += int(fire_hits.sum())
            neg_smoke_frames += int(smoke_hits.sum())
        print(f"{r['path']:38s} {r['label']:10s} {100 * fire_hits.mean():6.1f} "
              f"{100 * smoke_hits.mean():6.1f} {str(fv):>9s} {str(sv):>10s}")
    print(f"fire clips with a vote alarm: {summary['fire'][1]}/{summary['fire'][0]}; "
          f"negative clips with a vote alarm: {summary['negative'][1]}/{summary['negative'][0]}")
    if neg_frames:
        print(f"negative-clip frames over threshold: fire {100 * neg_fire_frames / neg_frames:.1f}%"
              f", smoke {100 * neg_smoke_frames / neg_frames:.1f}% of {neg_frames}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
