"""Held-out figures for settings chosen on labelled clips: leave one family out at a time.

Settings picked while looking at a set of clips flatter that set. This tool runs
`firesmoke eval` once per setting of a grid of model.yml keys, then, for each family of
clips in turn, picks the setting that does best on the other families and judges the family
left out with it. The pooled result is what a setting chosen this way scores on scenes it
was not chosen on; a grid of one setting gives that setting's figures, every clip unseen by
the choice (nothing was chosen on the clips).

    PYTHONPATH=tools/python /usr/bin/python3 -m firesmoke_tools.holdout \\
        --firesmoke build/release/tools/firesmoke/firesmoke --model models/VEK_FireSmoke_v2.0 \\
        --manifest ../shared/data/videos/manifest.csv \\
        --grid verifier/fire_flicker_share=0.01,0 --grid verifier/fire_min_emission=0.65,0

"Best" is, in this order: the most positive clips with an alarm less twice the negative
clips with one (a false alarm costs two misses), then the fewest false alarms, then the
earliest mean first alarm, then the grid's order (list the bundled value first; the groups
whose figure that order made are named). The manifest needs the columns path,
label and family; with a column source, the held-out figures are also given per source, and
`--leave-out source` leaves out a whole source at a time instead of a family (stricter:
the families of one source share its cameras and its compression). `--runs DIR` keeps each
setting's `firesmoke eval` report there and reuses it on the next run. Progress goes to
standard error; the last line of standard output is the held-out summary in words.

`--namings N` runs every setting under N camera namings (`firesmoke eval --namings`). The
network runs on one frame in its interval, offset by a hash of the camera's name, so a clip
near a rule's edge can alarm under one name and not under another. Each naming is then one
more judgement of every clip: a setting is chosen on its figures summed over the namings of
the other groups, and the group left out is judged under each naming with that choice. The
held-out figures are given per naming; the first naming is the manifest's own names.

`--max-fps F` feeds every clip as a camera at F frames/s would deliver it (`firesmoke eval
--max-fps`), `--noise SIGMA` with that camera's sensor noise (`firesmoke eval --noise`), and
`--shake PERCENT` as a shaking camera would (`firesmoke eval --shake`), `--light-pulse
PERCENT` under lamps that beat with the frame rate (`firesmoke eval --light-pulse`), and
`--jpeg-quality Q` as an MJPEG camera would send it (`firesmoke eval --jpeg-quality`): the
choice is then made, and judged, on the clips fed so.

`--jobs N` runs up to N settings' `firesmoke eval` at once (each in its own copy of the model
folder, with its own report); the choice and the figures are the same as one at a time.
"""

import argparse
import itertools
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
from concurrent.futures import FIRST_EXCEPTION, ThreadPoolExecutor, wait
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Sequence, Tuple

from . import manifest as clip_manifest


@dataclass(frozen=True)
class Clip:
    positive: bool
    family: str
    smoke_only: bool = False
    source: str = ""


@dataclass(frozen=True)
class Outcome:
    alarm: bool
    first_alarm_s: Optional[float]


@dataclass
class Tally:
    detected: int = 0
    positives: int = 0
    smoke_detected: int = 0
    smoke_only: int = 0
    false_alarms: int = 0
    negatives: int = 0
    delays: Tuple[float, ...] = ()

    def add(self, clip: Clip, outcome: Outcome) -> None:
        if clip.positive:
            self.positives += 1
            self.smoke_only += int(clip.smoke_only)
            if outcome.alarm:
                self.detected += 1
                self.smoke_detected += int(clip.smoke_only)
                self.delays += (outcome.first_alarm_s or 0.0,)
        else:
            self.negatives += 1
            self.false_alarms += int(outcome.alarm)

    def mean_delay(self) -> float:
        return sum(self.delays) / len(self.delays) if self.delays else 0.0

    def words(self) -> str:
        delay = f"{self.mean_delay():.2f} s" if self.delays else "none"
        return (f"recall {self.detected}/{self.positives}, "
                f"smoke-only {self.smoke_detected}/{self.smoke_only}, "
                f"false alarms {self.false_alarms}/{self.negatives}, mean delay {delay}")

    def as_json(self) -> Dict[str, object]:
        return {"detected": self.detected, "positives": self.positives,
                "smoke_only_detected": self.smoke_detected,
                "smoke_only": self.smoke_only, "false_alarms": self.false_alarms, "negatives": self.negatives,
                "mean_alarm_delay_s": self.mean_delay() if self.delays else None}


