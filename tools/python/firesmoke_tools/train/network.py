"""The grid network (torch): MobileNetV2 blocks with a small head, its input as the detector
builds it, the loss, one optimiser step, colour augmentation and prediction."""

import os
from typing import Optional, Tuple

import cv2
import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

from .targets import GRID_H, GRID_W, INPUT_H, INPUT_W

BACKBONE_FILE = os.path.join("backbones", "mobilenet_v2_1.0_imagenet_fp16.pth")  # under --data


def freeze_batch_norm(module: nn.Module) -> None:
    """Puts every batch-norm layer of `module` in eval mode.

    The ImageNet weights come with batch norm folded into the convolutions (running mean 0,
    variance 1): batch statistics of train mode would renormalise the folded activations and
    destroy the features, and they would overwrite the running statistics the export uses.
    """
    for m in module.modules():
        if isinstance(m, nn.modules.batchnorm._BatchNorm):
            m.eval()


class MobileNetGrid(nn.Module):
    """MobileNetV2 1.0 blocks 0-13 (ImageNet, output stride 16, 96 channels) and a small head:
    3x3 conv (64) + ReLU, 1x1 conv to the two classes, sigmoid.

    Input: RGB, (pixel - 127.5) / 127.5, 384x224. Batch norm stays in eval mode whatever
    train() is asked (see freeze_batch_norm); blocks before `trainable_from` do not learn.
    """

    architecture = "mobilenet_v2_os16"
    input_colour_order = "RGB"
    input_mean = (127.5, 127.5, 127.5)
    input_scale = 1.0 / 127.5

    def __init__(self, backbone_path: Optional[str] = None, trainable_from: int = 7,
                 head_width: int = 64, log=print):
        super().__init__()
        import torchvision

        net = torchvision.models.mobilenet_v2(num_classes=1001)
        if backbone_path and os.path.exists(backbone_path):
            state = torch.load(backbone_path, map_location="cpu")
            net.load_state_dict({k: v.float() if v.is_floating_point() else v
                                 for k, v in state.items()})
            self.pretrained = True
        else:
            log(f"WARNING: backbone weights {backbone_path!r} not found: the backbone starts "
                "from random weights (fine for a self-test, useless for a real model)")
            self.pretrained = False
        self.features = net.features[:14]
        for block in self.features[:trainable_from]:
            for prm in block.parameters():
                prm.requires_grad_(False)
        self.head = nn.Sequential(nn.Conv2d(96, head_width, 3, padding=1), nn.ReLU(inplace=True),
                                  nn.Conv2d(head_width, 2, 1))
        nn.init.constant_(self.head[-1].bias, -4.0)
        freeze_batch_norm(self)

    def train(self, mode: bool = True):
        super().train(mode)
        freeze_batch_norm(self)
        return self

    def logits(self, x):
        return self.head(self.features(x))

    def forward(self, x):
        return torch.sigmoid(self.logits(x))


