"""Splits that no one picks: a name goes to a side by a hash of the name.

The trainer's image validation split and the folds of the development clips' families both
use name_hash, so a split is the same on every machine and every run. Standard library only.
"""

import argparse
import hashlib
from typing import Tuple


def name_hash(name: str) -> int:
    """A stable number for a name: the first 32 bits of its MD5."""
    return int(hashlib.md5(name.encode("utf-8")).hexdigest()[:8], 16)


def family_fold(family: str, folds: int) -> int:
    """Fold of a family of development clips: a hash of its name, so no one picks it."""
    return name_hash(family) % folds


def parse_fold(text: str) -> Tuple[int, int]:
    """'I/N' (the fold I of N, 0 <= I < N) as (I, N); an argparse type."""
    held, _, folds = text.partition("/")
    if not (held.isdigit() and folds.isdigit() and 0 <= int(held) < int(folds)):
        raise argparse.ArgumentTypeError(f"expected I/N with 0 <= I < N, such as 0/2, got {text!r}")
    return int(held), int(folds)