# One setting's outcomes: per camera naming (the manifest's own names first), per clip.
Namings = Sequence[Dict[str, Outcome]]


def tally(namings: Namings, clips: Dict[str, Clip], paths: Sequence[str]) -> Tally:
    """The clips of @p paths counted once under each naming of @p namings."""
    t = Tally()
    for outcomes in namings:
        for path in paths:
            t.add(clips[path], outcomes[path])
    return t


def spread(tallies: Sequence[Tally]) -> str:
    """Tallies of the same clips under several namings, in words: each figure's range."""
    if len(tallies) == 1:
        return tallies[0].words()

    def span(values, fmt="{}"):
        lo, hi = min(values), max(values)
        return fmt.format(lo) if lo == hi else f"{fmt.format(lo)} to {fmt.format(hi)}"
    first = tallies[0]
    delays = [t.mean_delay() for t in tallies if t.delays]
    delay = span(delays, "{:.2f}") + " s" if delays else "none"
    return (f"over {len(tallies)} namings: recall {span([t.detected for t in tallies])}/{first.positives}, "
            f"smoke-only {span([t.smoke_detected for t in tallies])}/{first.smoke_only}, "
            f"false alarms {span([t.false_alarms for t in tallies])}/{first.negatives}, mean delay {delay}")


def rank(t: Tally) -> Tuple[int, int, float]:
    """Smaller is better: found less twice the false alarms, then fewest false alarms, then earliest."""
    return (-(t.detected - 2 * t.false_alarms), t.false_alarms, t.mean_delay())


@dataclass
class HeldOut:
    chosen: Dict[str, str] = field(default_factory=dict)     # family (or source) -> setting
    # per naming, clip -> its outcome under the choice made without its family (or source)
    outcomes: List[Dict[str, Outcome]] = field(default_factory=list)
    pooled: List[Tally] = field(default_factory=list)  # per naming
    # Groups whose setting the grid's order chose: other settings ranked as well on the
    # other groups but would have judged this group's clips otherwise.
    by_order: List[str] = field(default_factory=list)


GROUPS = {"family": lambda c: c.family, "source": lambda c: c.source}


def hold_out(runs: Dict[str, Namings], clips: Dict[str, Clip], order: Sequence[str],
             leave_out: str = "family") -> HeldOut:
    """For each group of clips (a family, or with @p leave_out "source" a source), the setting
    (a key of @p runs) that ranks best on the other groups, summed over the namings, and every
    clip judged under each naming with the setting chosen without its group. @p order breaks
    the last ties (the grid's order). Every setting must have the same number of namings."""
    counts = {len(runs[s]) for s in order}
    if len(counts) != 1 or 0 in counts:
        raise ValueError(f"every setting needs the same number of namings, got {sorted(counts)}")
    namings = counts.pop()
    group = GROUPS[leave_out]
    result = HeldOut(outcomes=[{} for _ in range(namings)], pooled=[Tally() for _ in range(namings)])
    for left_out in sorted({group(c) for c in clips.values()}):
        others = [p for p, c in clips.items() if group(c) != left_out]
        ranks = {s: rank(tally(runs[s], clips, others)) for s in order}
        best = min(order, key=lambda s: (ranks[s], order.index(s)))
        result.chosen[left_out] = best
        own = [p for p, c in clips.items() if group(c) == left_out]
        differs = lambda s: any(mine[p] != theirs[p]  # noqa: E731
                                for mine, theirs in zip(runs[s], runs[best]) for p in own)
        if any(ranks[s] == ranks[best] and differs(s) for s in order):
            result.by_order.append(left_out)
        for k, outcomes in enumerate(runs[best]):
            for path in own:
                result.outcomes[k][path] = outcomes[path]
                result.pooled[k].add(clips[path], outcomes[path])
    return result


def read_manifest(path: str) -> Dict[str, Clip]:
    """The manifest's clips by path as written, which is how `firesmoke eval` reports them."""
    _, rows = clip_manifest.read_manifest(path, ("family",), absolute=False)
    return {row["path"]: Clip(clip_manifest.is_positive(row["label"]), row["family"], row["label"] == "smoke",
                              row.get("source", "") or row["family"])
            for row in rows}


