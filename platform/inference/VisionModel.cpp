/*
 * Checks a loaded model's parsed interface and, if its one input is a fixed-size image, records
 * that input's name and size for requests.
 */
#include "VisionModel.h"

#include <sstream>

namespace tolvera {
namespace {
// Shape text for error messages: {-1, 3, 224, 224} becomes "?x3x224x224".
std::string describeDims(const std::vector<int64_t> &dims)
{
    std::ostringstream out;
    for (size_t i = 0; i < dims.size(); ++i)
        out << (i ? "x" : "") << (dims[i] < 0 ? std::string("?") : std::to_string(dims[i]));
    return out.str();
}
} // namespace

std::shared_ptr<VisionModel> VisionModel::make(std::shared_ptr<InferenceModel> model)
{
    if (!model)
        throw InferenceError("No model was given to wrap.");
    const auto &inputs = model->description().inputs;
    const std::string file = model->path().toStdString();
    if (inputs.size() != 1)
        throw InferenceError("The model \"" + file + "\" has " + std::to_string(inputs.size()) +
                             " inputs; an image model has exactly one.");
    const OnnxTensorInfo &input = inputs.front();
    const auto &d = input.dims;
    // The rank test comes first because it guards the indexing. The batch size may be unknown, but
    // channels, height and width may not. Element type 0 means the file gave none and is let
    // through.
    const bool isImage = d.size() == 4 && (d[0] == 1 || d[0] < 0) && (d[1] == 1 || d[1] == 3) && d[2] > 0 &&
                         d[3] > 0 && (input.elementType == 1 || input.elementType == 0);
    if (!isImage)
        throw InferenceError("The input \"" + input.name + "\" of the model \"" + file + "\" (" + describeDims(d) +
                             ") is not an image of fixed size with one or three channels.");

    std::shared_ptr<VisionModel> vision(new VisionModel);
    // input and d point into the model, which stays alive through m_model.
    vision->m_model = std::move(model);
    vision->m_inputName = input.name;
    vision->m_channels = int(d[1]);
    vision->m_height = int(d[2]);
    vision->m_width = int(d[3]);
    return vision;
}

} // namespace tolvera
