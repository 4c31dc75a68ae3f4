#pragma once

#include "inference/InferenceEngine.h"
#include "inference/InferenceModel.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tolvera::onednn {

// The oneDNN library's version ("2.6.3").
std::string libraryVersion();

// The instruction set oneDNN's kernels use on this CPU ("avx2", "avx512_core_bf16", …).
const char *effectiveIsaName();

// Whether this CPU computes bf16 natively (avx512_bf16 or AMX), as oneDNN reports it.
bool hasNativeBf16();

// Imports the graph and builds every kernel, weight reorder and the activation arena.
// Throws GraphRefused (naming the operator) when the engine cannot run the graph, and
// InferenceError when the bytes are not a usable model. A bf16 request that this CPU can
// only serve with reference kernels is built in fp32; precisionNote then says why. The
// configuration's thread count is the one to use (InferenceModel::load resolves a zero).
std::unique_ptr<InferenceEngine> makeOneDnnEngine(const uint8_t *data, size_t size,
                                                  const ModelConfiguration &configuration,
                                                  std::string *precisionNote);

} // namespace tolvera::onednn
