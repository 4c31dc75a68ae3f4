#pragma once

#include "InferenceModel.h"

#include <memory>
#include <string>

namespace tolvera {

// A loaded model seen as an image model: it has exactly one input, an image of fixed size
// with one or three channels, into which requests scale their bitmaps.
class VisionModel
{
public:
    // Throws InferenceError when the model's input is not one image.
    static std::shared_ptr<VisionModel> make(std::shared_ptr<InferenceModel> model);

    const std::shared_ptr<InferenceModel> &model() const { return m_model; }
    const std::string &inputName() const { return m_inputName; }
    int inputWidth() const { return m_width; }
    int inputHeight() const { return m_height; }
    int inputChannels() const { return m_channels; }

private:
    VisionModel() = default;

    std::shared_ptr<InferenceModel> m_model;
    std::string m_inputName;
    int m_width = 0;
    int m_height = 0;
    int m_channels = 0;
};

} // namespace tolvera
