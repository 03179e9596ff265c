"""Train the fire/smoke grid network and export it for the detector.

The network (MobileNetV2 blocks 0-13 from ImageNet and a small head) maps a 384x224 RGB
frame (plain resize, (pixel - 127.5) / 127.5) to a 2x14x24 grid of sigmoid probabilities:
channel 0 fire, channel 1 smoke, one cell per 16x16 input pixels.

One command builds the dataset, trains, exports ONNX (readable by OpenCV 4.6), checks the
export with cv2.dnn and writes the side-car firesmoke_grid.yml (from the repository's root):

    PYTHONPATH=tools/python /usr/bin/python3 -m firesmoke_tools.train --data ../shared/data \\
        --out models/VEK_FireSmoke_v2.0

See README.md beside this file for the split rule, the targets and the loss. The defaults
of --data, --out and --cache are paths in the repository that holds this package.
"""

import argparse
import os

from ..folds import parse_fold
from .targets import GRAZE_COVER

_HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.normpath(os.path.join(_HERE, "..", ".."))  # tools/python
REPOSITORY = os.path.normpath(os.path.join(PACKAGE_ROOT, "..", ".."))
BACKBONE_FILE = os.path.join("backbones", "mobilenet_v2_1.0_imagenet_fp16.pth")  # under --data


def parse_clip_fold(text: str):
    """'all' as (None, 1), or 'I/N' as parse_fold reads it; an argparse type."""
    if text == "all":
        return None, 1
    try:
        return parse_fold(text)
    except argparse.ArgumentTypeError as e:
        raise argparse.ArgumentTypeError(f"{e}, or all") from e


def parse_args(argv=None):
    ap = argparse.ArgumentParser(prog="python3 -m firesmoke_tools.train", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", default=os.path.join(os.path.dirname(REPOSITORY), "shared", "data"),
                    help="folder holding images/ (read only)")
    ap.add_argument("--out", default=os.path.join(REPOSITORY, "models", "VEK_FireSmoke_v2.0"),
                    help="folder that receives firesmoke_grid.onnx and firesmoke_grid.yml")
    ap.add_argument("--cache", default=os.path.join(PACKAGE_ROOT, "cache"), help="preprocessed frame cache")
    ap.add_argument("--steps", type=int, default=400, help="optimiser steps (0: use --epochs)")
    ap.add_argument("--epochs", type=int, default=2, help="with --steps 0: passes over the data")
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--seed", type=int, default=1234)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--limit", type=int, default=None, help="at most this many images per source")
    ap.add_argument("--fire-precision", type=float, default=0.95)
    ap.add_argument("--smoke-precision", type=float, default=0.90)
    ap.add_argument("--max-neg-fp", type=float, default=0.03,
                    help="largest false-alarm rate allowed on negative validation images")
    ap.add_argument("--eval-every", type=int, default=0, help="validate every N epochs (0: never)")
    ap.add_argument("--log-every", type=int, default=20)
    ap.add_argument("--save-checkpoint", action="store_true")
    ap.add_argument("--backbone", default=None,
                    help="ImageNet MobileNetV2 state dict (fp16); default: DATA/" + BACKBONE_FILE
                    + "; a missing file gives a random start (for self-tests only)")
    ap.add_argument("--architecture", choices=("mobilenet_v2_os16", "gridnet"),
                    default="mobilenet_v2_os16",
                    help="mobilenet_v2_os16: ImageNet MobileNetV2 blocks 0-13 and a head;"
                    " gridnet: the 82k-parameter network from scratch (--backbone, --trainable-from,"
                    " --backbone-lr-mult and --head-width do not apply)")
    ap.add_argument("--trainable-from", type=int, default=7,
                    help="backbone blocks before this one (0-13) stay as loaded")
    ap.add_argument("--backbone-lr-mult", type=float, default=0.3,
                    help="learning rate of the backbone blocks relative to --lr")
    ap.add_argument("--head-width", type=int, default=64)
    ap.add_argument("--init", default=None,
                    help="start from these weights: a --save-checkpoint state dict (a second"
                    " cycle), or with --architecture gridnet a GridNet's exported"
                    " firesmoke_grid.onnx or a model folder's composed one, whose fire network"
                    " is read (its batch norm folded, then kept frozen)")
    ap.add_argument("--average", action="append", default=[], metavar="ONNX",
                    help="instead of training, take the mean of the weights of these GridNet"
                    " exports (repeat it, at least twice), then calibrate and export as after"
                    " training. For networks fine-tuned from one --init with different seeds:"
                    " the mean narrows the spread between seeds at the cost of one network")
    ap.add_argument("--fire8-smoke", choices=("partial", "negative"), default="partial",
                    help="smoke label of fire-8 frames with fire boxes only: negative away from"
                    " the fire (partial) or everywhere (negative)")
    ap.add_argument("--graze-cover", type=float, default=GRAZE_COVER,
                    help="a non-positive cell that a box covers by more than this share is"
                    " left out of the loss")
    ap.add_argument("--clip-fold", type=parse_clip_fold, default=None, metavar="I/N|all",
                    help="also train on frames of the development clips whose family is not in"
                    " fold I of N (folds by a hash of the family name); judge the network only"
                    " on fold I's clips. 'all': every family's clips, for a network that no"
                    " clip can judge (the fold networks' figures stand in for it)")
    ap.add_argument("--clip-frames", type=int, default=24,
                    help="with --clip-fold: frames taken from each clip, evenly spaced")
    ap.add_argument("--negatives", action="append", default=[], metavar="DIR",
                    help="also train on every image of DIR as a negative for both classes"
                    " (weight 3, training only; repeatable), e.g. a folder that"
                    " python3 -m firesmoke_tools.debian_negatives made")
    ap.add_argument("--synthetic", action="store_true",
                    help="train on generated images (written to --synthetic-dir)")
    ap.add_argument("--synthetic-dir", default=None, help="default: CACHE/synthetic")
    args = ap.parse_args(argv)
    if args.synthetic and not args.synthetic_dir:
        args.synthetic_dir = os.path.join(args.cache, "synthetic")
    return args
