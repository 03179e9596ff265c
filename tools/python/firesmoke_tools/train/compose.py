"""One grid network whose fire channel comes from one exported network and whose smoke channel
comes from another, both run in one ONNX graph on one input.

    python3 -m firesmoke_tools.train.compose --fire DIR_A --smoke DIR_B --out DIR \\
        [--fire-threshold T] [--smoke-threshold T]

DIR_A and DIR_B are folders that the trainer exported (firesmoke_grid.onnx and
firesmoke_grid.yml), or folders that this command composed: of those, only the network that
gives the wanted channel is taken (a new fire network beside the smoke network of a model
folder, without that folder's old fire network). The composed graph takes DIR_A's input
(size, channel order, mean and scale); a 1x1 convolution in front of DIR_B's layers turns it
into DIR_B's own input. Both networks must share the input and grid sizes. The side-car
keeps each channel's calibrated threshold and validation figures unless a threshold is
given (of a composed folder, the threshold that the folder uses for that channel, so that
the channel behaves as before). The output is checked with cv2.dnn against both networks,
each on its own input, to 1e-5.
"""

import argparse
import os
import shutil
import sys
from dataclasses import dataclass, replace
from typing import Dict, List, Optional, Sequence

import cv2
import numpy as np

ONNX_NAME = "firesmoke_grid.onnx"
CALIBRATION_NAME = "firesmoke_grid.yml"
MAX_DIFFERENCE = 1e-5
GRAPH_NAME = "firesmoke_grid_composed"  # the graph that compose_graph writes


@dataclass
class Calibration:
    """What the detector needs to know of an exported network's input and output."""
    input_width: int
    input_height: int
    grid_width: int
    grid_height: int
    colour_order: str           # "BGR" or "RGB"
    mean: List[float]           # per channel in colour_order, pixel units, subtracted first
    scale: float                # multiplied after
    fire_threshold: float
    smoke_threshold: float
    values: Dict[str, float]    # every other number of the file (validation figures, ...)
    architecture: str


def read_calibration(path: str) -> Calibration:
    """Reads a side-car of format 1 (B, G, R over 255) or 2 (its own order, mean and scale)."""
    fs = cv2.FileStorage(path, cv2.FILE_STORAGE_READ)
    if not fs.isOpened():
        raise ValueError(f"{path}: cannot be read")
    try:
        return _calibration(fs.root(), path)
    finally:
        fs.release()


def _calibration(root, path: str) -> Calibration:
    version = int(root.getNode("format_version").real())
    if version not in (1, 2):
        raise ValueError(f"{path}: format_version must be 1 or 2, not {version}")
    known = {"format_version", "input_width", "input_height", "grid_width", "grid_height",
             "input_colour_order", "input_mean", "input_scale", "fire_threshold",
             "smoke_threshold", "architecture"}
    values = {}
    for k in root.keys():
        node = root.getNode(k)
        if k not in known and (node.isReal() or node.isInt()):
            values[k] = int(node.real()) if node.isInt() else node.real()
    if version == 1:
        order, mean, scale = "BGR", [0.0, 0.0, 0.0], 1.0 / 255.0
    else:
        order = root.getNode("input_colour_order").string()
        node = root.getNode("input_mean")
        mean = [node.at(i).real() for i in range(node.size())]
        scale = root.getNode("input_scale").real()
        if order not in ("BGR", "RGB") or len(mean) != 3 or scale <= 0:
            raise ValueError(f"{path}: input_colour_order, input_mean or input_scale is not valid")
    node = root.getNode("architecture")
    architecture = node.string() if not node.empty() else ("gridnet" if version == 1 else "unknown")
    return Calibration(int(root.getNode("input_width").real()), int(root.getNode("input_height").real()),
                       int(root.getNode("grid_width").real()), int(root.getNode("grid_height").real()),
                       order, mean, scale, root.getNode("fire_threshold").real(),
                       root.getNode("smoke_threshold").real(), values, architecture)


def channel_view(cal: Calibration, channel: str) -> Calibration:
    """@p cal as the calibration of the network that gives @p channel ("fire" or "smoke").
    A composed side-car describes two networks: of those, this keeps the one network's
    architecture and figures (without their channel prefix, its calibrated threshold as
    "calibrated_threshold"); the thresholds stay the folder's. Any other side-car is
    returned as it is."""
    parts = dict(p.split(": ", 1) for p in cal.architecture.split("; ") if ": " in p)
    if set(parts) != {"fire", "smoke"}:
        return cal
    prefix = channel + "_"
    values = {k[len(prefix):]: v for k, v in cal.values.items() if k.startswith(prefix)}
    values.update({k: v for k, v in cal.values.items() if k.startswith("val_" + prefix)})
    return replace(cal, values=values, architecture=parts[channel])


