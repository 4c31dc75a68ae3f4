/*
 * Supplies the image input of this model under the feature name "x_1" and holds the loaded model
 * behind a pointer fixed at construction.
 */
#pragma once

#include "CompiledModel.h"

namespace tolvera {

class ISNetGeneralInput : public ImageInputFeatureProvider
{
public:
    explicit ISNetGeneralInput(PixelBuffer x_1) : ImageInputFeatureProvider("x_1", std::move(x_1)) {}
    PixelBuffer &x_1() { return buffer(); }
};

class ISNetGeneralOutput : public ForwardingFeatureProvider
{
public:
    using ForwardingFeatureProvider::ForwardingFeatureProvider;
};

// The compiled model resource "ISNetGeneral", loaded.
class ISNetGeneral
{
public:
    static QUrl urlOfModelInThisBundle();

    explicit ISNetGeneral(const ModelConfiguration &configuration);

    // A copy of this pointer keeps the model alive after the ISNetGeneral object is gone.
    const std::shared_ptr<InferenceModel> model;
};

} // namespace tolvera