def set_key(text: str, section: str, key: str, value: float) -> str:
    """model.yml with @p key of @p section set to @p value; the key must be there."""
    pattern = re.compile(rf"^(\s+){re.escape(key)}:.*$", re.MULTILINE)
    if not pattern.search(text):
        raise SystemExit(f"model.yml has no key '{section}/{key}' to vary; add it with its default first")
    # Whole numbers are written without a fraction: integer keys (network/interval) refuse 1.0.
    written = str(int(value)) if float(value).is_integer() else repr(value)
    return pattern.sub(lambda m: f"{m.group(1)}{key}: {written}", text, count=1)


def parse_grid_axis(text: str) -> Tuple[str, str, List[float]]:
    """'section/key=v1,v2' -> (section, key, [v1, v2])."""
    match = re.fullmatch(r"\s*([A-Za-z_]+)/([A-Za-z_]+)\s*=\s*(.+)", text)
    if not match:
        raise argparse.ArgumentTypeError(f"'{text}' is not section/key=v1,v2,...")
    try:
        values = [float(v) for v in match.group(3).split(",") if v.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}': the values are not a comma-separated list of numbers")
    if not values:
        raise argparse.ArgumentTypeError(f"'{text}' gives no value")
    return match.group(1), match.group(2), values


def setting_name(axes: Sequence[Tuple[str, str, List[float]]], values: Sequence[float],
                 model: str = "") -> str:
    keys = " ".join(f"{key}={value:g}" for (_, key, _), value in zip(axes, values))
    return " ".join(part for part in (model, keys) if part) or "as bundled"


def bounded(high: float, low: float = 0, kind: Callable[[str], float] = float) -> Callable[[str], float]:
    """A check of a feed value, as `firesmoke eval` takes it: 0 (none, or every frame) or from
    @p low to @p high, read by @p kind (float, or int for whole numbers only)."""
    def check(text: str) -> float:
        value = kind(text)
        if not (value == 0 or low <= value <= high):
            allowed = f"from 0 to {high:g}" if low == 0 else f"0 or from {low:g} to {high:g}"
            raise argparse.ArgumentTypeError(f"{text}: must be {allowed}")
        return value
    return check


max_fps_value = bounded(240, low=1)                 # frames/s; 0 feeds every frame
noise_value = bounded(32)                           # grey levels
shake_value = bounded(5)                            # percent of the frame's width
light_pulse_value = bounded(30)                     # percent of the brightness
jpeg_quality_value = bounded(100, low=5, kind=int)  # the encoder's quality, whole numbers


@dataclass(frozen=True)
class Feed:
    """How `firesmoke eval` feeds the clips: at most max_fps frames/s (0: every frame), with
    sensor noise of noise grey levels (0: none), moved by camera shake of up to shake percent
    of the width (0: none), under a light that pulses by up to light_pulse percent (0: none),
    each compressed as a JPEG of jpeg_quality (0: none)."""
    max_fps: float = 0.0
    noise: float = 0.0
    shake: float = 0.0
    light_pulse: float = 0.0
    jpeg_quality: int = 0

    # Per field: `firesmoke eval`'s option (its JSON key is the field's name) and how a
    # refusal names a value; 0 is the option's absence.
    OPTIONS = (("max_fps", "--max-fps", "at most {:g} frames/s (0: every frame)"),
               ("noise", "--noise", "with noise {:g} (0: none)"),
               ("shake", "--shake", "with shake {:g}% (0: none)"),
               ("light_pulse", "--light-pulse", "with a light pulse of {:g}% (0: none)"),
               ("jpeg_quality", "--jpeg-quality", "as JPEGs of quality {:g} (0: none)"))

    def eval_args(self) -> List[str]:
        return [arg for key, option, _ in self.OPTIONS if getattr(self, key) > 0
                for arg in (option, f"{getattr(self, key):g}")]

    def slug(self) -> str:
        """What a kept report's name carries, so that reports of other feeds never mix."""
        return "".join(f"_{option[2:]}={getattr(self, key):g}" for key, option, _ in self.OPTIONS
                       if getattr(self, key) > 0)

    def check(self, report: str, document: dict) -> None:
        """Refuses a kept report whose clips were fed otherwise."""
        for key, _, words in self.OPTIONS:
            if document.get(key, 0) != getattr(self, key):
                raise SystemExit(f"{report}: clips fed {words.format(document.get(key, 0))}, "
                                 f"{getattr(self, key):g} asked; remove it to run it again")


MAX_JOBS = 32  # firesmoke evals at once