def adapter(src: Calibration, dst: Calibration):
    """Weights (3x3x1x1) and bias (3) of the 1x1 convolution that maps an input blob made
    for @p src to the blob that @p dst expects of the same pixels."""
    weight = np.zeros((3, 3, 1, 1), np.float32)
    bias = np.zeros(3, np.float32)
    for c in range(3):
        colour = dst.colour_order[c]
        s = src.colour_order.index(colour)
        # pixel = x_src / scale_src + mean_src; x_dst = (pixel - mean_dst) * scale_dst
        weight[c, s, 0, 0] = dst.scale / src.scale
        bias[c] = (src.mean[s] - dst.mean[c]) * dst.scale
    return weight, bias


def blob(image_bgr: np.ndarray, cal: Calibration) -> np.ndarray:
    """The input blob of @p cal for one BGR picture, as the detector makes it (blobFromImage
    subtracts the mean after swapping the channels: in the network's order)."""
    return cv2.dnn.blobFromImage(image_bgr, cal.scale, (cal.input_width, cal.input_height),
                                 tuple(cal.mean), swapRB=cal.colour_order == "RGB")


def network_for(onnx_path: str, prefix: str):
    """The ONNX model in @p onnx_path; of a graph that compose_graph wrote, only the network
    that it had prefixed with @p prefix ("fire_" or "smoke_"), from the input to that
    network's own output. Raises ValueError when the file is not an ONNX model."""
    import onnx
    from google.protobuf.message import DecodeError

    try:
        model = onnx.load(onnx_path)
    except DecodeError as e:
        raise ValueError(f"{onnx_path}: not an ONNX model ({e})") from e
    if model.graph.name != GRAPH_NAME:
        return model
    return onnx.utils.Extractor(model).extract_model(["input"], [prefix + "grid"])


def compose_graph(fire_onnx: str, smoke_onnx: str, fire: Calibration, smoke: Calibration):
    """The ONNX model: channel 0 of the fire network, channel 1 of the smoke network."""
    import onnx
    from onnx import compose as onnx_compose
    from onnx import helper, numpy_helper

    a = onnx_compose.add_prefix(network_for(fire_onnx, "fire_"), "fire_")
    b = onnx_compose.add_prefix(network_for(smoke_onnx, "smoke_"), "smoke_")
    a_in, b_in = a.graph.input[0].name, b.graph.input[0].name
    a_out, b_out = a.graph.output[0].name, b.graph.output[0].name
    weight, bias = adapter(fire, smoke)
    inits = list(a.graph.initializer) + list(b.graph.initializer)
    inits += [numpy_helper.from_array(weight, "adapter_w"), numpy_helper.from_array(bias, "adapter_b")]
    for name, value in (("start0", 0), ("end1", 1), ("start1", 1), ("end2", 2), ("axis1", 1)):
        inits.append(numpy_helper.from_array(np.array([value], np.int64), name))
    nodes = [helper.make_node("Conv", ["input", "adapter_w", "adapter_b"], ["smoke_blob"],
                              kernel_shape=[1, 1])]
    for node in a.graph.node:
        node.input[:] = ["input" if i == a_in else i for i in node.input]
        nodes.append(node)
    for node in b.graph.node:
        node.input[:] = ["smoke_blob" if i == b_in else i for i in node.input]
        nodes.append(node)
    nodes += [helper.make_node("Slice", [a_out, "start0", "end1", "axis1"], ["fire"]),
              helper.make_node("Slice", [b_out, "start1", "end2", "axis1"], ["smoke"]),
              helper.make_node("Concat", ["fire", "smoke"], ["grid"], axis=1)]
    shape_in = [1, 3, fire.input_height, fire.input_width]
    shape_out = [1, 2, fire.grid_height, fire.grid_width]
    graph = helper.make_graph(nodes, GRAPH_NAME,
                              [helper.make_tensor_value_info("input", onnx.TensorProto.FLOAT, shape_in)],
                              [helper.make_tensor_value_info("grid", onnx.TensorProto.FLOAT, shape_out)],
                              inits)
    # Opset 10 at most: it keeps ReLU6's bounds as Clip attributes, which OpenCV 4.6 needs;
    # Slice takes its bounds as inputs from opset 10 on.
    opset = min(a.opset_import[0].version, b.opset_import[0].version)
    if opset < 10:
        raise ValueError(f"both networks must be exported at opset 10 or later (got {opset})")
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = max(a.ir_version, b.ir_version)
    onnx.checker.check_model(model)
    return model


def check(fire_onnx: str, smoke_onnx: str, out_onnx: str, fire: Calibration, smoke: Calibration,
          pictures: Sequence[np.ndarray]) -> float:
    """The largest difference between the composed graph and each network on its own input."""
    nets = [cv2.dnn.readNetFromONNX(p) for p in (fire_onnx, smoke_onnx, out_onnx)]
    worst = 0.0
    for picture in pictures:
        outs = []
        for net, cal in zip(nets, (fire, smoke, fire)):
            net.setInput(blob(picture, cal))
            outs.append(net.forward())
        worst = max(worst, float(np.abs(outs[2][0, 0] - outs[0][0, 0]).max()),
                    float(np.abs(outs[2][0, 1] - outs[1][0, 1]).max()))
    return worst


