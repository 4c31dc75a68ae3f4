#!/usr/bin/python3
"""Turns the ONNX operators' own node tests into cases the inference layer can run.

The layer takes one NCHW float blob per run, so each test's second and later inputs are
folded into its graph as initialisers, and an element-wise test of rank below four is given
leading dimensions of one (a Concat's axis moves with them). Every case is written as
NAME/model.onnx, NAME/input.bin and NAME/output_K.bin (raw little-endian float32), and
manifest.json lists the cases with their shapes, plus every test folder of the operators,
converted or not, so that the test can tell when a folder is missing from its table."""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, numpy_helper

OPERATORS = {"Conv", "Relu", "LeakyRelu", "Add", "Mul", "Concat", "Resize", "MaxPool", "Sigmoid",
             "HardSigmoid", "Clip"}
# Rank does not change what these compute, so a low-rank test runs as NCHW.
LIFTED = {"Relu", "LeakyRelu", "Add", "Mul", "Concat", "Sigmoid", "HardSigmoid", "Clip"}


def read_tensor(path):
    proto = TensorProto()
    with open(path, "rb") as f:
        proto.ParseFromString(f.read())
    return numpy_helper.to_array(proto)


def set_dims(value_info, dims):
    shape = value_info.type.tensor_type.shape
    del shape.dim[:]
    for d in dims:
        shape.dim.add().dim_value = int(d)


def write_atomically(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def convert(folder, out_dir):
    """Writes the case and gives its manifest entry, or the reason it cannot be run."""
    model = onnx.load(os.path.join(folder, "model.onnx"))
    graph = model.graph
    if len(graph.node) != 1:
        return None, "more than one node"
    node = graph.node[0]
    data_dir = os.path.join(folder, "test_data_set_0")
    inputs = [read_tensor(os.path.join(data_dir, f"input_{i}.pb")) for i in range(len(graph.input))]
    outputs = [read_tensor(os.path.join(data_dir, f"output_{i}.pb")) for i in range(len(graph.output))]
    if inputs[0].dtype != np.float32 or any(o.dtype != np.float32 for o in outputs):
        return None, "not float"

    lift = 4 - inputs[0].ndim if node.op_type in LIFTED and inputs[0].ndim < 4 else 0
    main_rank = inputs[0].ndim

    def lifted(array):
        return array.reshape((1,) * lift + array.shape)

    for value_info, array in zip(list(graph.input[1:]), inputs[1:]):
        # Operands of the main input's rank are lifted with it; broadcast vectors and
        # scalars stay as they are, which broadcasts the same way.
        if lift and array.ndim == main_rank and array.dtype == np.float32:
            array = lifted(array)
        graph.initializer.append(numpy_helper.from_array(array, value_info.name))
        graph.input.remove(value_info)
    if lift:
        set_dims(graph.input[0], lifted(inputs[0]).shape)
        for value_info, array in zip(graph.output, outputs):
            set_dims(value_info, lifted(array).shape)
        for attribute in node.attribute:
            if node.op_type == "Concat" and attribute.name == "axis" and attribute.i >= 0:
                attribute.i += lift
    onnx.checker.check_model(model)

    case_dir = os.path.join(out_dir, os.path.basename(folder))
    os.makedirs(case_dir, exist_ok=True)
    write_atomically(os.path.join(case_dir, "model.onnx"), model.SerializeToString())
    entry = {"operator": node.op_type, "model": os.path.relpath(os.path.join(case_dir, "model.onnx"), out_dir)}
    main = lifted(inputs[0]) if lift else inputs[0]
    write_atomically(os.path.join(case_dir, "input.bin"), main.astype("<f4").tobytes())
    entry["input"] = {"file": os.path.relpath(os.path.join(case_dir, "input.bin"), out_dir), "shape": list(main.shape)}
    entry["outputs"] = []
    for k, output in enumerate(outputs):
        output = lifted(output) if lift else output
        path = os.path.join(case_dir, f"output_{k}.bin")
        write_atomically(path, output.astype("<f4").tobytes())
        entry["outputs"].append({"file": os.path.relpath(path, out_dir), "shape": list(output.shape)})
    return entry, None


def main(node_root, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    cases, folders = {}, {}
    for name in sorted(os.listdir(node_root)):
        folder = os.path.join(node_root, name)
        model_path = os.path.join(folder, "model.onnx")
        if not os.path.isfile(model_path):
            continue
        # A folder tests an operator when that is its one node beside constants.
        ops = [n.op_type for n in onnx.load(model_path).graph.node if n.op_type != "Constant"]
        if len(ops) != 1 or ops[0] not in OPERATORS:
            continue
        entry, reason = convert(folder, out_dir)
        folders[name] = reason or "converted"
        if entry:
            cases[name] = entry
    manifest = json.dumps({"source": node_root, "folders": folders, "cases": cases}, indent=1, sort_keys=True)
    write_atomically(os.path.join(out_dir, "manifest.json"), manifest.encode())


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
