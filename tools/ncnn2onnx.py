#!/usr/bin/python3
"""Turns an ncnn .param/.bin pair of a Real-ESRGAN network into an ONNX graph for OpenCV DNN.

The graph has a fixed input "input" (1x3xSxS, RGB in 0..1) and output "output" (RGB in 0..1,
clamped in the graph). Weights are written as fp32 because OpenCV refuses fp16 ones.

Only the layer types and parameters these networks use are accepted; anything else stops the
conversion with a message naming the layer, so a changed model cannot be half-understood.
"""
import argparse
import collections
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# The shared module sits beside this script, which Python finds from any working folder;
# it leaves no bytecode in the source tree.
sys.dont_write_bytecode = True
from onnx_common import save_atomic  # noqa: E402

MAGIC = 7767517
OPSET = 11
TAG_FP16 = 0x01306B47
TAG_FP32 = 0
# ncnn writes an array parameter with id k as -23300 - k.
ARRAY_BASE = -23300
LAYER_TYPES = ("Input", "Convolution", "Split", "Concat", "Eltwise", "BinaryOp", "Interp")


class ConversionError(Exception):
    pass


class Layer:
    def __init__(self, kind, name, inputs, outputs, params, line):
        self.kind, self.name, self.inputs, self.outputs = kind, name, inputs, outputs
        self.params, self.line = params, line
        self.used = set()

    def get(self, pid, default):
        self.used.add(pid)
        return self.params.get(pid, default)

    def fail(self, why):
        raise ConversionError(f"{self.kind} layer {self.name} (param line {self.line}): {why}")

    def check_all_used(self):
        left = sorted(set(self.params) - self.used)
        if left:
            self.fail("unsupported parameter ids " + ", ".join(map(str, left)))


def _number(text):
    # ncnn itself reads a value as float when it has a point or an exponent.
    try:
        if any(ch in text for ch in ".eE"):
            return float(text)
        return int(text)
    except ValueError:
        raise ConversionError(f"not a number: {text!r}") from None


def parse_param(text):
    lines = [ln for ln in text.splitlines() if ln.strip()]
    if not lines or lines[0].strip() != str(MAGIC):
        raise ConversionError(f"not an ncnn param file: first line is not {MAGIC}")
    try:
        layer_count, blob_count = (int(v) for v in lines[1].split())
    except (IndexError, ValueError):
        raise ConversionError("param line 2 must hold the layer and blob counts") from None
    layers = []
    for lineno, ln in enumerate(lines[2:], start=3):
        fields = ln.split()
        if len(fields) < 4:
            raise ConversionError(f"param line {lineno}: too few fields")
        kind, name = fields[0], fields[1]
        n_in, n_out = int(fields[2]), int(fields[3])
        blobs = fields[4:4 + n_in + n_out]
        if len(blobs) != n_in + n_out:
            raise ConversionError(f"param line {lineno}: layer {name} lists too few blobs")
        params = {}
        for item in fields[4 + n_in + n_out:]:
            key, sep, value = item.partition("=")
            if not sep:
                raise ConversionError(f"param line {lineno}: parameter {item!r} has no '='")
            pid = int(key)
            if pid <= ARRAY_BASE:
                values = [_number(v) for v in value.split(",")]
                count = values[0]
                if not isinstance(count, int) or count != len(values) - 1:
                    raise ConversionError(f"param line {lineno}: array {item!r} has a wrong count")
                params[ARRAY_BASE - pid] = values[1:]
            else:
                params[pid] = _number(value)
        layers.append(Layer(kind, name, blobs[:n_in], blobs[n_in:], params, lineno))
    if len(layers) != layer_count:
        raise ConversionError(f"param file announces {layer_count} layers but holds {len(layers)}")
    blobs = {b for layer in layers for b in layer.outputs}
    if len(blobs) != blob_count:
        raise ConversionError(f"param file announces {blob_count} blobs but its layers make {len(blobs)}")
    return layers


class WeightReader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def _take(self, nbytes, what):
        if self.pos + nbytes > len(self.data):
            raise ConversionError(f".bin ends early while reading {what}")
        chunk = self.data[self.pos:self.pos + nbytes]
        self.pos += nbytes
        return chunk

    def tagged(self, count, what):
        """A weight blob: 4-byte storage tag, then the values."""
        tag = struct.unpack("<I", self._take(4, what))[0]
        if tag == TAG_FP16:
            raw = self._take(count * 2, what)
            self._take((-(count * 2)) % 4, what)  # fp16 data is padded to 4 bytes
            return np.frombuffer(raw, dtype="<f2").astype(np.float32)
        if tag == TAG_FP32:
            return np.frombuffer(self._take(count * 4, what), dtype="<f4").astype(np.float32)
        raise ConversionError(f"{what}: unsupported weight storage tag 0x{tag:08X}")

    def raw(self, count, what):
        return np.frombuffer(self._take(count * 4, what), dtype="<f4").astype(np.float32)

    def finish(self):
        if self.pos != len(self.data):
            raise ConversionError(f".bin has {len(self.data) - self.pos} bytes left after the last layer "
                                  f"(read {self.pos} of {len(self.data)})")


