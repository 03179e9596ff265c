"""Export of the grid network for the detector: ONNX that OpenCV 4.6 reads, its check with
cv2.dnn against torch, and the side-car firesmoke_grid.yml."""

import math
import os
import time
from typing import Dict, Sequence

import cv2
import numpy as np
import torch
import torch.nn as nn

from ..image_sets import FIRE, SMOKE
from .network import GridNet, blob_for
from .targets import GRID_H, GRID_W, INPUT_H, INPUT_W


def remove_identity_nodes(model_proto):
    """Rewrites Identity nodes away (OpenCV 4.6 cannot import them).

    An Identity of an initializer becomes an initializer of its own under the output name;
    any other Identity is bypassed by pointing its consumers at its input.
    """
    import onnx
    from onnx import numpy_helper

    graph = model_proto.graph
    inits = {i.name: i for i in graph.initializer}
    graph_outputs = {o.name for o in graph.output}
    rename: Dict[str, str] = {}
    keep = []
    for node in graph.node:
        if node.op_type != "Identity":
            keep.append(node)
            continue
        src, dst = node.input[0], node.output[0]
        src = rename.get(src, src)
        if src in inits:
            arr = numpy_helper.to_array(inits[src])
            new = numpy_helper.from_array(arr, dst)
            graph.initializer.append(new)
            inits[dst] = new
        elif dst in graph_outputs:
            keep.append(node)  # a graph output must keep its name
        else:
            rename[dst] = src
    for node in keep:
        for i, name in enumerate(node.input):
            if name in rename:
                node.input[i] = rename[name]
    del graph.node[:]
    graph.node.extend(keep)
    onnx.checker.check_model(model_proto)
    return model_proto


def export_onnx(model: nn.Module, path: str, opset: int = 10) -> None:
    """Exports for OpenCV 4.6: opset 10 writes ReLU6 as a Clip with its bounds as
    attributes (OpenCV 4.6 refuses them as inputs, as opsets 11-13 write them)."""
    import onnx

    model.eval()
    dummy = torch.zeros(1, 3, INPUT_H, INPUT_W)
    tmp = path + ".raw"
    torch.onnx.export(model, dummy, tmp, opset_version=opset, input_names=["input"],
                      output_names=["grid"], do_constant_folding=True)
    proto = onnx.load(tmp)
    os.remove(tmp)
    proto = remove_identity_nodes(proto)
    if any(n.op_type == "Identity" for n in proto.graph.node):
        raise RuntimeError("Identity nodes left in the exported graph")
    onnx.save(proto, path)


def load_exported_gridnet(path: str) -> GridNet:
    """A GridNet that holds the weights of @p path, a firesmoke_grid.onnx that export_onnx
    wrote for a GridNet, or a composed graph whose fire network is one (a model folder's).

    The export folded each batch norm into the convolution before it. The loaded network
    keeps that arithmetic: the convolution gets the folded weights, its batch norm passes
    its input through (scale 1, running mean 0, variance 1 - eps) and adds the folded bias,
    and batch norm stays in eval mode while the network trains (batch_norm_frozen).
    Raises ValueError when the graph's convolutions are not GridNet's.
    """
    from onnx import numpy_helper

    from .compose import network_for

    proto = network_for(path, "fire_")
    weights = {t.name: numpy_helper.to_array(t) for t in proto.graph.initializer}
    convs = [n for n in proto.graph.node if n.op_type == "Conv"]
    model = GridNet()
    modules = list(model.modules())
    layers = [(m, modules[i + 1] if i + 1 < len(modules)
               and isinstance(modules[i + 1], nn.BatchNorm2d) else None)
              for i, m in enumerate(modules) if isinstance(m, nn.Conv2d)]
    if len(convs) != len(layers):
        raise ValueError(f"{path}: {len(convs)} convolutions, a GridNet export has {len(layers)}")
    with torch.no_grad():
        for k, ((conv, bn), node) in enumerate(zip(layers, convs)):
            if len(node.input) < 2 or node.input[1] not in weights:
                raise ValueError(f"{path}: convolution {k} ({node.name}) has no stored weights")
            w = weights[node.input[1]]
            if tuple(conv.weight.shape) != w.shape:
                raise ValueError(f"{path}: convolution {k} ({node.name}) has weights "
                                 f"{list(w.shape)}, GridNet's are {list(conv.weight.shape)}")
            b = (weights[node.input[2]] if len(node.input) > 2 and node.input[2] in weights
                 else np.zeros(w.shape[0], np.float32))
            conv.weight.copy_(torch.from_numpy(np.array(w)))
            if bn is None:
                conv.bias.copy_(torch.from_numpy(np.array(b)))
            else:
                bn.weight.fill_(1.0)
                bn.bias.copy_(torch.from_numpy(np.array(b)))
                bn.running_mean.zero_()
                bn.running_var.fill_(1.0 - bn.eps)
    model.batch_norm_frozen = True
    return model.eval()


