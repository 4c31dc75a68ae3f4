/*
 * Supplies the input image under the feature name "input" and holds the loaded model, whose
 * pointer is set once by the constructor.
 */
#pragma once

#include "CompiledModel.h"

namespace tolvera {

class realesrganAnime512Input : public ImageInputFeatureProvider
{
public:
    // The constructor in realesrganAnime512.cpp describes the model input with this same name,
    // "input".
    explicit realesrganAnime512Input(PixelBuffer input) : ImageInputFeatureProvider("input", std::move(input)) {}
    PixelBuffer &input() { return buffer(); }
};

class realesrganAnime512Output : public ForwardingFeatureProvider
{
public:
    using ForwardingFeatureProvider::ForwardingFeatureProvider;
};

// The compiled model resource "realesrganAnime512", loaded.
class realesrganAnime512
{
public:
    static QUrl urlOfModelInThisBundle();

    explicit realesrganAnime512(const ModelConfiguration &configuration);

    const std::shared_ptr<InferenceModel> model;
};

} // namespace tolvera
