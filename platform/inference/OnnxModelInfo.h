#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvera {

// The interface of an ONNX graph, read straight from its protobuf encoding: the engine
// that runs the graph does not tell which shapes its inputs declare.
struct OnnxTensorInfo {
    std::string name;
    int elementType = 0;             // ONNX TensorProto.DataType; 1 is float
    std::vector<int64_t> dims;       // -1 where the dimension is symbolic or unknown
};

struct OnnxModelInfo {
    std::vector<OnnxTensorInfo> inputs;   // graph inputs that are not initialisers
    std::vector<OnnxTensorInfo> outputs;
};

// Parses the bytes of an ONNX model file. Gives nothing when the bytes are not a model.
std::optional<OnnxModelInfo> parseOnnxModelInfo(const uint8_t *data, size_t size);

} // namespace tolvera