class Builder:
    def __init__(self, side):
        self.side = side
        self.nodes, self.inits = [], []
        self.alias = {}   # ncnn blob name -> ONNX tensor name (Split outputs, the input)
        self.shape = {}   # ONNX tensor name -> (C, H, W)
        self.consumers = collections.Counter()
        self.produced = []  # ONNX names of the blobs layers make, in order
        self.counts = collections.Counter()
        self.parameters = 0

    def tensor(self, blob, layer):
        name = self.alias.get(blob, blob)
        if name not in self.shape:
            layer.fail(f"input blob {blob} is not produced by an earlier layer")
        self.consumers[name] += 1
        return name

    def const(self, name, array):
        self.inits.append(numpy_helper.from_array(np.asarray(array, dtype=np.float32), name))
        return name

    def node(self, op, inputs, output, shape, **attrs):
        self.nodes.append(helper.make_node(op, inputs, [output], name=f"{output}_{op}", **attrs))
        self.shape[output] = shape
        return output

    def define(self, blob, layer):
        """The ONNX name for a blob a layer makes; the graph's own names stay reserved."""
        if blob in self.alias or blob in self.shape:
            layer.fail(f"blob {blob} is produced twice")
        name = "ncnn_" + blob if blob in ("input", "output") else blob
        self.alias[blob] = name
        self.produced.append(name)
        return name

    def one_input(self, layer):
        if len(layer.inputs) != 1 or len(layer.outputs) != 1:
            layer.fail("expected one input and one output")
        return self.tensor(layer.inputs[0], layer), self.define(layer.outputs[0], layer)

    # Layer handlers -------------------------------------------------------------------------

    def Input(self, layer, weights):
        if layer.inputs or len(layer.outputs) != 1:
            layer.fail("expected no input and one output")
        # Sizes an Input may carry (w, h) do not matter: the graph's size is fixed here.
        layer.get(0, 0)
        layer.get(1, 0)
        if layer.get(2, 0) not in (0, 3):
            layer.fail("the input does not have 3 channels")
        if "input" in self.shape:
            layer.fail("a second Input layer")
        if layer.outputs[0] in self.alias:
            layer.fail(f"blob {layer.outputs[0]} is produced twice")
        self.alias[layer.outputs[0]] = "input"
        self.shape["input"] = (3, self.side, self.side)

    def Convolution(self, layer, weights):
        src, out = self.one_input(layer)
        c_in, h, w = self.shape[src]
        c_out = layer.get(0, 0)
        kw = layer.get(1, 0)
        kh = layer.get(11, kw)
        dw = layer.get(2, 1)
        dh = layer.get(12, dw)
        sw = layer.get(3, 1)
        sh = layer.get(13, sw)
        pl = layer.get(4, 0)
        pt = layer.get(14, pl)
        pr = layer.get(15, pl)
        pb = layer.get(16, pt)
        if layer.get(18, 0.0) != 0:
            layer.fail("padding with a non-zero value")
        bias_term = layer.get(5, 0)
        size = layer.get(6, 0)
        if layer.get(8, 0) != 0:
            layer.fail("int8 quantised weights")
        if layer.get(19, 0) != 0:
            layer.fail("weights given at run time")
        act = layer.get(9, 0)
        act_params = layer.get(10, [])
        if min(pl, pt, pr, pb) < 0:
            layer.fail("automatic ('same') padding")
        if c_out <= 0 or kw <= 0 or kh <= 0:
            layer.fail("missing output count or kernel size")
        if size != c_out * c_in * kh * kw:
            layer.fail(f"weight_data_size {size} does not match {c_out}x{c_in}x{kh}x{kw}")
        wdata = weights.tagged(size, f"weights of {layer.name}").reshape(c_out, c_in, kh, kw)
        inputs = [src, self.const(layer.name + ".weight", wdata)]
        if bias_term:
            inputs.append(self.const(layer.name + ".bias", weights.raw(c_out, f"bias of {layer.name}")))
        self.parameters += wdata.size + (c_out if bias_term else 0)
        oh = (h + pt + pb - dh * (kh - 1) - 1) // sh + 1
        ow = (w + pl + pr - dw * (kw - 1) - 1) // sw + 1
        conv_out = out if act == 0 else out + "_conv"
        self.node("Conv", inputs, conv_out, (c_out, oh, ow), kernel_shape=[kh, kw],
                  strides=[sh, sw], dilations=[dh, dw], pads=[pt, pl, pb, pr])
        self.activation(layer, act, act_params, conv_out, out)

    def activation(self, layer, act, act_params, src, out):
        shape = self.shape[src]
        if act == 0:
            return
        if act == 1:
            self.node("Relu", [src], out, shape)
        elif act == 2:
            if len(act_params) != 1:
                layer.fail("leaky ReLU without exactly one slope")
            self.node("LeakyRelu", [src], out, shape, alpha=float(act_params[0]))
        elif act == 4:
            self.node("Sigmoid", [src], out, shape)
        else:
            layer.fail(f"unsupported fused activation type {act}")

    def Split(self, layer, weights):
        if len(layer.inputs) != 1:
            layer.fail("expected one input")
        src = self.tensor(layer.inputs[0], layer)
        self.consumers[src] -= 1  # a fan-out is not a use of its own
        for blob in layer.outputs:
            if blob in self.alias:
                layer.fail(f"blob {blob} is produced twice")
            self.alias[blob] = src

    def Concat(self, layer, weights):
        if len(layer.inputs) < 2 or len(layer.outputs) != 1:
            layer.fail("expected two or more inputs and one output")
        srcs = [self.tensor(b, layer) for b in layer.inputs]
        axis = layer.get(0, 0)
        if axis != 0:
            layer.fail(f"concatenation along ncnn axis {axis}; only channels (0) are handled")
        shapes = [self.shape[s] for s in srcs]
        if len({s[1:] for s in shapes}) != 1:
            layer.fail(f"inputs differ in size: {shapes}")
        channels = sum(s[0] for s in shapes)
        # ncnn counts axes without the batch, so its channel axis 0 is ONNX's 1.
        self.node("Concat", srcs, self.define(layer.outputs[0], layer), (channels,) + shapes[0][1:], axis=1)

    def Eltwise(self, layer, weights):
        if len(layer.inputs) < 2 or len(layer.outputs) != 1:
            layer.fail("expected two or more inputs and one output")
        srcs = [self.tensor(b, layer) for b in layer.inputs]
        shapes = {self.shape[s] for s in srcs}
        if len(shapes) != 1:
            layer.fail(f"inputs differ in shape: {sorted(shapes)}")
        shape = shapes.pop()
        op = layer.get(0, 1)
        coeffs = layer.get(1, [])
        out = self.define(layer.outputs[0], layer)
        if op == 1:
            if coeffs and len(coeffs) != len(srcs):
                layer.fail(f"{len(coeffs)} coefficients for {len(srcs)} inputs")
            terms = []
            for i, (src, k) in enumerate(zip(srcs, coeffs or [1.0] * len(srcs))):
                if k == 1:
                    terms.append(src)
                else:
                    scale = self.const(f"{out}_coeff{i}", np.array(k, dtype=np.float32))
                    terms.append(self.node("Mul", [src, scale], f"{out}_term{i}", shape))
            self.chain("Add", terms, out, shape)
        elif op in (0, 2):
            if coeffs:
                layer.fail("coefficients on a product or maximum")
            self.chain("Mul" if op == 0 else "Max", srcs, out, shape)
        else:
            layer.fail(f"unsupported operation type {op}")

    def chain(self, op, terms, out, shape):
        acc = terms[0]
        for i, term in enumerate(terms[1:], start=1):
            name = out if i == len(terms) - 1 else f"{out}_{op.lower()}{i}"
            acc = self.node(op, [acc, term], name, shape)

    # ncnn BinaryOp operation types; the reversed ones swap their operands.
    BINARY = {0: ("Add", False), 1: ("Sub", False), 2: ("Mul", False), 3: ("Div", False),
              4: ("Max", False), 5: ("Min", False), 6: ("Pow", False),
              7: ("Sub", True), 8: ("Div", True)}

    def BinaryOp(self, layer, weights):
        op = layer.get(0, 0)
        with_scalar = layer.get(1, 0)
        b = layer.get(2, 0.0)
        if op not in self.BINARY:
            layer.fail(f"unsupported operation type {op}")
        onnx_op, swap = self.BINARY[op]
        if len(layer.outputs) != 1:
            layer.fail("expected one output")
        if with_scalar:
            if len(layer.inputs) != 1:
                layer.fail("expected one input with a scalar")
            src = self.tensor(layer.inputs[0], layer)
            operands = [src, self.const(layer.name + ".scalar", np.array(b, dtype=np.float32))]
            shape = self.shape[src]
        else:
            if len(layer.inputs) != 2:
                layer.fail("expected two inputs")
            operands = [self.tensor(x, layer) for x in layer.inputs]
            if self.shape[operands[0]] != self.shape[operands[1]]:
                layer.fail("broadcasting between different shapes")
            shape = self.shape[operands[0]]
        if swap:
            operands.reverse()
        self.node(onnx_op, operands, self.define(layer.outputs[0], layer), shape)

    def Interp(self, layer, weights):
        src, out = self.one_input(layer)
        c, h, w = self.shape[src]
        mode = layer.get(0, 0)
        hs = layer.get(1, 1.0)
        ws = layer.get(2, 1.0)
        oh = layer.get(3, 0)
        ow = layer.get(4, 0)
        if layer.get(5, 0):
            layer.fail("a target size taken from another blob")
        if layer.get(6, 0):
            layer.fail("align_corner, which only matters for bilinear")
        if mode != 1:
            layer.fail(f"resize type {mode}; only nearest (1) is handled")
        if oh or ow:
            if not (oh and ow) or oh % h or ow % w:
                layer.fail(f"output size {oh}x{ow} is not a whole multiple of {h}x{w}")
            hs, ws = oh // h, ow // w
        if hs != int(hs) or ws != int(ws) or hs < 1 or ws < 1:
            layer.fail(f"scale {hs}x{ws} is not a whole number")
        hs, ws = int(hs), int(ws)
        roi = self.const(out + "_roi", np.zeros(0, dtype=np.float32))
        scales = self.const(out + "_scales", np.array([1, 1, hs, ws], dtype=np.float32))
        # Whole-number nearest scaling: every mode agrees, and OpenCV 4.6 imports this form.
        self.node("Resize", [src, roi, scales], out, (c, h * hs, w * ws), mode="nearest",
                  coordinate_transformation_mode="asymmetric", nearest_mode="floor")


