#pragma once

#include <stdexcept>
#include <string>

namespace tolvera {

// A failure of the inference layer: a model that cannot be loaded or wrapped, or a request
// that cannot be performed. what() is the readable description that callers print.
class InferenceError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A run that stopped because its cancellation token was set. The model stays ready for
// the next run.
class InferenceCancelled : public InferenceError
{
public:
    InferenceCancelled() : InferenceError("The run was cancelled.") {}
};

} // namespace tolvera
