"""The ONNX rewrite that OpenCV 4.6 needs."""

import os
import tempfile
import unittest

import cv2
import numpy as np
import onnx

from firesmoke_tools.train import export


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
