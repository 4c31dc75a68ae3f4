#pragma once

#include "concurrency/CheckedContinuation.h"
#include "inference/VisionModel.h"
#include "inference/VisionRequest.h"

#include <QFuture>
#include <QImage>
#include <QSizeF>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace tolvera {

// Runs one loaded model on one bitmap and hands back its image output, cut back to the
// bitmap's aspect ratio. A colour output of a bitmap with transparency carries the
// bitmap's alpha, enlarged with the same fit and cut; a mask output never has alpha.
// Several calls may be in progress on one runner at once.
class ImageProcessor
{
public:
    class ImageProcessorError : public std::exception
    {
    public:
        enum Case { cantOpenModel, invalidResult, invalidPixelbuffer, desquareFailed };
        explicit ImageProcessorError(Case c) : value(c) {}
        const char *what() const noexcept override;
        bool operator==(Case c) const { return value == c; }
        Case value;
    };

    struct PendingContinuation {
        CheckedContinuation<QImage> continuation;
        QSizeF originalSize;
        // The input, whose transparency an image result takes over.
        QImage image;
    };

    ImageProcessor();

    // Finishes with the output bitmap, or with ImageProcessorError or the engine's own
    // error (InferenceError; InferenceCancelled once the token is set) when the request
    // could not be performed.
    QFuture<QImage> makeUpscale(const QImage &image, std::shared_ptr<VisionModel> model,
                                CancellationToken cancel = {});

    // Calls still waiting for their request.
    size_t pendingCount() const;

private:
    // Lives as long as the longest request, so a completion never outlives its runner's map.
    struct Continuations {
        std::mutex lock;
        std::map<const VisionRequest *, PendingContinuation> entries;

        void insert(const VisionRequest *request, PendingContinuation entry);
        std::optional<PendingContinuation> takePendingContinuation(const VisionRequest *request);
        void handleVisionCompletion(VisionRequest &request, std::exception_ptr error);
    };

    static void performVisionRequest(const std::shared_ptr<Continuations> &continuations,
                                     const std::shared_ptr<VisionRequest> &request, const QImage &image);

    std::shared_ptr<Continuations> m_continuations;
};

} // namespace tolvera
