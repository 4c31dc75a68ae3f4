#pragma once

#include "concurrency/CancellationToken.h"

#include <opencv2/core.hpp>

#include <vector>

namespace tolvera {

// What runs a loaded graph. One run at a time: InferenceModel serialises the calls.
class InferenceEngine
{
public:
    virtual ~InferenceEngine() = default;

    virtual const char *name() const = 0;
    virtual const char *precision() const = 0;
    virtual int threads() const = 0;

    // One NCHW float blob in, the graph's outputs in declaration order out. Throws
    // InferenceCancelled when the token is set, InferenceError when the run fails.
    virtual std::vector<cv::Mat> run(const cv::Mat &inputBlob, const CancellationToken &cancel) = 0;
};

} // namespace tolvera
