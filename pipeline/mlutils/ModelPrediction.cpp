/*
 * Runs a model with a single input on named feature values and returns its outputs by name. The
 * input feature is fetched under the name the model declares, turned into a float blob and checked
 * against the declared shape before the engine sees it. Each output is stored as an array, and
 * also as an image when its shape allows. Problems with the input are thrown as InferenceError.
 */
#include "ModelPrediction.h"

#include "inference/InferenceError.h"

#include <opencv2/dnn.hpp>

namespace tolvera {
namespace {

std::string describeShape(const cv::Mat &m)
{
    std::string out;
    for (int i = 0; i < m.dims; ++i)
        out += (i ? "x" : "") + std::to_string(m.size[i]);
    return out;
}

cv::Mat inputBlob(const OnnxTensorInfo &input, const FeatureValue &value)
{
    cv::Mat blob;
    // An array takes precedence over a pixel buffer when both are set. The image path keeps size,
    // channel order and sample values, and only rearranges interleaved pixels into a 1 × C × H × W
    // blob.
    if (!value.multiArray.empty())
        value.multiArray.convertTo(blob, CV_32F);
    else if (!value.pixelBuffer.isEmpty())
        blob = cv::dnn::blobFromImage(value.pixelBuffer.samples, 1.0, cv::Size(), cv::Scalar(), false, false, CV_32F);
    else
        throw InferenceError("The input feature \"" + input.name + "\" holds no value.");

    // Comparing the number of dimensions first keeps the index into input.dims in range. A
    // negative declared dimension accepts any size, so -1, 3, 224, 224 takes a blob of
    // 1x3x224x224.
    bool matches = blob.dims == int(input.dims.size());
    for (int i = 0; matches && i < blob.dims; ++i)
        matches = input.dims[size_t(i)] < 0 || input.dims[size_t(i)] == blob.size[i];
    if (!matches)
        throw InferenceError("The input feature \"" + input.name + "\" has the shape " + describeShape(blob) +
                             ", which the model does not take.");
    return blob;
}

} // namespace

std::set<std::string> DictionaryFeatureProvider::featureNames() const
{
    std::set<std::string> names;
    for (const auto &[name, value] : m_values)
        names.insert(name);
    return names;
}

std::optional<FeatureValue> DictionaryFeatureProvider::featureValue(const std::string &name) const
{
    const auto found = m_values.find(name);
    if (found == m_values.end())
        return std::nullopt;
    return found->second;
}

std::shared_ptr<FeatureProvider> prediction(const InferenceModel &model, const FeatureProvider &input)
{
    const auto &inputs = model.description().inputs;
    // The engine takes one input blob per run.
    if (inputs.size() != 1)
        throw InferenceError("The model \"" + model.path().toStdString() + "\" has " + std::to_string(inputs.size()) +
                             " inputs; predictions take models with exactly one.");
    const OnnxTensorInfo &declared = inputs.front();
    const auto value = input.featureValue(declared.name);
    if (!value)
        throw InferenceError("The input feature \"" + declared.name + "\" is missing.");

    const auto outputs = model.predict(inputBlob(declared, *value));
    const auto &names = model.description().outputs;
    auto result = std::make_shared<DictionaryFeatureProvider>();
    for (size_t i = 0; i < outputs.size(); ++i) {
        const cv::Mat &out = outputs[i];
        FeatureValue feature;
        feature.multiArray = out;
        const bool imageShaped =
            out.dims == 4 && out.size[0] == 1 && (out.size[1] == 1 || out.size[1] == 3) && out.depth() == CV_32F;
        if (imageShaped) {
            // The planes are headers over the output's own memory, one per channel. The const_cast
            // is only for the constructor's sake: merge reads them and writes the interleaved copy
            // into the pixel buffer.
            std::vector<cv::Mat> planes;
            for (int c = 0; c < out.size[1]; ++c)
                planes.emplace_back(out.size[2], out.size[3], CV_32F, const_cast<float *>(out.ptr<float>(0, c)));
            cv::merge(planes, feature.pixelBuffer.samples);
        }
        // An output beyond the declared names is called after its position, such as output1 for
        // the second.
        result->setFeatureValue(i < names.size() ? names[i].name : "output" + std::to_string(i), std::move(feature));
    }
    return result;
}

} // namespace tolvera
