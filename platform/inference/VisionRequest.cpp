/*
 * Stores the model and handler; nothing runs until the request is performed.
 */
#include "VisionRequest.h"

namespace tolvera {

VisionRequest::VisionRequest(std::shared_ptr<VisionModel> model, CompletionHandler completionHandler)
    : m_model(std::move(model)), m_completionHandler(std::move(completionHandler))
{
}

} // namespace tolvera
