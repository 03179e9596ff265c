"""The labelled clip manifest, read by the same rules as `firesmoke eval`.

CSV with a header that names at least the columns path and label (in any case; a UTF-8
byte-order mark and blank lines are allowed). Paths are relative to the manifest's folder
unless absolute. A label is fire, smoke or fire+smoke (a positive clip) or negative, in any
case and with spaces around ignored. Anything else stops the reader with a message that
names the file and the line: a misspelt label must not silently count as a fire clip.

Standard library only, so that every tool can read manifests without torch or OpenCV.
"""

import csv
import os
from typing import Dict, List, Sequence, Tuple

POSITIVE_LABELS = ("fire", "smoke", "fire+smoke")
NEGATIVE_LABEL = "negative"


def is_positive(label: str) -> bool:
    """Whether a label, as read_manifest returns it, marks a clip with fire or smoke."""
    return label in POSITIVE_LABELS


def read_manifest(path: str, required: Sequence[str] = ("path", "label"), absolute: bool = True
                  ) -> Tuple[List[str], List[Dict[str, str]]]:
    """Columns and rows of the manifest at @p path.

    Column names come lower-cased and trimmed, values trimmed, labels lower-cased. Each row's
    path is made absolute, or with @p absolute false kept as written, which is how
    `firesmoke eval` names the clip in its report. @p required names the columns that the
    caller needs besides path and label, which every row must fill. Raises SystemExit with
    the file and line of the first fault.
    """
    need = list(dict.fromkeys(["path", "label", *required]))
    folder = os.path.dirname(os.path.abspath(path))
    try:
        with open(path, newline="", encoding="utf-8-sig") as fh:
            reader = csv.reader(fh)
            records = [(reader.line_num, record) for record in reader]
    except (OSError, UnicodeDecodeError, csv.Error) as e:
        raise SystemExit(f"{path}: cannot read the manifest ({e})") from None
    records = [(line, r) for line, r in records if any(v.strip() for v in r)]
    if not records:
        raise SystemExit(f"{path}: empty manifest (a header with path and label is needed)")
    header_line, header = records[0]
    fields = [name.strip().lower() for name in header]
    missing = [name for name in need if name not in fields]
    if missing:
        raise SystemExit(f"{path} line {header_line}: the header lacks the column(s) "
                         f"{', '.join(missing)}")
    rows: List[Dict[str, str]] = []
    for line, record in records[1:]:
        if len(record) < len(fields):
            record = record + [""] * (len(fields) - len(record))
        row = {name: value.strip() for name, value in zip(fields, record)}
        for name in need:
            if not row[name]:
                raise SystemExit(f"{path} line {line}: no {name}")
        label = row["label"].lower()
        if label not in POSITIVE_LABELS + (NEGATIVE_LABEL,):
            raise SystemExit(f"{path} line {line}: unknown label '{row['label']}' "
                             "(expected fire, smoke, fire+smoke or negative)")
        row["label"] = label
        if absolute:
            row["path"] = os.path.join(folder, row["path"])  # an absolute path stays as it is
        rows.append(row)
    if not rows:
        raise SystemExit(f"{path}: the manifest lists no clips")
    return fields, rows