def jobs_value(text: str) -> int:
    """A check of --jobs: a whole number of evals at once, from 1 to MAX_JOBS."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if not 1 <= value <= MAX_JOBS:
        raise argparse.ArgumentTypeError(f"{text}: must be a whole number from 1 to {MAX_JOBS}")
    return value


def model_label(folder: str) -> str:
    """A model folder's name in a setting's name: the folder's own name."""
    return "model=" + os.path.basename(os.path.normpath(folder))


def read_report(report: dict) -> List[Dict[str, Outcome]]:
    """A `firesmoke eval` JSON report's outcomes per naming: its videos, then any other namings."""
    videos = report["videos"]
    namings = [{v["path"]: Outcome(bool(v["alarm"]), v["first_alarm_s"]) for v in videos}]
    for naming in report.get("namings", [])[1:]:
        alarms = naming["first_alarm_s"]  # per clip in the videos' order; null without an alarm
        if len(alarms) != len(videos):
            raise SystemExit(f"eval report: naming '{naming.get('camera_suffix')}' has {len(alarms)} clips, "
                             f"the report {len(videos)}")
        namings.append({v["path"]: Outcome(a is not None, a) for v, a in zip(videos, alarms)})
    return namings


def report_slug(model: str, axes, values, namings: int = 1, feed: Feed = Feed()) -> str:
    """The name of a setting's copy of the model folder and of its report, without ".json"."""
    name = setting_name(axes, values, model_label(model))
    return (re.sub(r"[^A-Za-z0-9_.=-]+", "_", name) + (f"_namings={namings}" if namings > 1 else "")
            + feed.slug())