def average_exported_gridnets(paths: Sequence[str]) -> GridNet:
    """A GridNet whose weights are the mean of the GridNets of @p paths, each read as
    load_exported_gridnet reads it (its batch norm folded).

    Networks fine-tuned from one start with different seeds stay close to that start, and
    the mean of their weights computes what the seeds agree on (a "model soup"): it narrows
    the spread between seeds at the cost of one network. Averaging networks trained from
    different starts gives a network that computes nothing useful; that is the caller's
    to avoid. Raises ValueError for fewer than two paths, or as load_exported_gridnet does.
    """
    if len(paths) < 2:
        raise ValueError(f"averaging needs at least two networks, got {len(paths)}")
    members = [load_exported_gridnet(p) for p in paths]
    model = members[0]
    states = [m.state_dict() for m in members]
    with torch.no_grad():
        mean = {k: (torch.stack([s[k].double() for s in states]).mean(0).to(v.dtype)
                    if v.is_floating_point() else v)
                for k, v in states[0].items()}
    model.load_state_dict(mean)
    return model.eval()


def median_forward_ms(net, blob: np.ndarray, passes: int = 20) -> float:
    """Median time of one cv2.dnn forward pass of @p net on @p blob, on one thread, in
    milliseconds (after one pass to warm up)."""
    prev = cv2.getNumThreads()
    cv2.setNumThreads(1)
    try:
        net.setInput(blob)
        net.forward()
        times = []
        for _ in range(passes):
            t0 = time.perf_counter()
            net.setInput(blob)
            net.forward()
            times.append((time.perf_counter() - t0) * 1000)
    finally:
        cv2.setNumThreads(prev)
    return float(np.median(times))


def check_with_cv_dnn(model: nn.Module, onnx_path: str, frames: np.ndarray, log=print) -> float:
    """Loads the ONNX with cv2.dnn, compares it with PyTorch on a few frames and returns
    the single-thread forward time in milliseconds."""
    net = cv2.dnn.readNetFromONNX(onnx_path)
    worst = 0.0
    for frame in frames[:4]:
        blob = blob_for(model, frame)
        net.setInput(blob)
        out = net.forward()
        if out.shape != (1, 2, GRID_H, GRID_W):
            raise RuntimeError(f"cv2.dnn output shape {out.shape}")
        with torch.no_grad():
            ref = model(torch.from_numpy(blob)).numpy()
        worst = max(worst, float(np.abs(out - ref).max()))
    if worst > 1e-4:
        raise RuntimeError(f"cv2.dnn and PyTorch disagree by {worst}")
    ms = median_forward_ms(net, blob_for(model, frames[0]))
    log(f"cv2.dnn check: max |cv2 - torch| = {worst:.2e}, forward {ms:.2f} ms median "
        f"(1 thread, {INPUT_W}x{INPUT_H})")
    return ms


def write_input_description(fs, input_size, grid_size, colour_order: str, mean, scale: float) -> None:
    """The side-car's first keys (format 2): input and grid sizes (width, height), the input's
    channel order, its per-channel mean (pixel units, subtracted first) and its scale."""
    fs.write("format_version", 2)
    fs.write("input_width", int(input_size[0]))
    fs.write("input_height", int(input_size[1]))
    fs.write("grid_width", int(grid_size[0]))
    fs.write("grid_height", int(grid_size[1]))
    fs.write("input_colour_order", colour_order)
    fs.startWriteStruct("input_mean", cv2.FileNode_SEQ | cv2.FileNode_FLOW)
    for v in mean:
        fs.write("", float(v))
    fs.endWriteStruct()
    fs.write("input_scale", float(scale))


def write_side_car(path: str, model: nn.Module, thresholds, n_params: int, results,
                   extra: Dict[str, float]):
    """The calibration file the detector reads beside the ONNX (OpenCV FileStorage YAML)."""
    fs = cv2.FileStorage(path, cv2.FILE_STORAGE_WRITE)
    write_input_description(fs, (INPUT_W, INPUT_H), (GRID_W, GRID_H), model.input_colour_order,
                            model.input_mean, model.input_scale)
    fs.write("fire_threshold", float(thresholds[FIRE]))
    fs.write("smoke_threshold", float(thresholds[SMOKE]))
    fs.write("architecture", model.architecture)
    fs.write("parameters", int(n_params))
    for name, f in results.items():
        for k in ("img_precision", "img_recall", "cell_precision", "cell_recall", "neg_fp_rate",
                  "cell_ap", "img_auc"):
            v = f[k]
            fs.write(f"val_{name}_{k}", float(-1.0 if math.isnan(v) else v))
        fs.write(f"val_{name}_images", int(f["n_img"]))
        fs.write(f"val_{name}_positive_images", int(f["n_pos"]))
    for k, v in extra.items():
        fs.write(k, v)
    fs.release()
