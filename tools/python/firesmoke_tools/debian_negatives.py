"""Hard-negative images from Debian's desktop wallpaper packages.

The development clips' false alarms are sunsets, glare, mist, fog and cloud, among others.
Debian's wallpaper packages hold photographs of such scenes (and abstract art) from sources
outside the image sets and the clips, under free licences. This tool downloads the packages
with `apt-get download` (no root, nothing installed), unpacks them with `dpkg-deb`, keeps one
image per near-duplicate cluster (the packages ship each picture at many sizes), and writes
each kept picture scaled to at most 320 px on its longer side, plus three crops of two thirds
of it (left, centre, right: closer views of a bright sky or a misty shore):

    python3 -m firesmoke_tools.debian_negatives --out /tmp/negatives
    python3 -m firesmoke_tools.train ... --negatives /tmp/negatives

The images stay outside the repository; `SOURCES.txt` in --out names each image's package
and file. Every picture is trained on as a negative for fire and smoke: none of these
packages shows fire or smoke.
"""

import argparse
import os
import subprocess
import sys
import tempfile
from typing import List, Sequence, Tuple

import cv2
import numpy as np

PACKAGES = ("gnome-backgrounds", "mate-backgrounds", "plasma-workspace-wallpapers", "ukui-wallpapers",
            "lomiri-wallpapers", "lomiri-wallpapers-16.04", "lomiri-wallpapers-20.04", "sway-backgrounds",
            "xfdesktop4-data", "desktop-base")
IMAGE_EXTENSIONS = (".jpg", ".jpeg", ".png", ".webp")
MIN_BYTES = 100_000  # smaller files are icons, previews and logos
LONG_SIDE = 320
HASH_DISTANCE = 6  # of 64 bits: pictures closer than this are one picture at two sizes


def picture_hash(image: np.ndarray) -> np.ndarray:
    """64-bit difference hash of the picture's 9x8 grey thumbnail (size and format invariant)."""
    grey = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY) if image.ndim == 3 else image
    small = cv2.resize(grey, (9, 8), interpolation=cv2.INTER_AREA).astype(np.int16)
    return (small[:, 1:] > small[:, :-1]).ravel()


def distinct(images: Sequence[Tuple[str, np.ndarray]], distance: int = HASH_DISTANCE) -> List[int]:
    """Indices of one image per near-duplicate cluster: the largest of each (the first of equals),
    in input order."""
    order = sorted(range(len(images)), key=lambda i: -images[i][1].shape[0] * images[i][1].shape[1])
    kept, hashes = [], []
    for i in order:
        h = picture_hash(images[i][1])
        if all(int(np.count_nonzero(h != k)) >= distance for k in hashes):
            kept.append(i)
            hashes.append(h)
    return sorted(kept)


def scaled(image: np.ndarray, long_side: int = LONG_SIDE) -> np.ndarray:
    h, w = image.shape[:2]
    f = long_side / max(h, w)
    if f >= 1.0:
        return image
    return cv2.resize(image, (max(1, round(w * f)), max(1, round(h * f))), interpolation=cv2.INTER_AREA)


def views(image: np.ndarray) -> List[Tuple[str, np.ndarray]]:
    """The whole picture and three crops of two thirds of its size (left, centre, right), each
    scaled to LONG_SIDE."""
    h, w = image.shape[:2]
    ch, cw = (2 * h) // 3, (2 * w) // 3
    y = (h - ch) // 2
    out = [("full", scaled(image))]
    for name, x in (("left", 0), ("centre", (w - cw) // 2), ("right", w - cw)):
        out.append((name, scaled(image[y:y + ch, x:x + cw])))
    return out


def download(packages: Sequence[str], work: str, log) -> List[Tuple[str, str]]:
    """(package, unpacked root) of each package that apt-get could download."""
    unpacked = []
    for name in packages:
        got = subprocess.run(["apt-get", "download", "-q", name], cwd=work, capture_output=True, text=True)
        debs = [f for f in os.listdir(work) if f.startswith(name + "_") and f.endswith(".deb")]
        if got.returncode != 0 or not debs:
            why = got.stderr.strip().splitlines()[-1] if got.stderr.strip() else "no .deb"
            log(f"  {name}: not downloaded ({why})")
            continue
        root = os.path.join(work, "unpacked", name)
        os.makedirs(root)
        subprocess.run(["dpkg-deb", "-x", os.path.join(work, debs[0]), root], check=True)
        unpacked.append((name, root))
        log(f"  {name}: {debs[0]}")
    return unpacked


def read_pictures(unpacked: Sequence[Tuple[str, str]]) -> List[Tuple[str, np.ndarray]]:
    pictures = []
    for name, root in unpacked:
        for folder, _, files in os.walk(root):
            for f in sorted(files):
                path = os.path.join(folder, f)
                if not f.lower().endswith(IMAGE_EXTENSIONS) or os.path.islink(path) \
                        or os.path.getsize(path) < MIN_BYTES:
                    continue
                image = cv2.imread(path, cv2.IMREAD_COLOR)
                if image is not None:  # kept at three times the output size: enough for the crops
                    pictures.append((name + ":" + os.path.relpath(path, root), scaled(image, 3 * LONG_SIDE)))
    return pictures


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python3 -m firesmoke_tools.debian_negatives",
                                 description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, help="folder that receives the images (created)")
    ap.add_argument("--packages", nargs="+", default=list(PACKAGES))
    args = ap.parse_args(argv)

    def log(text):
        print(text, file=sys.stderr, flush=True)

    os.makedirs(args.out, exist_ok=True)
    for old in os.listdir(args.out):  # an earlier run's pictures, which this run may not make again
        if old.startswith("wallpaper") and old.endswith(".jpg"):
            os.remove(os.path.join(args.out, old))
    with tempfile.TemporaryDirectory() as work:
        log(f"downloading {len(args.packages)} packages")
        unpacked = download(args.packages, work, log)
        pictures = read_pictures(unpacked)
        kept = distinct(pictures)
        log(f"{len(pictures)} pictures, {len(kept)} after merging near-duplicates")
        lines = []
        for n, i in enumerate(kept):
            origin, image = pictures[i]
            for view, out in views(image):
                file = f"wallpaper{n:03d}_{view}.jpg"
                cv2.imwrite(os.path.join(args.out, file), out, [cv2.IMWRITE_JPEG_QUALITY, 92])
                lines.append(f"{file}\t{origin}")
    if not lines:
        log("no pictures written: no package was downloaded (are Debian's package lists there? "
            "apt-get update) or none held a picture")
        return 1
    with open(os.path.join(args.out, "SOURCES.txt"), "w") as f:
        f.write("image\tpackage:file\n" + "\n".join(lines) + "\n")
    log(f"wrote {len(lines)} images to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
