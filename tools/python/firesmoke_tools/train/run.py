"""One training run: the images, the network, the optimiser loop, calibration and export.

run() reads as its steps: load_dataset, build_model, fit, calibrate_on_validation,
export_model. The command line is in options.py; `python3 -m firesmoke_tools.train` runs main.
"""

import math
import os
import random
import time
from dataclasses import dataclass
from typing import Dict, Iterator, List, Optional, Tuple

import cv2
import numpy as np
import torch
import torch.nn as nn

from ..folds import family_fold
from ..image_sets import FIRE, SMOKE, Sample, collect_samples, negative_folder_samples
from ..manifest import read_manifest
from .export import (average_exported_gridnets, check_with_cv_dnn, export_onnx, load_exported_gridnet,
                     write_side_car)
from .figures import calibrate, figures_at, negative_images, report, val_targets
from .frames import build_cache, collect_clip_samples
from .network import GridNet, MobileNetGrid, colour_jitter, count_parameters, predict, train_step
from .options import BACKBONE_FILE, parse_args
from .synthetic import synthetic_samples
from .targets import augment


@dataclass
class Dataset:
    frames: np.ndarray  # every image resized to the network's input, N x H x W x 3 uint8
    train: List[Sample]
    val: List[Sample]
    train_idx: np.ndarray  # the rows of frames that hold train's images, in train's order
    val_idx: np.ndarray  # and val's


def seed_everything(seed: int) -> None:
    random.seed(seed)
    np.random.seed(seed)
    torch.manual_seed(seed)


def run(args, log=print) -> Dict[str, object]:
    """Trains, calibrates on the validation images and exports into args.out. Returns the
    thresholds, the validation figures, the ONNX path, the cv2.dnn forward time in ms, the
    parameter count and the model."""
    seed_everything(args.seed)
    torch.set_num_threads(args.threads)
    cv2.setNumThreads(1)
    data = load_dataset(args, log)
    model = build_model(args, log)
    if args.average:
        training: Dict[str, float] = {"averaged_networks": len(args.average)}
    else:
        steps, seconds = fit(model, data, args, log)
        training = {"train_steps": int(steps), "train_seconds": float(round(seconds, 1))}
    thresholds, results = calibrate_on_validation(model, data, args, log)
    onnx_path, ms = export_model(model, data, thresholds, results, training, args, log)
    if args.save_checkpoint:
        torch.save(model.state_dict(), os.path.join(args.cache, "last_model.pt"))
    return dict(thresholds=thresholds, results=results, onnx=onnx_path, forward_ms=ms,
                parameters=count_parameters(model), model=model)


# ----------------------------------------------------------------------------------------
# The images
# ----------------------------------------------------------------------------------------


def load_dataset(args, log) -> Dataset:
    """The training and validation images and their cached frames."""
    samples = gather_samples(args, log)
    if not samples:
        raise SystemExit(f"no images found under {args.data}")
    train, val = split(samples, log)
    frames = build_cache(samples, args.cache, log)
    index = {id(s): i for i, s in enumerate(samples)}
    return Dataset(frames, train, val, np.array([index[id(s)] for s in train]),
                   np.array([index[id(s)] for s in val]))


def gather_samples(args, log) -> List[Sample]:
    """Generated images with --synthetic; else the image sets, the --negatives folders, and
    with --clip-fold the frames of the development clips outside the fold."""
    if args.synthetic:
        return synthetic_samples(args.synthetic_dir)
    samples = collect_samples(args.data, args.limit, args.fire8_smoke == "partial")
    for folder in args.negatives:
        samples += negative_folder_samples(folder)
    if args.clip_fold:
        held, folds = args.clip_fold
        samples += clip_fold_samples(args.data, held, folds, args.clip_frames, log)
    return samples


