#pragma once

#include "inference/InferenceEngine.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tolvera {

// OpenCV DNN: reads any ONNX graph this application ships, but cannot be interrupted
// inside its forward pass. Throws InferenceError when OpenCV cannot build the network.
std::unique_ptr<InferenceEngine> makeOpenCvEngine(std::vector<uint8_t> bytes, std::vector<std::string> outputNames,
                                                  const std::string &path, int threadCount);

} // namespace tolvera
