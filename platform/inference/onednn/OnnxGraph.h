#pragma once

#include "inference/InferenceError.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tolvera::onednn {

// The engine cannot run this graph; what() names the operator (or the attribute) it refused.
class GraphRefused : public InferenceError
{
public:
    using InferenceError::InferenceError;
};

// A tensor known at load: an initialiser, a Constant, or a folded shape computation.
struct ConstTensor {
    std::vector<int64_t> dims;
    bool integer = false;
    std::vector<float> floats;
    std::vector<int64_t> ints;

    size_t count() const { return integer ? ints.size() : floats.size(); }
    double at(size_t i) const { return integer ? double(ints[i]) : double(floats[i]); }
};

struct Attribute {
    int64_t i = 0;
    float f = 0;
    std::string s;
    std::vector<int64_t> ints;
    std::vector<float> floats;
};

// One operator that works on activations, after the shape computations have been folded.
struct GraphNode {
    std::string op;
    std::vector<std::string> inputs;   // "" for an absent optional input
    std::string output;
    std::map<std::string, Attribute> attributes;

    bool has(const std::string &name) const { return attributes.count(name) != 0; }
    int64_t intAttribute(const std::string &name, int64_t fallback) const;
    float floatAttribute(const std::string &name, float fallback) const;
    std::string stringAttribute(const std::string &name, const std::string &fallback) const;
    std::vector<int64_t> intsAttribute(const std::string &name, std::vector<int64_t> fallback) const;
};

// An ONNX graph with one input and static shapes: every activation's NCHW dimensions are
// known, and only the nodes that the outputs need remain, in execution order.
struct Graph {
    std::string inputName;
    std::vector<int64_t> inputDims;
    std::vector<std::string> outputNames;
    std::vector<GraphNode> nodes;
    std::map<std::string, ConstTensor> constants;
    std::map<std::string, std::vector<int64_t>> shapes;

    const ConstTensor *constant(const std::string &name) const;
};

// Reads and checks the model. Throws GraphRefused for an operator, attribute or shape that
// the engine does not run, InferenceError for bytes that are not a usable model.
Graph importOnnxGraph(const uint8_t *data, size_t size);

} // namespace tolvera::onednn
