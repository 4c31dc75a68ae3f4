#pragma once

#include "inference/FeatureProvider.h"
#include "inference/InferenceModel.h"

#include <map>
#include <memory>
#include <string>

namespace tolvera {

// Features held by name.
class DictionaryFeatureProvider : public FeatureProvider
{
public:
    DictionaryFeatureProvider() = default;
    explicit DictionaryFeatureProvider(std::map<std::string, FeatureValue> values) : m_values(std::move(values)) {}

    std::set<std::string> featureNames() const override;
    std::optional<FeatureValue> featureValue(const std::string &name) const override;
    void setFeatureValue(const std::string &name, FeatureValue value) { m_values[name] = std::move(value); }

private:
    std::map<std::string, FeatureValue> m_values;
};

// Runs the model once on the features the provider gives for its input, on the calling
// thread, and answers with its outputs by name: each as a tensor, and image-shaped ones
// (1×C×H×W, one or three channels) also as a pixel buffer. An input value is its tensor
// when it has one, otherwise its pixel buffer. Throws InferenceError when the input is
// missing, does not match the declared shape, or the model fails to run.
std::shared_ptr<FeatureProvider> prediction(const InferenceModel &model, const FeatureProvider &input);

} // namespace tolvera
