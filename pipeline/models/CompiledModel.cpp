/*
 * Locates a model resource, loads it and checks its declared interface before a wrapper may use
 * it. The check reads only the model's description and runs no inference, so an unsuitable file is
 * refused at load time with a message naming the mismatch.
 */
#include "CompiledModel.h"

#include "resources/ResourceLocator.h"

#include <QDir>

#include <algorithm>

namespace tolvera {

QUrl compiledModelUrl(const QString &resourceName)
{
    return urlForResource(resourceName, QStringLiteral("onnx"));
}

namespace {

// Negative sizes stand for dynamic axes: {-1, 3, 512, 512} reads "?x3x512x512".
std::string describeDims(const std::vector<int64_t> &dims)
{
    std::string text;
    for (size_t i = 0; i < dims.size(); ++i)
        text += (i ? "x" : "") + (dims[i] < 0 ? std::string("?") : std::to_string(dims[i]));
    return text.empty() ? "a scalar" : text;
}

} // namespace

void checkModelInterface(const InferenceModel &model, const ModelInterface &needed)
{
    const OnnxModelInfo &info = model.description();
    // The kind is placed straight after "is not", so it must carry its own article.
    const std::string refusal = "The model \"" + model.path().toStdString() + "\" is not " + needed.kind + ": ";
    if (info.inputs.size() != 1)
        throw InferenceError(refusal + "it has " + std::to_string(info.inputs.size()) + " inputs, where one image is needed.");
    const OnnxTensorInfo &input = info.inputs.front();
    if (input.name != needed.inputName)
        throw InferenceError(refusal + "its input is named \"" + input.name + "\", where \"" + needed.inputName +
                             "\" is needed.");
    const auto &in = input.dims;
    // The batch axis may be 1 or dynamic. The sides must be known, because the expected output
    // size is computed from them.
    if (in.size() != 4 || (in[0] != 1 && in[0] >= 0) || in[1] != 3 || in[2] <= 0 || in[3] <= 0)
        throw InferenceError(refusal + "its input \"" + input.name + "\" (" + describeDims(in) +
                             ") is not an image of fixed size with three channels.");
    if (info.outputs.empty())
        throw InferenceError(refusal + "it declares no output.");
    const OnnxTensorInfo &output = info.outputs.front();
    // With 3 channels and a scale of 4, a 1x3x128x128 input calls for a 1x3x512x512 output.
    const std::vector<int64_t> expected{1, needed.outputChannels, in[2] * needed.outputScale, in[3] * needed.outputScale};
    const auto &out = output.dims;
    // The rank is tested first, which keeps the iterators in range. The batch axis may be dynamic,
    // but a dynamic channel count or side does not match. Further outputs are not examined.
    const bool matches = out.size() == 4 && (out[0] == 1 || out[0] < 0) && std::equal(out.begin() + 1, out.end(), expected.begin() + 1);
    if (!matches)
        throw InferenceError(refusal + "its output \"" + output.name + "\" is " + describeDims(out) + ", where " +
                             describeDims(expected) + " is needed.");
}

std::shared_ptr<InferenceModel> loadCompiledModel(const QString &resourceName, const ModelConfiguration &configuration,
                                                  const ModelInterface &needed)
{
    const QUrl url = compiledModelUrl(resourceName);
    // Tested before loading so that the error can name the resource and its directory.
    if (url.isEmpty())
        throw InferenceError("The model resource \"" + resourceName.toStdString() + ".onnx\" is not in " +
                             QDir::toNativeSeparators(resourceDirectory()).toStdString() + ".");
    auto model = InferenceModel::load(url, configuration);
    checkModelInterface(*model, needed);
    return model;
}

} // namespace tolvera
