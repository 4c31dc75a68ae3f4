#include "ImageProcessor.h"

#include "Squarer.h"

#include "concurrency/MainThread.h"
#include "concurrency/TaskPools.h"
#include "diagnostics/Print.h"
#include "inference/ImageRequestHandler.h"
#include "inference/InferenceError.h"

#include <QThreadPool>

namespace tolvera {

const char *ImageProcessor::ImageProcessorError::what() const noexcept
{
    switch (value) {
    case cantOpenModel:
        return "cantOpenModel";
    case invalidResult:
        return "invalidResult";
    case invalidPixelbuffer:
        return "invalidPixelbuffer";
    case desquareFailed:
        return "desquareFailed";
    }
    return "ImageProcessorError";
}

ImageProcessor::ImageProcessor() : m_continuations(std::make_shared<Continuations>()) {}

size_t ImageProcessor::pendingCount() const
{
    std::lock_guard guard(m_continuations->lock);
    return m_continuations->entries.size();
}

QFuture<QImage> ImageProcessor::makeUpscale(const QImage &image, std::shared_ptr<VisionModel> model,
                                            CancellationToken cancel)
{
    print("ip: start maker");
    const std::shared_ptr<Continuations> continuations = m_continuations;
    auto request = std::make_shared<VisionRequest>(
        std::move(model),
        [continuations](VisionRequest &finished, std::exception_ptr error) {
            continuations->handleVisionCompletion(finished, error);
        });
    request->setImageCropAndScaleOption(ImageCropAndScaleOption::scaleFit);
    request->setCancellationToken(std::move(cancel));

    CheckedContinuation<QImage> continuation("makeUpscale(for:model:)");
    QFuture<QImage> result = continuation.future();
    const QSizeF originalSize(image.width(), image.height());
    continuations->insert(request.get(), PendingContinuation{continuation, originalSize});
    visionRequestPool().start([continuations, request, image] { performVisionRequest(continuations, request, image); });
    return result;
}

void ImageProcessor::performVisionRequest(const std::shared_ptr<Continuations> &continuations,
                                          const std::shared_ptr<VisionRequest> &request, const QImage &image)
{
    try {
        ImageRequestHandler handler(image, {});
        handler.perform({request});
    } catch (...) {
        // Whoever takes the entry out resumes the call; if the completion handler already
        // did, this error is dropped.
        if (auto entry = continuations->takePendingContinuation(request.get()))
            entry->continuation.resume(std::current_exception());
    }
}

void ImageProcessor::Continuations::insert(const VisionRequest *request, PendingContinuation entry)
{
    std::lock_guard guard(lock);
    entries.insert_or_assign(request, std::move(entry));
}

std::optional<ImageProcessor::PendingContinuation>
ImageProcessor::Continuations::takePendingContinuation(const VisionRequest *request)
{
    std::lock_guard guard(lock);
    auto it = entries.find(request);
    if (it == entries.end())
        return std::nullopt;
    PendingContinuation entry = std::move(it->second);
    entries.erase(it);
    return entry;
}

namespace {
bool isCancellation(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const InferenceCancelled &) {
        return true;
    } catch (...) {
        return false;
    }
}
} // namespace

void ImageProcessor::Continuations::handleVisionCompletion(VisionRequest &request, std::exception_ptr error)
{
    print("vision request on ", isMainThread());
    auto entry = takePendingContinuation(&request);
    if (!entry)
        return;
    // The engine's errors are otherwise not read (a failed request simply has no result),
    // but a cancelled one is passed on as it is: its caller stops without calling it a failure.
    if (error && isCancellation(error))
        return entry->continuation.resume(error);
    const auto fail = [&](ImageProcessorError::Case c) {
        entry->continuation.resume(std::make_exception_ptr(ImageProcessorError(c)));
    };

    const auto &results = request.results();
    const auto *observation =
        results.empty() ? nullptr : dynamic_cast<const PixelBufferObservation *>(results.front().get());
    if (!observation)
        return fail(ImageProcessorError::invalidResult);

    const QImage bitmap = renderPixelBuffer(observation->pixelBuffer);
    if (bitmap.isNull())
        return fail(ImageProcessorError::invalidPixelbuffer);

    QImage cut;
    try {
        cut = Squarer::desquare(bitmap, entry->originalSize);
    } catch (const Squarer::SquarerError &) {
        return fail(ImageProcessorError::desquareFailed);
    }
    entry->continuation.resume(std::move(cut));
}

} // namespace tolvera
