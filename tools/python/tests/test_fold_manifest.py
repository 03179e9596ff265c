"""The manifest of one fold of clip families, and the I/N argument that names the fold."""

import contextlib
import csv
import io
import os
import tempfile
import unittest

from firesmoke_tools import fold_manifest
from firesmoke_tools.folds import family_fold
from firesmoke_tools.train import options


class FoldManifestTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        for clip in ("fire.avi", "quiet.avi"):
            open(os.path.join(self.dir, clip), "wb").close()
        self.manifest = os.path.join(self.dir, "manifest.csv")
        with open(self.manifest, "w") as fh:
            fh.write("path,label,family\nfire.avi,fire,kitchen\nquiet.avi,negative,street\n")

    def test_it_holds_exactly_the_left_out_families(self):
        families = {"kitchen": family_fold("kitchen", 2), "street": family_fold("street", 2)}
        self.assertNotEqual(families["kitchen"], families["street"], "the fixture needs both folds")
        for held in (0, 1):
            with self.subTest(fold=held):
                out = os.path.join(self.dir, f"fold{held}.csv")
                with contextlib.redirect_stdout(io.StringIO()):
                    fold_manifest.main(["--manifest", self.manifest, "--fold", f"{held}/2", "--out", out])
                with open(out) as fh:
                    rows = list(csv.DictReader(fh))
                self.assertEqual({r["family"] for r in rows},
                                 {f for f, k in families.items() if k == held})
                self.assertTrue(all(os.path.isabs(r["path"]) and os.path.exists(r["path"])
                                    for r in rows))

    def test_a_fold_outside_its_folds_is_refused(self):
        out = os.path.join(self.dir, "fold.csv")
        commands = {
            "fold_manifest": lambda fold: fold_manifest.main(["--manifest", self.manifest, "--fold", fold,
                                                              "--out", out]),
            "train": lambda fold: options.parse_args(["--clip-fold", fold]),
        }
        for name, command in commands.items():
            for fold in ("2/2", "1/0", "-1/2", "a/2", "1"):
                with self.subTest(command=name, fold=fold), self.assertRaises(SystemExit), \
                        contextlib.redirect_stderr(io.StringIO()):
                    command(fold)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
