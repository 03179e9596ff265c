"""The ONNX rewrite that OpenCV 4.6 needs, and a GridNet read back from its export."""

import os
import tempfile
import unittest

import cv2
import numpy as np
import onnx
import torch

from firesmoke_tools.train import compose, export, network, targets


class IdentityRewriteTest(unittest.TestCase):
    def test_identity_nodes_removed_and_graph_still_runs(self):
        from onnx import TensorProto, helper, numpy_helper

        w = numpy_helper.from_array(np.full((2, 3, 1, 1), 0.5, np.float32), "w")
        nodes = [
            helper.make_node("Identity", ["w"], ["w_copy"]),
            helper.make_node("Conv", ["input", "w"], ["a"], kernel_shape=[1, 1]),
            helper.make_node("Conv", ["input", "w_copy"], ["b"], kernel_shape=[1, 1]),
            helper.make_node("Identity", ["b"], ["b2"]),
            helper.make_node("Add", ["a", "b2"], ["grid"]),
        ]
        graph = helper.make_graph(
            nodes, "g", [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 4, 4])],
            [helper.make_tensor_value_info("grid", TensorProto.FLOAT, [1, 2, 4, 4])], [w])
        proto = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
        proto = export.remove_identity_nodes(proto)
        self.assertNotIn("Identity", [n.op_type for n in proto.graph.node])
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "g.onnx")
            onnx.save(proto, path)
            net = cv2.dnn.readNetFromONNX(path)
            net.setInput(np.ones((1, 3, 4, 4), np.float32))
            out = net.forward()
        np.testing.assert_allclose(out, np.full((1, 2, 4, 4), 3.0), rtol=1e-6)


class ExportedGridNetTest(unittest.TestCase):
    """Training can start from a shipped GridNet: read back from its export, the network
    computes what the export computes, and its folded batch norm survives training."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        torch.manual_seed(0)
        self.model = network.GridNet()
        for m in self.model.modules():  # batch norm unlike the defaults, as a trained one is
            if isinstance(m, torch.nn.BatchNorm2d):
                m.running_mean.uniform_(-0.5, 0.5)
                m.running_var.uniform_(0.5, 2.0)
                torch.nn.init.uniform_(m.weight, 0.5, 1.5)
                torch.nn.init.uniform_(m.bias, -0.2, 0.2)
        self.path = os.path.join(self.dir, "firesmoke_grid.onnx")
        export.export_onnx(self.model, self.path)

    def test_it_computes_the_export_and_trains_with_batch_norm_frozen(self):
        loaded = export.load_exported_gridnet(self.path)
        x = torch.rand(2, 3, targets.INPUT_H, targets.INPUT_W)
        with torch.no_grad():
            np.testing.assert_allclose(loaded.logits(x).numpy(), self.model.eval().logits(x).numpy(),
                                       atol=1e-4)
        bn = [m for m in loaded.modules() if isinstance(m, torch.nn.BatchNorm2d)]
        stats = {k: v.clone() for k, v in loaded.state_dict().items() if "running_" in k}
        head = loaded.head.weight.clone()
        opt = torch.optim.SGD(loaded.parameters(), lr=0.1)
        n = (2, 2, targets.GRID_H, targets.GRID_W)
        network.train_step(loaded, opt, x, torch.ones(n), torch.ones(n), torch.ones(2, 2),
                           torch.ones(2, 2), torch.ones(2))
        self.assertTrue(loaded.head.training)
        self.assertFalse(any(m.training for m in bn), "batch norm left eval mode")
        for k, v in stats.items():
            self.assertTrue(torch.equal(loaded.state_dict()[k], v), f"training step changed {k}")
        self.assertFalse(torch.equal(loaded.head.weight, head), "the head should learn")
        # A GridNet trained from scratch still learns its batch norm as before.
        self.assertTrue(network.GridNet().train().features[0][1].training)

    def test_the_fire_network_of_a_composed_graph_is_read(self):
        cal = compose.Calibration(targets.INPUT_W, targets.INPUT_H, targets.GRID_W, targets.GRID_H,
                                  "BGR", [0.0, 0.0, 0.0], 1 / 255.0, 0.5, 0.5, {}, "gridnet")
        other = os.path.join(self.dir, "other.onnx")
        torch.manual_seed(1)
        export.export_onnx(network.GridNet(), other)
        composed = os.path.join(self.dir, "composed.onnx")
        onnx.save(compose.compose_graph(self.path, other, cal, cal), composed)
        x = torch.rand(1, 3, targets.INPUT_H, targets.INPUT_W)
        with torch.no_grad():
            np.testing.assert_allclose(export.load_exported_gridnet(composed).logits(x).numpy(),
                                       self.model.eval().logits(x).numpy(), atol=1e-4)

    def test_a_graph_of_another_network_or_no_graph_is_refused(self):
        from onnx import TensorProto, helper, numpy_helper

        w = numpy_helper.from_array(np.ones((2, 3, 1, 1), np.float32), "w")
        graph = helper.make_graph(
            [helper.make_node("Conv", ["input", "w"], ["grid"], kernel_shape=[1, 1])], "g",
            [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 4, 4])],
            [helper.make_tensor_value_info("grid", TensorProto.FLOAT, [1, 2, 4, 4])], [w])
        path = os.path.join(self.dir, "other.onnx")
        onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 10)]), path)
        with self.assertRaisesRegex(ValueError, "1 convolutions, a GridNet export has"):
            export.load_exported_gridnet(path)
        with open(path, "w") as f:
            f.write("not a graph")
        with self.assertRaisesRegex(ValueError, "other.onnx: not an ONNX model"):
            export.load_exported_gridnet(path)

    def test_the_mean_of_exports_is_the_mean_of_their_folded_weights(self):
        torch.manual_seed(2)
        second = network.GridNet().eval()
        other = os.path.join(self.dir, "second.onnx")
        export.export_onnx(second, other)

        def folded_first_conv(model):  # the first convolution with its batch norm folded in
            conv, bn = model.features[0][0], model.features[0][1]
            gain = bn.weight / torch.sqrt(bn.running_var + bn.eps)
            return conv.weight * gain.view(-1, 1, 1, 1), bn.bias - bn.running_mean * gain

        mean = export.average_exported_gridnets([self.path, other])
        self.assertTrue(mean.batch_norm_frozen)
        with torch.no_grad():
            (wa, ba), (wb, bb) = folded_first_conv(self.model.eval()), folded_first_conv(second)
            wm, bm = folded_first_conv(mean)
            np.testing.assert_allclose(wm.numpy(), ((wa + wb) / 2).numpy(), atol=1e-6)
            np.testing.assert_allclose(bm.numpy(), ((ba + bb) / 2).numpy(), atol=1e-6)
            # The mean of a network and itself computes that network.
            x = torch.rand(1, 3, targets.INPUT_H, targets.INPUT_W)
            np.testing.assert_allclose(export.average_exported_gridnets([self.path] * 3).logits(x).numpy(),
                                       self.model.logits(x).numpy(), atol=1e-4)
        with self.assertRaisesRegex(ValueError, "at least two networks, got 1"):
            export.average_exported_gridnets([self.path])