def forward_ms(onnx_path: str, cal: Calibration) -> float:
    """Median single-thread cv2.dnn forward time of one pass, in milliseconds."""
    from .export import median_forward_ms

    picture = np.full((cal.input_height, cal.input_width, 3), 128, np.uint8)
    return median_forward_ms(cv2.dnn.readNetFromONNX(onnx_path), blob(picture, cal))


def write_calibration(path: str, fire: Calibration, smoke: Calibration, fire_threshold: float,
                      smoke_threshold: float, ms: float) -> None:
    """Side-car of the composed graph: fire's input, each channel's threshold and figures."""
    from .export import write_input_description

    fs = cv2.FileStorage(path, cv2.FILE_STORAGE_WRITE)
    write_input_description(fs, (fire.input_width, fire.input_height), (fire.grid_width, fire.grid_height),
                            fire.colour_order, fire.mean, fire.scale)
    fs.write("fire_threshold", float(fire_threshold))
    fs.write("smoke_threshold", float(smoke_threshold))
    fs.write("architecture", f"fire: {fire.architecture}; smoke: {smoke.architecture}")
    fs.write("fire_calibrated_threshold", float(fire.values.get("calibrated_threshold",
                                                                fire.fire_threshold)))
    fs.write("smoke_calibrated_threshold", float(smoke.values.get("calibrated_threshold",
                                                                  smoke.smoke_threshold)))
    for prefix, cal, channel in (("fire_", fire, "val_fire_"), ("smoke_", smoke, "val_smoke_")):
        for k, v in sorted(cal.values.items()):
            if k == "calibrated_threshold" or (k.startswith("val_") and not k.startswith(channel)):
                continue  # written above; the other channel's figures are another network's
            fs.write(k if k.startswith(channel) else prefix + k, v)
    fs.write("cv_dnn_forward_ms", ms)
    fs.release()


def main(argv: Optional[Sequence[str]] = None) -> int:
    ap = argparse.ArgumentParser(prog="python3 -m firesmoke_tools.train.compose", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fire", required=True, help="exported folder whose fire channel is kept")
    ap.add_argument("--smoke", required=True, help="exported folder whose smoke channel is kept")
    ap.add_argument("--out", required=True, help="folder to write the composed network into")
    ap.add_argument("--fire-threshold", type=float, default=None,
                    help="fire cell threshold (default: the fire network's calibrated one)")
    ap.add_argument("--smoke-threshold", type=float, default=None,
                    help="smoke cell threshold (default: the smoke network's calibrated one)")
    args = ap.parse_args(argv)
    for t in (args.fire_threshold, args.smoke_threshold):
        if t is not None and not 0.0 < t < 1.0:
            ap.error(f"a threshold must lie in (0, 1), not {t}")
    try:
        fire = channel_view(read_calibration(os.path.join(args.fire, CALIBRATION_NAME)), "fire")
        smoke = channel_view(read_calibration(os.path.join(args.smoke, CALIBRATION_NAME)), "smoke")
        if (fire.input_width, fire.input_height, fire.grid_width, fire.grid_height) != (
                smoke.input_width, smoke.input_height, smoke.grid_width, smoke.grid_height):
            raise ValueError("the two networks differ in input or grid size")
        fire_onnx = os.path.join(args.fire, ONNX_NAME)
        smoke_onnx = os.path.join(args.smoke, ONNX_NAME)
        model = compose_graph(fire_onnx, smoke_onnx, fire, smoke)
    except (OSError, ValueError) as e:
        print(f"compose: {e}", file=sys.stderr)
        return 1
    import onnx

    os.makedirs(args.out, exist_ok=True)
    out_onnx = os.path.join(args.out, ONNX_NAME)
    tmp = out_onnx + ".tmp"
    onnx.save(model, tmp)
    rng = np.random.default_rng(0)
    pictures = [rng.integers(0, 256, (fire.input_height, fire.input_width, 3), dtype=np.uint8),
                np.full((fire.input_height * 2, fire.input_width * 2, 3), (40, 120, 230), np.uint8)]
    worst = check(fire_onnx, smoke_onnx, tmp, fire, smoke, pictures)
    if worst > MAX_DIFFERENCE:
        os.remove(tmp)
        print(f"compose: the composed graph differs from its networks by {worst:.2e} "
              f"(at most {MAX_DIFFERENCE:.0e} allowed); nothing written", file=sys.stderr)
        return 1
    shutil.move(tmp, out_onnx)
    ms = forward_ms(out_onnx, fire)
    fire_t = fire.fire_threshold if args.fire_threshold is None else args.fire_threshold
    smoke_t = smoke.smoke_threshold if args.smoke_threshold is None else args.smoke_threshold
    write_calibration(os.path.join(args.out, CALIBRATION_NAME), fire, smoke, fire_t, smoke_t, ms)
    print(f"composed {out_onnx}: fire from {args.fire} (threshold {fire_t:.2f}), smoke from "
          f"{args.smoke} (threshold {smoke_t:.2f}); cv2.dnn matches both to {worst:.1e}, "
          f"forward {ms:.2f} ms median (1 thread)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
