"""A short training run end to end: trains a few steps, exports to a temporary folder and runs
the ONNX through cv2.dnn as the detector does. The real footage is read from
$FIRESMOKE_SHARED_DATA when it holds images/, otherwise it trains on small generated images.
Nothing is written into the repository.
"""

import os
import tempfile
import unittest

import cv2
import numpy as np
import onnx
import torch

from firesmoke_tools.train import network, options, run, targets


def _data_root():
    root = os.environ.get("FIRESMOKE_SHARED_DATA", "")
    return root if root and os.path.isdir(os.path.join(root, "images")) else None


def _argv(tmp, architecture, out):
    """A run of 3 steps into tmp/out, on the real images ($FIRESMOKE_SHARED_DATA, two per
    source) or on generated ones."""
    argv = ["--cache", os.path.join(tmp, "cache"), "--out", os.path.join(tmp, out),
            "--steps", "3", "--batch", "4", "--eval-every", "0", "--log-every", "1",
            "--architecture", architecture]
    if _data_root():
        return argv + ["--data", _data_root(), "--limit", "2"]
    return argv + ["--synthetic", "--synthetic-dir", os.path.join(tmp, "synthetic"),
                   "--data", os.path.join(tmp, "no-data")]


class EndToEndTest(unittest.TestCase):
    """Trains a few steps, exports, and runs the ONNX with cv2.dnn as the detector does."""

    def test_train_export_and_forward(self):
        for architecture in ("mobilenet_v2_os16", "gridnet"):
            with self.subTest(architecture=architecture):
                self._train_export_and_forward(architecture)

    def test_averaged_exports_are_calibrated_and_exported_without_training(self):
        with tempfile.TemporaryDirectory() as tmp:
            trained = run.run(options.parse_args(_argv(tmp, "gridnet", "first")), log=lambda m: None)
            first = os.path.join(tmp, "first", "firesmoke_grid.onnx")
            lines = []
            argv = _argv(tmp, "gridnet", "mean") + ["--average", first, "--average", first]
            mean = run.run(options.parse_args(argv), log=lines.append)
            self.assertFalse(any(line.startswith("step ") for line in lines), "nothing should train")
            x = torch.rand(1, 3, targets.INPUT_H, targets.INPUT_W)
            with torch.no_grad():
                np.testing.assert_allclose(mean["model"](x).numpy(), trained["model"](x).numpy(),
                                           atol=1e-4)
            fs = cv2.FileStorage(os.path.join(tmp, "mean", "firesmoke_grid.yml"), cv2.FILE_STORAGE_READ)
            self.assertEqual(int(fs.getNode("averaged_networks").real()), 2)
            self.assertTrue(fs.getNode("train_steps").empty())
            fs.release()
            with self.assertRaisesRegex(SystemExit, "--average needs --architecture gridnet and no --init"):
                run.run(options.parse_args(argv + ["--init", first]), log=lambda m: None)

    def _train_export_and_forward(self, architecture):
        with tempfile.TemporaryDirectory() as tmp:
            argv = _argv(tmp, architecture, "model")
            lines = []
            result = run.run(options.parse_args(argv), log=lines.append)
            self.assertTrue(any(line.startswith("step 3/3") for line in lines))

            onnx_path = os.path.join(tmp, "model", "firesmoke_grid.onnx")
            graph = onnx.load(onnx_path).graph
            # OpenCV 4.6 reads Clip only with its bounds as attributes.
            for node in graph.node:
                if node.op_type == "Clip":
                    self.assertEqual(len(node.input), 1)
                    self.assertEqual({a.name for a in node.attribute}, {"min", "max"})
            fs = cv2.FileStorage(os.path.join(tmp, "model", "firesmoke_grid.yml"),
                                 cv2.FILE_STORAGE_READ)
            self.assertEqual(int(fs.getNode("format_version").real()), 2)
            self.assertEqual(int(fs.getNode("grid_width").real()), targets.GRID_W)
            self.assertEqual(int(fs.getNode("grid_height").real()), targets.GRID_H)
            self.assertEqual(int(fs.getNode("parameters").real()), result["parameters"])
            self.assertEqual(fs.getNode("architecture").string(), architecture)
            for key in ("fire_threshold", "smoke_threshold"):
                self.assertTrue(0.0 < fs.getNode(key).real() < 1.0, key)
            order = fs.getNode("input_colour_order").string()
            node = fs.getNode("input_mean")
            mean = tuple(node.at(i).real() for i in range(node.size()))
            scale = fs.getNode("input_scale").real()
            fs.release()
            self.assertIn(order, ("RGB", "BGR"))
            self.assertEqual(len(mean), 3)

            # The detector's pass: a blob built from the side-car alone.
            net = cv2.dnn.readNetFromONNX(onnx_path)
            frame = (np.random.default_rng(1).random((240, 320, 3)) * 255).astype(np.uint8)
            blob = cv2.dnn.blobFromImage(frame, scale, (targets.INPUT_W, targets.INPUT_H), mean,
                                         swapRB=order == "RGB", crop=False)
            net.setInput(blob)
            out = net.forward()
            self.assertEqual(out.shape, (1, 2, targets.GRID_H, targets.GRID_W))
            self.assertTrue(((out >= 0) & (out <= 1)).all())
            resized = cv2.resize(frame, (targets.INPUT_W, targets.INPUT_H))
            x = torch.from_numpy(resized).permute(2, 0, 1)[None].float() / 255.0
            with torch.no_grad():
                ref = result["model"](network.network_input(result["model"], x)).numpy()
            np.testing.assert_allclose(out, ref, atol=1e-4)


if __name__ == "__main__":
    unittest.main()
