"""Checks of the clip manifest reader."""

import os
import tempfile
import unittest

from firesmoke_tools import manifest as clip_manifest


class ManifestTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def read(self, data: bytes, required=("path", "label")):
        path = os.path.join(self.tmp.name, "manifest.csv")
        with open(path, "wb") as f:
            f.write(data)
        return clip_manifest.read_manifest(path, required)

    def test_rows_read_as_firesmoke_eval_reads_them(self):
        # Byte-order mark, a header in capitals, CRLF line ends, a blank line, spaces and
        # capitals in labels, a quoted path with a comma, an absolute path.
        fields, rows = self.read(b"\xef\xbb\xbfPath, Label ,family\r\n"
                                 b"a.mp4, Fire+Smoke ,x\r\n\r\n"
                                 b"\"b, c.avi\",NEGATIVE,y\r\n"
                                 b"/clips/d.mp4,smoke,z\r\n")
        self.assertEqual(fields, ["path", "label", "family"])
        self.assertEqual([(r["path"], r["label"], r["family"]) for r in rows], [
            (os.path.join(self.tmp.name, "a.mp4"), "fire+smoke", "x"),
            (os.path.join(self.tmp.name, "b, c.avi"), "negative", "y"),
            ("/clips/d.mp4", "smoke", "z")])
        self.assertEqual([clip_manifest.is_positive(r["label"]) for r in rows], [True, False, True])
        _, as_written = clip_manifest.read_manifest(os.path.join(self.tmp.name, "manifest.csv"),
                                                    absolute=False)
        self.assertEqual([r["path"] for r in as_written], ["a.mp4", "b, c.avi", "/clips/d.mp4"])

    def test_faults_name_the_file_and_line(self):
        cases = [
            # name, manifest, columns needed, text the message must hold
            ("misspelt label", b"path,label\na.mp4,fire\nb.mp4,fires\n", (), "line 3: unknown label 'fires'"),
            ("lamp is no label", b"path,label\na.mp4,lamp\n", (), "line 2: unknown label 'lamp'"),
            ("no label column", b"path,family\na.mp4,x\n", (), "lacks the column(s) label"),
            ("no family column", b"path,label\na.mp4,fire\n", ("family",), "lacks the column(s) family"),
            ("empty family", b"path,label,family\na.mp4,fire,\n", ("family",), "line 2: no family"),
            ("short row", b"path,label\na.mp4\n", (), "line 2: no label"),
            ("empty path", b"path,label\n ,fire\n", (), "line 2: no path"),
            ("empty file", b"", (), "empty manifest"),
            ("header only", b"path,label\n\n", (), "lists no clips"),
            ("not text", b"path,label\n\xff\xfe,fire\n", (), "cannot read the manifest"),
        ]
        for name, data, required, expected in cases:
            with self.subTest(name), self.assertRaises(SystemExit) as e:
                self.read(data, required)
            self.assertIn(expected, str(e.exception))
            self.assertIn("manifest.csv", str(e.exception))

    def test_a_missing_file_is_named(self):
        with self.assertRaises(SystemExit) as e:
            clip_manifest.read_manifest(os.path.join(self.tmp.name, "none.csv"))
        self.assertIn("none.csv", str(e.exception))


if __name__ == "__main__":
    unittest.main()
