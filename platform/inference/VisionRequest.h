#pragma once

#include "Observation.h"
#include "VisionModel.h"
#include "concurrency/CancellationToken.h"

#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace tolvera {

// How a bitmap is brought to the model's input size.
enum class ImageCropAndScaleOption {
    centerCrop = 0,   // scale to cover, keep the centre
    scaleFit = 1,     // scale uniformly to fit, centred, the rest repeating the edge pixels
    scaleFill = 2,    // stretch each axis on its own
};

// One run of an image model. Its completion handler is called on the thread that performs
// it, after the results are set, and before perform returns.
class VisionRequest
{
public:
    using CompletionHandler = std::function<void(VisionRequest &request, std::exception_ptr error)>;

    VisionRequest(std::shared_ptr<VisionModel> model, CompletionHandler completionHandler);

    const std::shared_ptr<VisionModel> &model() const { return m_model; }
    ImageCropAndScaleOption imageCropAndScaleOption() const { return m_option; }
    void setImageCropAndScaleOption(ImageCropAndScaleOption option) { m_option = option; }

    // Set to stop the run early; the completion handler then gets InferenceCancelled.
    const CancellationToken &cancellationToken() const { return m_cancel; }
    void setCancellationToken(CancellationToken token) { m_cancel = std::move(token); }

    const std::vector<std::shared_ptr<Observation>> &results() const { return m_results; }

private:
    friend class ImageRequestHandler;

    std::shared_ptr<VisionModel> m_model;
    CompletionHandler m_completionHandler;
    ImageCropAndScaleOption m_option = ImageCropAndScaleOption::centerCrop;
    CancellationToken m_cancel;
    std::vector<std::shared_ptr<Observation>> m_results;
};

} // namespace tolvera
