"""Validation figures of the grid network's outputs and the calibration of its thresholds
(NumPy; scikit-learn for the threshold-free figures)."""

import math
from typing import Dict, List, Tuple

import numpy as np

from ..image_sets import CLASS_NAMES, NEGATIVE, Sample
from .targets import GRAZE_COVER, GRID_H, GRID_W, make_targets


def negative_images(samples: List[Sample]) -> np.ndarray:
    """Per image, whether it is a negative for both classes."""
    return np.array([s.state == [NEGATIVE, NEGATIVE] for s in samples])


def val_targets(samples: List[Sample], graze: float = GRAZE_COVER):
    ident = np.ones((GRID_H, GRID_W), np.float32)
    rows = [make_targets(s, s.boxes, ident, graze) for s in samples]
    return (np.stack([r[0] for r in rows]), np.stack([r[1] for r in rows]),
            np.stack([r[2] for r in rows]), np.stack([r[3] for r in rows]))


def prf(tp: int, fp: int, fn: int) -> Tuple[float, float]:
    p = tp / (tp + fp) if tp + fp else float("nan")
    r = tp / (tp + fn) if tp + fn else float("nan")
    return p, r


def figures_at(probs, tgt, mask, img_tgt, img_mask, c: int, thr: float, neg_images):
    """Image- and cell-level precision/recall of class c at cell threshold thr."""
    imax = probs[:, c].reshape(len(probs), -1).max(1)
    sel = img_mask[:, c] > 0
    pred = imax >= thr
    pos = img_tgt[:, c] > 0
    tp = int((pred & pos & sel).sum())
    fp = int((pred & ~pos & sel).sum())
    fn = int((~pred & pos & sel).sum())
    ip, ir = prf(tp, fp, fn)
    cm = mask[:, c] > 0
    cp = probs[:, c] >= thr
    ct = tgt[:, c] > 0
    ctp = int((cp & ct & cm).sum())
    cfp = int((cp & ~ct & cm).sum())
    cfn = int((~cp & ct & cm).sum())
    cpp, crr = prf(ctp, cfp, cfn)
    nfp = float(pred[neg_images].mean()) if neg_images.any() else float("nan")
    return dict(img_precision=ip, img_recall=ir, img_tp=tp, img_fp=fp, img_fn=fn,
                cell_precision=cpp, cell_recall=crr, neg_fp_rate=nfp,
                n_img=int(sel.sum()), n_pos=int((pos & sel).sum()))


def ranking_figures(probs, tgt, mask, img_tgt, img_mask, c: int) -> Dict[str, float]:
    """Threshold-free figures of class c: average precision over the cells that count, and
    the ROC AUC of the image score (its highest cell) over the images that count."""
    from sklearn.metrics import average_precision_score, roc_auc_score

    cm = mask[:, c] > 0
    ct, cs = tgt[:, c][cm] > 0, probs[:, c][cm]
    sel = img_mask[:, c] > 0
    it = img_tgt[sel, c] > 0
    score = probs[:, c].reshape(len(probs), -1).max(1)[sel]
    nan = float("nan")
    return dict(cell_ap=float(average_precision_score(ct, cs)) if ct.any() else nan,
                img_auc=float(roc_auc_score(it, score)) if 0 < it.sum() < len(it) else nan)


def calibrate(probs, tgt, mask, img_tgt, img_mask, c: int, neg_images,
              precision_target: float, max_neg_fp: float) -> float:
    """Lowest cell threshold whose image-level precision reaches the target and whose
    false-positive rate on negative images stays within max_neg_fp."""
    best = 0.99
    for thr in np.round(np.arange(0.99, 0.049, -0.01), 2):
        f = figures_at(probs, tgt, mask, img_tgt, img_mask, c, float(thr), neg_images)
        p = f["img_precision"]
        ok_p = (not math.isnan(p)) and p >= precision_target
        ok_n = math.isnan(f["neg_fp_rate"]) or f["neg_fp_rate"] <= max_neg_fp
        if ok_p and ok_n:
            best = float(thr)
    return best


def report(probs, samples, thresholds, log=print, graze: float = GRAZE_COVER):
    tgt, mask, img_tgt, img_mask = val_targets(samples, graze)
    neg_images = negative_images(samples)
    results = {}
    for c, name in enumerate(CLASS_NAMES):
        f = figures_at(probs, tgt, mask, img_tgt, img_mask, c, thresholds[c], neg_images)
        f.update(ranking_figures(probs, tgt, mask, img_tgt, img_mask, c))
        results[name] = f
        by_source = []
        for src in sorted({s.source for s, n in zip(samples, neg_images) if n}):
            sel = np.array([s.source == src for s in samples]) & neg_images
            imax = probs[sel, c].reshape(int(sel.sum()), -1).max(1)
            by_source.append(f"{src} {100 * float((imax >= thresholds[c]).mean()):.1f}% "
                             f"of {int(sel.sum())}")
        f["neg_fp_by_source"] = "; ".join(by_source)
        log(f"  {name:5s} thr={thresholds[c]:.2f}  image: precision={f['img_precision']:.3f} "
            f"recall={f['img_recall']:.3f} (tp={f['img_tp']} fp={f['img_fp']} fn={f['img_fn']}, "
            f"{f['n_pos']} positive of {f['n_img']})  cell: precision={f['cell_precision']:.3f} "
            f"recall={f['cell_recall']:.3f}  false alarms on negative images: "
            f"{f['neg_fp_rate'] * 100:.1f}% of {int(neg_images.sum())} ({f['neg_fp_by_source']})"
            f"  cell AP={f['cell_ap']:.3f} image AUC={f['img_auc']:.3f}")
    return results
