#pragma once

#include "PixelBuffer.h"

#include <opencv2/core.hpp>

#include <string>

namespace tolvera {

// One result of a performed vision request.
class Observation
{
public:
    virtual ~Observation() = default;
    std::string featureName;   // the model output it came from
};

// An output shaped like an image (1×C×H×W with one or three channels).
class PixelBufferObservation : public Observation
{
public:
    PixelBuffer pixelBuffer;
};

// Any other output, as the raw tensor the model produced.
class FeatureValueObservation : public Observation
{
public:
    cv::Mat value;
};

} // namespace tolvera