def evaluate(firesmoke: str, model: str, manifest: str, work: str, runs_dir: Optional[str],
             axes, values, log, namings: int = 1, feed: Feed = Feed(),
             status: Optional[Callable[[str], None]] = None) -> List[Dict[str, Outcome]]:
    """Runs `firesmoke eval` (under @p namings camera namings, the clips fed as @p feed says) on a
    copy of the model folder with the grid's keys set; the outcomes per naming. What became of
    the run (its summary line, or the report reused) is logged, or with @p status given passed
    to it instead."""
    name = setting_name(axes, values, model_label(model))
    say = status or (lambda what: log(f"  {name}: {what}"))
    slug = report_slug(model, axes, values, namings, feed)
    report = os.path.join(runs_dir or work, slug + ".json")
    if runs_dir and os.path.exists(report):
        say(f"reusing {report}")
    else:
        folder = os.path.join(work, slug)
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(model, folder)
        yml = os.path.join(folder, "model.yml")
        with open(yml) as f:
            text = f.read()
        for (section, key, _), value in zip(axes, values):
            text = set_key(text, section, key, value)
        with open(yml, "w") as f:
            f.write(text)
        command = [firesmoke, "eval", "--model", folder, "--manifest", manifest,
                   "--json", report, "--explain", "--namings", str(namings)] + feed.eval_args()
        result = subprocess.run(command,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if result.returncode != 0:
            raise SystemExit(f"firesmoke eval failed for {name} (exit {result.returncode})")
        summary = result.stdout.strip().splitlines()
        say(summary[-1] if summary else "done")
    with open(report) as f:
        document = json.load(f)
    feed.check(report, document)
    outcomes = read_report(document)
    if len(outcomes) != namings:
        raise SystemExit(f"{report}: {len(outcomes)} namings, {namings} asked; remove it to run it again")
    return outcomes


def describe(model: str, axes, values) -> str:
    """A setting in full, for a message: its model folder and its keys' values as given."""
    return " ".join([model] + [f"{key}={value!r}" for (_, key, _), value in zip(axes, values)])


def check_reports_apart(grid, axes, namings: int, feed: Feed) -> None:
    """Refuses a grid in which two different settings would share a copy of the model folder
    and a report: model folders whose names differ only in characters a report name cannot
    hold, or values that differ beyond the digits a setting's name keeps."""
    seen: Dict[str, Tuple[str, Sequence[float]]] = {}
    for model, values in grid:
        slug = report_slug(model, axes, values, namings, feed)
        first = seen.setdefault(slug, (model, tuple(values)))
        if first != (model, tuple(values)):
            raise SystemExit(f"'{describe(first[0], axes, first[1])}' and '{describe(model, axes, values)}' "
                             f"would share the report name '{slug}': give the model folders names that "
                             f"differ in letters or digits, or values that differ in their first 6 digits")


def run_at_once(settings: Sequence[str], run: Callable[[str, Callable[[str], None]], Namings], jobs: int,
                log: Callable[[str], None]) -> Dict[str, Namings]:
    """run(name, status) for each of @p settings, @p jobs at a time; their outcomes by name. Each
    setting is logged as it starts and, as it ends, with how many are done and the line it passed
    to status. On a failure the settings not started are dropped, those running are let end,
    and the failure of the first failed setting in the order of @p settings is raised."""
    total, done, lock = len(settings), [0], threading.Lock()

    def one(i: int, name: str) -> Namings:
        log(f"[{i}/{total}] {name}: started")
        said: List[str] = []
        outcomes = run(name, said.append)
        with lock:
            done[0] += 1
            count = done[0]
        log(f"[{count}/{total} done] {name}: {said[-1] if said else 'done'}")
        return outcomes

    pool = ThreadPoolExecutor(max_workers=jobs)
    try:
        futures = [pool.submit(one, i, name) for i, name in enumerate(settings, start=1)]
        wait(futures, return_when=FIRST_EXCEPTION)
        if any(f.done() and f.exception() is not None for f in futures):
            pool.shutdown(wait=False, cancel_futures=True)
            running = sum(f.running() for f in futures)
            if running:
                log(f"an eval failed: waiting for the {running} still running")
            pool.shutdown(wait=True)
            raise next(f.exception() for f in futures
                       if not f.cancelled() and f.exception() is not None)
        return {name: f.result() for name, f in zip(settings, futures)}
    finally:
        # Also on Ctrl+C: nothing more starts, and the evals running (whose processes had the
        # interrupt too) are waited for, so that none outlives the temporary folder.
        pool.shutdown(wait=True, cancel_futures=True)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m firesmoke_tools.holdout",
                                     description=__doc__.splitlines()[0])
    parser.add_argument("--firesmoke", required=True, help="the firesmoke command line tool")
    parser.add_argument("--model", required=True, action="append",
                        help="model folder whose model.yml holds the grid's keys; repeat it to choose "
                             "between model folders too (their names must differ)")
    parser.add_argument("--manifest", required=True, help="clips manifest (path,label,family[,source],...)")
    parser.add_argument("--grid", type=parse_grid_axis, action="append", default=[],
                        help="section/key=v1,v2,...: a model.yml key and its values (repeat for more keys; "
                             "none: the model folder as it is)")
    parser.add_argument("--runs", help="keep and reuse each setting's eval report in this folder")
    parser.add_argument("--leave-out", choices=sorted(GROUPS), default="family",
                        help="the group of clips left out in turn (default family; source is stricter: "
                             "the families of one source share its cameras)")
    parser.add_argument("--namings", type=int, default=1, choices=range(1, 10), metavar="N",
                        help="run every setting under N camera namings (1 to 9; default 1): choose on the "
                             "figures summed over the namings, judge the group left out under each")
    parser.add_argument("--max-fps", type=max_fps_value, default=0.0, metavar="F",
                        help="feed every clip at most F frames a second, as a camera at that rate would "
                             "(1 to 240; default 0: every frame)")
    parser.add_argument("--noise", type=noise_value, default=0.0, metavar="SIGMA",
                        help="add sensor noise of SIGMA grey levels to every frame fed, as a noisier camera "
                             "would deliver it (0 to 32; default 0: none)")
    parser.add_argument("--shake", type=shake_value, default=0.0, metavar="PERCENT",
                        help="move every frame fed by a random offset of up to PERCENT of its width, as a "
                             "shaking camera would deliver it (0 to 5; default 0: none)")
    parser.add_argument("--light-pulse", type=light_pulse_value, default=0.0, metavar="PERCENT",
                        help="brighten and dim every frame fed by up to PERCENT of its brightness at 10 Hz, "
                             "as a camera under lamps that beat with its frame rate would deliver it "
                             "(0 to 30; default 0: none)")
    parser.add_argument("--jpeg-quality", type=jpeg_quality_value, default=0, metavar="Q",
                        help="compress every frame fed on its own as a JPEG of quality Q, as an MJPEG "
                             "camera would send it (0: none, the default, or 5 to 100)")
    parser.add_argument("--jobs", type=jobs_value, default=1, metavar="N",
                        help=f"run up to N settings' evals at once (1 to {MAX_JOBS}; default 1); the choice "
                             "and the figures do not depend on it")
    parser.add_argument("--json", help="write the grid, the choices and the held-out tallies here")
    args = parser.parse_args(argv)

    clips = read_manifest(args.manifest)
    log_lock = threading.Lock()

    def log(line: str) -> None:
        with log_lock:  # one whole line at a time: settings run at once log from their threads
            sys.stderr.write(line + "\n")
            sys.stderr.flush()
    if len({model_label(m) for m in args.model}) != len(args.model):
        raise SystemExit("the model folders given with --model must have different names")
    grid = [(model, values) for model in args.model
            for values in itertools.product(*[values for _, _, values in args.grid])]
    label = (lambda m: model_label(m)) if len(args.model) > 1 else (lambda m: "")
    names = [setting_name(args.grid, values, label(model)) for model, values in grid]
    feed = Feed(args.max_fps, args.noise, args.shake, args.light_pulse, args.jpeg_quality)
    check_reports_apart(grid, args.grid, args.namings, feed)
    if args.runs:
        os.makedirs(args.runs, exist_ok=True)
    runs: Dict[str, Namings] = {}
    # A setting listed twice is one setting: its copy of the model folder and its report are one.
    setting = dict(zip(names, grid))
    with tempfile.TemporaryDirectory(prefix="family-holdout-") as work:

        def run(name: str, status: Optional[Callable[[str], None]] = None) -> Namings:
            model, values = setting[name]
            return evaluate(args.firesmoke, model, args.manifest, work, args.runs, args.grid, values,
                            log, args.namings, feed, status)
        if args.jobs == 1:
            for i, name in enumerate(setting, start=1):
                log(f"[{i}/{len(setting)}] {name}")
                runs[name] = run(name)
        else:
            log(f"{len(setting)} settings, {args.jobs} at a time")
            runs = run_at_once(list(setting), run, args.jobs, log)
    for name in names:
        missing = set(clips) - set(runs[name][0])
        if missing:
            raise SystemExit(f"{name}: no result for {sorted(missing)[0]} (unreadable clip?)")

    held = hold_out(runs, clips, names, args.leave_out)
    group = GROUPS[args.leave_out]

    def judged(namings: Namings, paths: Sequence[str]) -> List[Tally]:
        return [tally([outcomes], clips, paths) for outcomes in namings]

    print("every setting on every clip (in-sample):")
    for name in names:
        print(f"  {name:40s} {spread(judged(runs[name], list(clips)))}")
    print(f"each {args.leave_out} judged with the setting chosen on the others:")
    for left_out, name in held.chosen.items():
        own = [p for p, c in clips.items() if group(c) == left_out]
        print(f"  {left_out:20s} {name:40s} {spread(judged(runs[name], own))}")
    # A tie on the others says nothing about the group left out: its figure is the grid's order's.
    print(f"chosen by the grid's order alone (tied on the others, not on its own clips): "
          f"{', '.join(held.by_order) or 'none'}")
    sources = sorted({c.source for c in clips.values()})
    by_source = {s: judged(held.outcomes, [p for p, c in clips.items() if c.source == s]) for s in sources}
    print("held out, per source:")
    for source, tallies in by_source.items():
        print(f"  {source:20s} {spread(tallies)}")
    if args.json:
        report = {"grid": names, "left_out": args.leave_out, "namings": args.namings, "max_fps": args.max_fps,
                  "noise": args.noise, "shake": args.shake, "light_pulse": args.light_pulse,
                  "jpeg_quality": args.jpeg_quality,
                  "chosen": held.chosen,
                  "chosen_by_order": held.by_order,
                  # The manifest's own names; with several namings, each naming's figures follow.
                  "held_out": held.pooled[0].as_json(),
                  "per_source": {s: t[0].as_json() for s, t in by_source.items()},
                  "clips": {p: {"alarm": o.alarm, "first_alarm_s": o.first_alarm_s}
                            for p, o in held.outcomes[0].items()}}
        if args.namings > 1:
            report["held_out_per_naming"] = [t.as_json() for t in held.pooled]
            report["per_source_per_naming"] = {s: [t.as_json() for t in ts] for s, ts in by_source.items()}
        with open(args.json, "w") as f:
            json.dump(report, f, indent=2)
    if args.namings > 1:
        print(f"held out by {args.leave_out}, {spread(held.pooled)}")
    print(f"held out by {args.leave_out}: {held.pooled[0].words()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