def clip_fold_samples(data: str, held: Optional[int], folds: int, per_clip: int, log) -> List[Sample]:
    """Frames of the development clips of every family outside fold @p held of @p folds;
    with @p held None, of every family."""
    manifest = os.path.join(data, "videos", "manifest.csv")
    families = sorted({r["family"] for r in read_manifest(manifest, ("family",))[1]})
    trained = [f for f in families if held is None or family_fold(f, folds) != held]
    if held is None:
        log(f"clips: training on every family's clips ({len(families)}): no development clip "
            "can judge this network; the networks of --clip-fold 0/2 and 1/2 stand in for it")
    else:
        log(f"clips: training on the families outside fold {held} of {folds}: "
            f"{', '.join(trained)}; left out: "
            f"{', '.join(f for f in families if f not in trained)}")
    return collect_clip_samples(manifest, trained, per_clip)


def split(samples: List[Sample], log) -> Tuple[List[Sample], List[Sample]]:
    """Training and validation images by each image's side, counted per source in the log.
    Without a validation image (tiny runs), a quarter of the training images stand in."""
    train = [s for s in samples if not s.val]
    val = [s for s in samples if s.val]
    if not val:  # tiny runs: still evaluate on something
        val = train[:max(1, len(train) // 4)]
    log(f"dataset: {len(samples)} images, {len(train)} train / {len(val)} validation")
    for src in sorted({s.source for s in samples}):
        tr = [s for s in train if s.source == src]
        va = [s for s in val if s.source == src]
        log(f"  {src:28s} train {len(tr):5d} (hard neg {sum(s.hard_negative for s in tr):4d})"
            f"  val {len(va):4d} (neg {sum(s.hard_negative for s in va):3d})")
    vgroups = sorted({s.group for s in val if s.source == "fire-8"})
    log(f"  fire-8 validation clips: {', '.join(g.split('/', 1)[1] for g in vgroups)}")
    return train, val


# ----------------------------------------------------------------------------------------
# The network and its training
# ----------------------------------------------------------------------------------------


def build_model(args, log) -> nn.Module:
    """The network of --architecture: MobileNetV2 from the ImageNet backbone, or GridNet from
    random weights; then --init's weights if given (a GridNet export: its weights as they are).
    With --average, the mean of the weights of those GridNet exports instead."""
    if args.average:
        return averaged_model(args, log)
    from_export = bool(args.init) and args.init.endswith(".onnx")
    if from_export:
        if args.architecture != GridNet.architecture:
            raise SystemExit("--init with an exported .onnx needs --architecture gridnet")
        try:
            model = load_exported_gridnet(args.init)
        except (ValueError, OSError) as e:
            raise SystemExit(f"--init: {e}") from e
        log(f"model: weights from the export {args.init} (batch norm folded, kept frozen)")
    elif args.architecture == GridNet.architecture:
        model = GridNet()
    else:
        backbone = args.backbone or os.path.join(args.data, BACKBONE_FILE)
        model = MobileNetGrid(backbone, args.trainable_from, args.head_width, log)
    if args.init and not from_export:
        model.load_state_dict(torch.load(args.init, map_location="cpu"))
        log(f"model: weights from {args.init}")
    n_train = sum(p.numel() for p in model.parameters() if p.requires_grad)
    if isinstance(model, GridNet):
        log(f"model: {model.architecture}, {count_parameters(model)} parameters, "
            f"{'from ' + args.init if args.init else 'from scratch'}")
    else:
        log(f"model: {model.architecture}, {count_parameters(model)} parameters ({n_train} trained), "
            f"backbone {'ImageNet' if model.pretrained else 'random'}, blocks from "
            f"{args.trainable_from} learn")
    return model


def averaged_model(args, log) -> nn.Module:
    """The GridNet whose weights are the mean of the --average exports' (nothing is trained)."""
    if args.architecture != GridNet.architecture or args.init:
        raise SystemExit("--average needs --architecture gridnet and no --init")
    try:
        model = average_exported_gridnets(args.average)
    except (ValueError, OSError) as e:
        raise SystemExit(f"--average: {e}") from e
    log(f"model: the mean of the weights of {len(args.average)} exported GridNets "
        f"({', '.join(args.average)}), batch norm folded; nothing is trained")
    return model


def make_optimiser(model: nn.Module, args, total_steps: int):
    """AdamW with a one-cycle rate: --lr for the head, --backbone-lr-mult of it for the
    pretrained backbone blocks that learn (GridNet's features learn at --lr). The rate warms
    up over about 2.5 steps, a tenth to a half of the run."""
    if total_steps < 1:
        raise SystemExit("nothing to train: --steps, or --epochs over the training images, "
                         f"gives {total_steps} optimiser steps; at least 1 is needed")
    warm_up = min(0.5, max(0.1, 2.5 / total_steps))
    if warm_up * total_steps == 1.0:
        warm_up = 0.75  # a warm-up that ends on the first step is a division by zero in torch
    mult = 1.0 if isinstance(model, GridNet) else args.backbone_lr_mult
    groups = [
        dict(params=[p for p in model.features.parameters() if p.requires_grad], lr=args.lr * mult),
        dict(params=list(model.head.parameters()), lr=args.lr),
    ]
    groups = [g for g in groups if g["params"]]
    opt = torch.optim.AdamW(groups, lr=args.lr, weight_decay=1e-4)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=[g["lr"] for g in groups],
                                                total_steps=total_steps,
                                                pct_start=warm_up)
    return opt, sched


def batches(count: int, size: int, rng: random.Random) -> Iterator[List[int]]:
    """One epoch: the indices 0..count-1 in a new order, in batches of @p size; a last batch
    of one image is left out."""
    order = list(range(count))
    rng.shuffle(order)
    for b in range(0, len(order), size):
        chunk = order[b:b + size]
        if len(chunk) >= 2:
            yield chunk


def make_batch(data: Dataset, chunk: List[int], rng: random.Random, gen: torch.Generator, graze: float):
    """The augmented images of the training images @p chunk, as a BGR batch in [0, 1], and
    their targets, masks and weights (the arguments of train_step after the batch)."""
    images, targets = [], []
    for j in chunk:
        out, *image_targets = augment(data.frames[data.train_idx[j]], data.train[j], rng, graze)
        images.append(out)
        targets.append(image_targets)
    x = torch.from_numpy(np.stack(images)).permute(0, 3, 1, 2).float() / 255.0
    x = colour_jitter(x, gen)
    stacked = [torch.from_numpy(np.stack(column)) for column in zip(*targets)]
    return x, stacked, torch.tensor([data.train[j].weight for j in chunk])


@dataclass
class RunningLoss:
    loss: float = 0.0
    cell: float = 0.0
    image: float = 0.0
    batches: int = 0

    def add(self, loss: float, cell: float, image: float) -> None:
        self.loss, self.cell, self.image = self.loss + loss, self.cell + cell, self.image + image
        self.batches += 1

    def words(self) -> str:
        n = self.batches
        return f"loss {self.loss / n:.4f} (cell {self.cell / n:.4f}, image {self.image / n:.4f})"


def fit(model: nn.Module, data: Dataset, args, log) -> Tuple[int, float]:
    """The optimiser loop: --steps steps (or --epochs passes), each on a batch of augmented
    training images. Returns the steps taken and their seconds."""
    steps_per_epoch = max(1, math.ceil(len(data.train) / args.batch))
    total_steps = args.steps if args.steps else steps_per_epoch * args.epochs
    opt, sched = make_optimiser(model, args, total_steps)
    rng = random.Random(args.seed)
    gen = torch.Generator().manual_seed(args.seed)
    t0 = time.time()
    step = 0
    epoch = 0
    while step < total_steps:
        epoch += 1
        running = RunningLoss()
        for chunk in batches(len(data.train), args.batch, rng):
            if step >= total_steps:
                break
            x, targets, weights = make_batch(data, chunk, rng, gen, args.graze_cover)
            loss, lc, li = train_step(model, opt, x, *targets, weights)
            sched.step()
            step += 1
            running.add(loss.item(), lc, li)
            if step % args.log_every == 0:
                log(f"step {step}/{total_steps} epoch {epoch} {running.words()} "
                    f"lr {sched.get_last_lr()[0]:.2e} {time.time() - t0:.0f}s")
        if running.batches:
            msg = f"epoch {epoch} done: loss {running.loss / running.batches:.4f} {time.time() - t0:.0f}s"
            if args.eval_every and epoch % args.eval_every == 0 and step < total_steps:
                msg += " | " + validation_words(model, data, args.graze_cover)
            log(msg)
    seconds = time.time() - t0
    log(f"training: {step} steps in {seconds:.0f}s")
    return step, seconds


def validation_words(model: nn.Module, data: Dataset, graze: float) -> str:
    """Image precision and recall and false alarms on negative images, at threshold 0.5."""
    probs = predict(model, data.frames[data.val_idx])
    vt = val_targets(data.val, graze)
    negs = negative_images(data.val)
    f = figures_at(probs, *vt, FIRE, 0.5, negs)
    sm = figures_at(probs, *vt, SMOKE, 0.5, negs)
    return (f"val@0.5 fire P/R {f['img_precision']:.2f}/{f['img_recall']:.2f}"
            f" smoke P/R {sm['img_precision']:.2f}/{sm['img_recall']:.2f}"
            f" neg FP fire {f['neg_fp_rate']:.2f} smoke {sm['neg_fp_rate']:.2f}")


# ----------------------------------------------------------------------------------------
# Calibration and export
# ----------------------------------------------------------------------------------------


def calibrate_on_validation(model: nn.Module, data: Dataset, args, log):
    """Per class, the lowest threshold that meets the precision and false-alarm targets on
    the validation images; and the validation figures at those thresholds."""
    probs = predict(model, data.frames[data.val_idx])
    vt = val_targets(data.val, args.graze_cover)
    negs = negative_images(data.val)
    thresholds = [
        calibrate(probs, *vt, FIRE, negs, args.fire_precision, args.max_neg_fp),
        calibrate(probs, *vt, SMOKE, negs, args.smoke_precision, args.max_neg_fp),
    ]
    log("validation at threshold 0.5:")
    report(probs, data.val, [0.5, 0.5], log, args.graze_cover)
    log(f"validation at calibrated thresholds (image precision >= {args.fire_precision:.2f} fire /"
        f" {args.smoke_precision:.2f} smoke, false alarms on negative images <= "
        f"{args.max_neg_fp * 100:.0f}%):")
    results = report(probs, data.val, thresholds, log, args.graze_cover)
    return thresholds, results


def export_model(model: nn.Module, data: Dataset, thresholds, results, training: Dict[str, float],
                 args, log) -> Tuple[str, float]:
    """firesmoke_grid.onnx, checked with cv2.dnn on validation frames, and firesmoke_grid.yml
    in args.out. Returns the ONNX path and the cv2.dnn forward time in ms."""
    os.makedirs(args.out, exist_ok=True)
    onnx_path = os.path.join(args.out, "firesmoke_grid.onnx")
    export_onnx(model, onnx_path)
    log(f"exported {onnx_path} ({os.path.getsize(onnx_path)} bytes)")
    ms = check_with_cv_dnn(model, onnx_path, data.frames[data.val_idx[:4]], log)
    side_car = os.path.join(args.out, "firesmoke_grid.yml")
    write_side_car(side_car, model, thresholds, count_parameters(model), results,
                   {**training, "seed": int(args.seed), "val_images": int(len(data.val)),
                    "cv_dnn_forward_ms": float(round(ms, 3))})
    log(f"wrote {side_car}")
    return onnx_path, ms


def main(argv=None) -> int:
    run(parse_args(argv), lambda m: print(m, flush=True))
    return 0
