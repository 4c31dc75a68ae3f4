/*
 * Supplies the input image under the feature name "input" and holds the loaded model, whose
 * pointer is set once by the constructor.
 */
#pragma once

#include "CompiledModel.h"

namespace tolvera {

class realesrgan512Input : public ImageInputFeatureProvider
{
public:
    // The constructor in realesrgan512.cpp passes the same name, "input", to loadCompiledModel.
    explicit realesrgan512Input(PixelBuffer input) : ImageInputFeatureProvider("input", std::move(input)) {}
    PixelBuffer &input() { return buffer(); }
};

class realesrgan512Output : public ForwardingFeatureProvider
{
public:
    using ForwardingFeatureProvider::ForwardingFeatureProvider;
};

// The compiled model resource "realesrgan512", loaded.
class realesrgan512
{
public:
    static QUrl urlOfModelInThisBundle();

    explicit realesrgan512(const ModelConfiguration &configuration);

    const std::shared_ptr<InferenceModel> model;
};

} // namespace tolvera