def conv_bn(cin: int, cout: int, k: int, stride: int = 1, groups: int = 1, dil: int = 1):
    pad = dil * (k // 2)
    return nn.Sequential(
        nn.Conv2d(cin, cout, k, stride, pad, dilation=dil, groups=groups, bias=False),
        nn.BatchNorm2d(cout), nn.ReLU(inplace=True))


class DSBlock(nn.Module):
    """Depthwise 3x3 + pointwise 1x1, with a residual when shapes allow."""

    def __init__(self, cin: int, cout: int, stride: int = 1, dil: int = 1):
        super().__init__()
        self.dw = conv_bn(cin, cin, 3, stride, groups=cin, dil=dil)
        self.pw = conv_bn(cin, cout, 1)
        self.residual = stride == 1 and cin == cout

    def forward(self, x):
        y = self.pw(self.dw(x))
        return x + y if self.residual else y


class GlobalContext(nn.Module):
    """Squeeze-and-excitation gate: every cell sees a summary of the whole frame ("the whole
    scene is hazy" against "a plume rises in one place")."""

    def __init__(self, ch: int, hidden: int):
        super().__init__()
        self.fc1 = nn.Conv2d(ch, hidden, 1)
        self.fc2 = nn.Conv2d(hidden, ch, 1)

    def forward(self, x):
        g = F.adaptive_avg_pool2d(x, 1)
        g = torch.sigmoid(self.fc2(F.relu(self.fc1(g))))
        return x * g


class GridNet(nn.Module):
    """The small network trained from scratch (82k parameters): depthwise-separable blocks
    down to stride 16, two dilated blocks and a global gate for context, a 1x1 head.

    Input: BGR, pixel / 255, 384x224. Its batch norm learns as usual, unless the weights
    come from an export (export.load_exported_gridnet), which folded it. Every parameter
    learns at --lr (there is no pretrained part to spare).
    """

    architecture = "gridnet"
    input_colour_order = "BGR"
    input_mean = (0.0, 0.0, 0.0)
    input_scale = 1.0 / 255.0
    pretrained = False
    # True once the weights come from an export, whose batch norm is folded into the
    # convolutions: batch statistics would then renormalise the folded activations.
    batch_norm_frozen = False

    def __init__(self, width: Tuple[int, int, int, int] = (16, 32, 64, 128)):
        super().__init__()
        c1, c2, c3, c4 = width
        self.features = nn.Sequential(
            conv_bn(3, c1, 3, 2),  # 112x192
            DSBlock(c1, c2, 2),  # 56x96
            DSBlock(c2, c2),
            DSBlock(c2, c3, 2),  # 28x48
            DSBlock(c3, c3),
            DSBlock(c3, c4, 2),  # 14x24
            DSBlock(c4, c4),
            DSBlock(c4, c4, dil=2),
            GlobalContext(c4, c4 // 4),
            DSBlock(c4, c4, dil=4),
        )
        self.head = nn.Conv2d(c4, 2, 1)
        nn.init.constant_(self.head.bias, -4.0)

    def train(self, mode: bool = True):
        super().train(mode)
        if self.batch_norm_frozen:
            freeze_batch_norm(self)
        return self

    def logits(self, x):
        return self.head(self.features(x))

    def forward(self, x):
        return torch.sigmoid(self.logits(x))


def network_input(model: nn.Module, bgr01: torch.Tensor) -> torch.Tensor:
    """The network's input from a BGR batch (N,3,H,W) with values in [0, 1]: its channel
    order, then (pixel - mean) * scale in pixel units, as the side-car declares."""
    x = bgr01.flip(1) if model.input_colour_order == "RGB" else bgr01
    mean = torch.tensor(model.input_mean, dtype=x.dtype).view(1, 3, 1, 1)
    return (x * 255.0 - mean) * model.input_scale


def blob_for(model: nn.Module, frame: np.ndarray) -> np.ndarray:
    """cv2.dnn blob of a BGR frame, made from the side-car's declaration as the detector does."""
    return cv2.dnn.blobFromImage(frame, model.input_scale, (INPUT_W, INPUT_H),
                                 model.input_mean, swapRB=model.input_colour_order == "RGB",
                                 crop=False)


def count_parameters(model: nn.Module) -> int:
    return sum(p.numel() for p in model.parameters())


# ----------------------------------------------------------------------------------------
# Loss
# ----------------------------------------------------------------------------------------

POS_WEIGHT = torch.tensor([3.0, 2.0]).view(1, 2, 1, 1)


def grid_loss(logits, tgt, mask, img_tgt, img_mask, img_weight):
    """Weighted cell BCE plus an image-level BCE on the maximum cell.

    The cell term weighs positive cells up (they are rare) and every cell of an image by that
    image's weight (hard negatives weigh more). The image term pushes the highest cell of a
    negative image down - that cell is what raises a false alarm - and pulls the highest cell
    of a positive image up (the only signal for image-level labels).
    """
    w = mask * img_weight.view(-1, 1, 1, 1) * (1.0 + (POS_WEIGHT - 1.0) * tgt)
    cell = F.binary_cross_entropy_with_logits(logits, tgt, reduction="none")
    cell_loss = (cell * w).sum() / w.sum().clamp(min=1.0)

    # Max over the cells that take part for that class (unknown cells excluded).
    eligible = (mask > 0) | (img_tgt.view(-1, 2, 1, 1) > 0)
    masked = logits.masked_fill(~eligible, -1e4).flatten(2).amax(2)
    iw = img_mask * img_weight.view(-1, 1)
    img = F.binary_cross_entropy_with_logits(masked, img_tgt, reduction="none")
    img_loss = (img * iw).sum() / iw.sum().clamp(min=1.0)
    return cell_loss + 0.5 * img_loss, cell_loss.item(), img_loss.item()


def train_step(model: nn.Module, opt: torch.optim.Optimizer, bgr01: torch.Tensor, tgt, mask,
               img_tgt, img_mask, img_weight) -> Tuple[torch.Tensor, float, float]:
    """One optimiser step on a BGR batch with values in [0, 1] and its targets."""
    model.train()
    logits = model.logits(network_input(model, bgr01))
    loss, lc, li = grid_loss(logits, tgt, mask, img_tgt, img_mask, img_weight)
    opt.zero_grad(set_to_none=True)
    loss.backward()
    opt.step()
    return loss, lc, li


def colour_jitter(x: torch.Tensor, gen: torch.Generator) -> torch.Tensor:
    """Per-image brightness, contrast, saturation, gamma, channel gain and noise on a
    float batch (N,3,H,W) in [0,1]."""
    n = x.shape[0]

    def u(lo, hi, shape=(n, 1, 1, 1)):
        return lo + (hi - lo) * torch.rand(shape, generator=gen)

    gray = x.mean(1, keepdim=True)
    x = gray + (x - gray) * u(0.45, 1.5)  # saturation
    mean = x.mean((1, 2, 3), keepdim=True)
    x = mean + (x - mean) * u(0.6, 1.4)  # contrast
    x = x * u(0.6, 1.4)  # brightness
    x = x * u(0.92, 1.08, (n, 3, 1, 1))  # white balance
    x = x.clamp(0, 1) ** torch.exp(u(-0.35, 0.35))  # gamma
    noisy = (torch.rand((n, 1, 1, 1), generator=gen) < 0.25).float()
    x = x + noisy * torch.randn(x.shape, generator=gen) * u(0.005, 0.03)
    return x.clamp(0, 1)


@torch.no_grad()
def predict(model: nn.Module, frames: np.ndarray, batch: int = 64) -> np.ndarray:
    model.eval()
    out = []
    for i in range(0, len(frames), batch):
        x = torch.from_numpy(np.ascontiguousarray(frames[i:i + batch])).permute(0, 3, 1, 2)
        out.append(model(network_input(model, x.float() / 255.0)).numpy())
    return np.concatenate(out) if out else np.zeros((0, 2, GRID_H, GRID_W), np.float32)
