"""The network: the folded batch norm survives training, the input is the detector's blob."""

import unittest

import numpy as np
import torch

from firesmoke_tools.train import network, targets


class NetworkTest(unittest.TestCase):
    """The ImageNet backbone's folded batch norm must survive training, and the input the
    network trains on must be the input the detector builds from the side-car."""

    def setUp(self):
        self.messages = []
        torch.manual_seed(0)
        self.model = network.MobileNetGrid("/nonexistent/backbone.pth", trainable_from=7,
                                           log=self.messages.append)

    def test_missing_backbone_falls_back_with_a_message(self):
        self.assertFalse(self.model.pretrained)
        self.assertTrue(any("/nonexistent/backbone.pth" in m and "random" in m
                            for m in self.messages), self.messages)

    def test_training_step_keeps_batch_norm_statistics_and_frozen_blocks(self):
        model = self.model
        bn = [m for m in model.modules() if isinstance(m, torch.nn.BatchNorm2d)]
        self.assertGreater(len(bn), 0)
        # Statistics unlike the defaults, as the folded ImageNet layers have.
        for m in bn:
            m.running_mean.uniform_(-1.0, 1.0)
            m.running_var.uniform_(0.5, 2.0)
        stats = {k: v.clone() for k, v in model.state_dict().items()
                 if "running_" in k or "num_batches_tracked" in k}
        frozen = {k: v.clone() for k, v in model.features[:7].state_dict().items()}
        learning = model.features[7].conv[0][0].weight.clone()
        opt = torch.optim.SGD([p for p in model.parameters() if p.requires_grad], lr=0.1)
        x = torch.rand(2, 3, targets.INPUT_H, targets.INPUT_W)
        n = (2, 2, targets.GRID_H, targets.GRID_W)
        network.train_step(model, opt, x, torch.ones(n), torch.ones(n), torch.ones(2, 2),
                           torch.ones(2, 2), torch.ones(2))
        self.assertTrue(model.head[0].training, "the head itself trains")
        self.assertFalse(any(m.training for m in bn), "batch norm left eval mode")
        state = model.state_dict()
        for k, v in stats.items():
            self.assertTrue(torch.equal(state[k], v), f"training step changed {k}")
        for k, v in frozen.items():
            self.assertTrue(torch.equal(model.features[:7].state_dict()[k], v), f"frozen {k} moved")
        self.assertFalse(torch.equal(model.features[7].conv[0][0].weight, learning),
                         "block 7 should learn")

    def test_training_input_equals_the_detector_blob(self):
        frame = (np.random.default_rng(2).random((targets.INPUT_H, targets.INPUT_W, 3)) * 255
                 ).astype(np.uint8)
        frame[0, 0] = (10, 68, 162)  # B, G, R
        x = torch.from_numpy(frame).permute(2, 0, 1)[None].float() / 255.0
        for model in (self.model, network.GridNet()):
            with self.subTest(architecture=model.architecture):
                ours = network.network_input(model, x).numpy()
                # Built from the declared values alone, as the C++ side does.
                order = model.input_colour_order
                channels = frame[..., ::-1] if order == "RGB" else frame
                mean = np.array(model.input_mean, np.float32)
                expected = ((channels.astype(np.float32) - mean) * model.input_scale).transpose(2, 0, 1)
                np.testing.assert_allclose(ours[0], expected, atol=1e-5)
                np.testing.assert_allclose(network.blob_for(model, frame), ours, atol=1e-5)


class GridNetTest(unittest.TestCase):
    """The network trained from scratch has no folded batch norm: its statistics must learn,
    or the exported network would normalise with the initial mean 0 and variance 1."""

    def test_training_step_updates_batch_norm_statistics(self):
        torch.manual_seed(0)
        model = network.GridNet()
        before = {k: v.clone() for k, v in model.state_dict().items() if "running_mean" in k}
        opt = torch.optim.SGD(model.parameters(), lr=0.1)
        x = torch.rand(2, 3, targets.INPUT_H, targets.INPUT_W)
        n = (2, 2, targets.GRID_H, targets.GRID_W)
        network.train_step(model, opt, x, torch.ones(n), torch.ones(n), torch.ones(2, 2),
                           torch.ones(2, 2), torch.ones(2))
        state = model.state_dict()
        moved = [k for k, v in before.items() if not torch.equal(state[k], v)]
        self.assertEqual(sorted(moved), sorted(before), "batch norm statistics that did not learn")
        self.assertEqual(network.count_parameters(model), 82018)
