"""The composed graph: fire from one network, smoke from another, each fed its own input."""

import os
import tempfile
import unittest

import cv2
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from firesmoke_tools.train import compose, export

W, H = 16, 8  # input and grid: a 1x1 convolution keeps the size


def write_network(folder, weight, fmt, order="BGR", mean=(0.0, 0.0, 0.0), scale=1 / 255.0,
                  fire_threshold=0.6, smoke_threshold=0.7, opset=10):
    os.makedirs(folder, exist_ok=True)
    nodes = [helper.make_node("Conv", ["input", "w"], ["logits"], kernel_shape=[1, 1]),
             helper.make_node("Sigmoid", ["logits"], ["grid"])]
    graph = helper.make_graph(
        nodes, "g", [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, H, W])],
        [helper.make_tensor_value_info("grid", TensorProto.FLOAT, [1, 2, H, W])],
        [numpy_helper.from_array(weight.astype(np.float32), "w")])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)]),
              os.path.join(folder, compose.ONNX_NAME))
    fs = cv2.FileStorage(os.path.join(folder, compose.CALIBRATION_NAME), cv2.FILE_STORAGE_WRITE)
    if fmt == 2:
        export.write_input_description(fs, (W, H), (W, H), order, mean, scale)
        fs.write("architecture", "tiny")
    else:  # format 1: sizes only; the input is B, G, R over 255
        fs.write("format_version", 1)
        for k, v in (("input_width", W), ("input_height", H), ("grid_width", W), ("grid_height", H)):
            fs.write(k, v)
    fs.write("fire_threshold", fire_threshold)
    fs.write("smoke_threshold", smoke_threshold)
    fs.write("val_fire_img_recall", 0.25)
    fs.write("val_smoke_img_recall", 0.75)
    fs.write("parameters", int(weight.size))
    fs.release()


def run(folder, picture):
    cal = compose.read_calibration(os.path.join(folder, compose.CALIBRATION_NAME))
    net = cv2.dnn.readNetFromONNX(os.path.join(folder, compose.ONNX_NAME))
    net.setInput(compose.blob(picture, cal))
    return net.forward()


class ComposeTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        rng = np.random.default_rng(1)
        self.fire = os.path.join(self.tmp.name, "fire")
        self.smoke = os.path.join(self.tmp.name, "smoke")
        self.out = os.path.join(self.tmp.name, "out")
        # The fire network reads B, G, R over 255 (format 1); the smoke network R, G, B
        # centred on a different mean per channel and scaled by 1/127.5, with weights that
        # tell the channels apart.
        write_network(self.fire, rng.normal(0, 2, (2, 3, 1, 1)), 1)
        write_network(self.smoke, rng.normal(0, 2, (2, 3, 1, 1)), 2, "RGB", (100.0, 127.5, 160.0),
                      1 / 127.5, fire_threshold=0.4, smoke_threshold=0.8)
        self.picture = rng.integers(0, 256, (H * 3, W * 3, 3), dtype=np.uint8)

    def test_each_channel_is_its_network_on_its_own_input(self):
        self.assertEqual(compose.main(["--fire", self.fire, "--smoke", self.smoke, "--out", self.out,
                                       "--smoke-threshold", "0.9"]), 0)
        got = run(self.out, self.picture)
        np.testing.assert_allclose(got[0, 0], run(self.fire, self.picture)[0, 0], atol=1e-5)
        np.testing.assert_allclose(got[0, 1], run(self.smoke, self.picture)[0, 1], atol=1e-5)
        cal = compose.read_calibration(os.path.join(self.out, compose.CALIBRATION_NAME))
        self.assertEqual((cal.colour_order, cal.mean), ("BGR", [0.0, 0.0, 0.0]))
        self.assertAlmostEqual(cal.fire_threshold, 0.6)   # the fire network's calibrated one
        self.assertAlmostEqual(cal.smoke_threshold, 0.9)  # as given
        # Each channel's validation figures come from the network that makes it.
        self.assertAlmostEqual(cal.values["val_fire_img_recall"], 0.25)
        self.assertAlmostEqual(cal.values["val_smoke_img_recall"], 0.75)

    def test_a_composed_folder_gives_only_the_network_of_its_channel(self):
        # A model folder's smoke network beside a new fire network: the folder's old fire
        # network must neither shape the output nor stay in the graph to cost time.
        self.assertEqual(compose.main(["--fire", self.fire, "--smoke", self.smoke, "--out", self.out,
                                       "--smoke-threshold", "0.9"]), 0)
        new_fire = os.path.join(self.tmp.name, "new_fire")
        write_network(new_fire, np.random.default_rng(2).normal(0, 2, (2, 3, 1, 1)), 1)
        again = os.path.join(self.tmp.name, "again")
        self.assertEqual(compose.main(["--fire", new_fire, "--smoke", self.out, "--out", again]), 0)
        got = run(again, self.picture)
        np.testing.assert_allclose(got[0, 0], run(new_fire, self.picture)[0, 0], atol=1e-5)
        np.testing.assert_allclose(got[0, 1], run(self.smoke, self.picture)[0, 1], atol=1e-5)
        graph = onnx.load(os.path.join(again, compose.ONNX_NAME)).graph
        # Two 1x1 networks and two input adapters (the folder's own and this one).
        self.assertEqual(sum(n.op_type == "Conv" for n in graph.node), 4,
                         [n.name or n.output[0] for n in graph.node])
        # The side-car describes the networks used, not the folder they came from.
        cal = compose.read_calibration(os.path.join(again, compose.CALIBRATION_NAME))
        self.assertEqual(cal.architecture, "fire: gridnet; smoke: tiny")  # format 1 is a GridNet
        self.assertAlmostEqual(cal.smoke_threshold, 0.9)  # the folder's, as given to it
        self.assertAlmostEqual(cal.values["smoke_calibrated_threshold"], 0.8)  # the network's
        self.assertAlmostEqual(cal.values["smoke_parameters"], 6)
        self.assertFalse([k for k in cal.values if k.startswith(("smoke_fire_", "smoke_smoke_"))],
                         sorted(cal.values))

    def test_refusals_write_nothing(self):
        other = os.path.join(self.tmp.name, "other")
        write_network(other, np.ones((2, 3, 1, 1)), 2, "RGB", (0, 0, 0), 1.0)
        with open(os.path.join(other, compose.CALIBRATION_NAME)) as f:
            text = f.read().replace(f"grid_width: {W}", f"grid_width: {W // 2}")
        with open(os.path.join(other, compose.CALIBRATION_NAME), "w") as f:
            f.write(text)
        old_opset = os.path.join(self.tmp.name, "opset9")
        write_network(old_opset, np.ones((2, 3, 1, 1)), 1, opset=9)
        cases = (("grid size differs", ["--smoke", other]),
                 ("opset below 10", ["--smoke", old_opset]),
                 ("threshold out of range", ["--smoke", self.smoke, "--smoke-threshold", "1.5"]))
        for name, extra in cases:
            with self.subTest(name):
                try:
                    code = compose.main(["--fire", self.fire, "--out", self.out] + extra)
                except SystemExit as e:  # argparse refuses a bad value this way
                    code = e.code
                self.assertNotEqual(code, 0)
                self.assertFalse(os.path.exists(os.path.join(self.out, compose.ONNX_NAME)))


if __name__ == "__main__":
    unittest.main()
