"""Each command starts as `python3 -m firesmoke_tools.NAME` with the package on PYTHONPATH
(from any folder), and the shared readers and the standard-library commands load without
NumPy, OpenCV or torch."""

import os
import subprocess
import sys
import tempfile
import unittest

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def python(*args: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, *args], cwd=tempfile.gettempdir(), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)


class CommandsTest(unittest.TestCase):
    def test_every_command_starts_as_a_module(self):
        for name in ("holdout", "fold_manifest", "eval_clips", "train"):
            with self.subTest(name):
                result = python("-m", f"firesmoke_tools.{name}", "--help")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith(f"usage: python3 -m firesmoke_tools.{name} "),
                                result.stdout)

    def test_readers_load_without_numpy_opencv_or_torch(self):
        modules = ("manifest", "folds", "image_sets", "holdout", "fold_manifest")
        result = python("-c", "import sys\n"
                        + "".join(f"import firesmoke_tools.{m}\n" for m in modules)
                        + "print(' '.join(m for m in ('numpy', 'cv2', 'torch') if m in sys.modules))")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(), "", "imported by the readers")


if __name__ == "__main__":
    unittest.main()
