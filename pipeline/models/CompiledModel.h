#pragma once

#include "inference/FeatureProvider.h"
#include "inference/InferenceModel.h"

#include <QString>
#include <QUrl>

#include <memory>

namespace tolvera {

// The resource URL of a compiled model shipped with the application, or an empty URL.
QUrl compiledModelUrl(const QString &resourceName);

// What a model kind needs of its file: one RGB image input of fixed size under this name,
// and a first output of `outputChannels` at `outputScale` times the input's sides.
struct ModelInterface {
    std::string inputName;
    int outputChannels = 3;
    int outputScale = 1;
    std::string kind;   // "a 4x upscaler", as a refusal names it
};

// Throws InferenceError naming the file and the part of its interface that differs.
void checkModelInterface(const InferenceModel &model, const ModelInterface &needed);

// Loads the compiled model named like a wrapper class; throws InferenceError when it is
// missing or unreadable, or its interface is not the one needed.
std::shared_ptr<InferenceModel> loadCompiledModel(const QString &resourceName, const ModelConfiguration &configuration,
                                                  const ModelInterface &needed);

// An input provider with one image feature; `inputName` is the model's declared input.
class ImageInputFeatureProvider : public FeatureProvider
{
public:
    ImageInputFeatureProvider(std::string inputName, PixelBuffer buffer)
        : m_inputName(std::move(inputName)), m_buffer(std::move(buffer))
    {
    }

    std::set<std::string> featureNames() const override { return {m_inputName}; }
    std::optional<FeatureValue> featureValue(const std::string &name) const override
    {
        if (name != m_inputName)
            return std::nullopt;
        return FeatureValue::withPixelBuffer(m_buffer);
    }

protected:
    PixelBuffer &buffer() { return m_buffer; }

private:
    std::string m_inputName;
    PixelBuffer m_buffer;
};

} // namespace tolvera