def convert(param_text, bin_data, side=512, name="realesrgan"):
    """Returns (onnx.ModelProto, summary dict)."""
    layers = parse_param(param_text)
    weights = WeightReader(bin_data)
    b = Builder(side)
    for layer in layers:
        b.counts[layer.kind] += 1
        if layer.kind not in LAYER_TYPES:
            layer.fail("unsupported layer type")
        getattr(b, layer.kind)(layer, weights)
        layer.check_all_used()
    weights.finish()
    if "input" not in b.shape:
        raise ConversionError("the network has no Input layer")

    ends = [t for t in b.produced if b.consumers[t] == 0]
    if len(ends) != 1:
        raise ConversionError(f"expected one final blob, found {len(ends)}: {ends[:5]}")
    last = ends[0]
    c, h, w = b.shape[last]
    if c != 3:
        raise ConversionError(f"the final blob has {c} channels, not 3")
    # OpenCV 4.6 takes Clip only with attribute bounds (opset <= 10); HardSigmoid with
    # alpha 1 and beta 0 is exactly max(0, min(1, x)) and imports at any opset.
    b.node("HardSigmoid", [last], "output", (c, h, w), alpha=1.0, beta=0.0)

    graph = helper.make_graph(
        b.nodes, name,
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, side, side])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, c, h, w])],
        b.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="tolvera-ncnn2onnx")
    model.ir_version = 6
    onnx.checker.check_model(model)
    summary = {
        "layers": dict(b.counts),
        "parameters": b.parameters,
        # Each RRDB block ends three dense blocks and itself with a scaled residual sum.
        "rrdb_blocks": b.counts["Eltwise"] // 4,
        "scale": h // side,
    }
    return model, summary


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("param", help="ncnn .param file")
    ap.add_argument("bin", help="ncnn .bin file")
    ap.add_argument("--out", required=True, help="ONNX file to write")
    ap.add_argument("--side", type=int, default=512, help="input height and width (default 512)")
    args = ap.parse_args(argv)
    try:
        with open(args.param, encoding="utf-8") as f:
            text = f.read()
        with open(args.bin, "rb") as f:
            data = f.read()
        model, summary = convert(text, data, args.side)
    except ConversionError as e:
        print(f"ncnn2onnx: {e}", file=sys.stderr)
        return 1
    save_atomic(model, args.out)
    print(f"ncnn2onnx: {summary['rrdb_blocks']} RRDB blocks, {summary['parameters']:,} parameters, "
          f"x{summary['scale']} -> {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
