/*
 * Runs a model request on a pool thread and resolves a future with the cropped result. makeUpscale
 * files a continuation under the request's address, then queues performVisionRequest; the
 * completion handler or the catch block there takes the entry out and resumes it. The
 * mutex-guarded map is the only state the calls share, and removal from it decides who may resume.
 * A finished output is rendered, cut to the input's proportions and, for a colour output of a
 * transparent input, given the input's alpha by fittedAlpha and withAlpha.
 */
#include "ImageProcessor.h"

#include "Squarer.h"

#include "concurrency/MainThread.h"
#include "concurrency/TaskPools.h"
#include "diagnostics/Print.h"
#include "inference/ImageRequestHandler.h"
#include "inference/InferenceError.h"

#include <QThreadPool>

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace tolvera {
namespace {

// The bitmap's alpha brought to a model output of `outputSize` the way the scale-fit brought
// its colour to the model's input of `inputSize`, and enlarged as the model enlarged it.
QImage fittedAlpha(const QImage &image, QSize inputSize, QSize outputSize)
{
    const QRect fit = scaleFitRect(image.size(), inputSize);
    const QImage alpha = image.convertToFormat(QImage::Format_Alpha8);
    if (fit.isEmpty() || alpha.isNull() || outputSize.isEmpty())
        return {};
    // The model's output is a whole multiple of its input, so the fit's edges scale exactly.
    const auto scaled = [](int v, int to, int from) { return int(int64_t(v) * to / from); };
    // Both edges are scaled, not an origin and a length, so each lands where the model's
    // enlargement puts it. With an input side of 512 and an output side of 2048, a fit of y 128
    // and height 256 gives y0 = 512 and y1 = 1536. The minimum of one pixel below keeps cv::resize
    // from getting an empty size.
    const int x0 = scaled(fit.x(), outputSize.width(), inputSize.width());
    const int y0 = scaled(fit.y(), outputSize.height(), inputSize.height());
    const int x1 = std::max(scaled(fit.x() + fit.width(), outputSize.width(), inputSize.width()), x0 + 1);
    const int y1 = std::max(scaled(fit.y() + fit.height(), outputSize.height(), inputSize.height()), y0 + 1);
    if (x1 > outputSize.width() || y1 > outputSize.height())
        return {};

    // Wraps the QImage's memory without copying, so alpha must outlive source. The stride is
    // passed because QImage pads its rows.
    const cv::Mat source(alpha.height(), alpha.width(), CV_8UC1, const_cast<uchar *>(alpha.constBits()),
                         size_t(alpha.bytesPerLine()));
    // Area averaging is used only if neither axis grows; one growing axis is enough to choose
    // cubic.
    const bool shrinking = x1 - x0 <= source.cols && y1 - y0 <= source.rows;
    cv::Mat enlarged;
    cv::resize(source, enlarged, cv::Size(x1 - x0, y1 - y0), 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_CUBIC);

    QImage plane(outputSize, QImage::Format_Grayscale8);
    if (plane.isNull())
        return {};
    // The borders and the enlarged part add up to exactly the plane's size, so OpenCV writes into
    // the plane's own memory. With a different size or type it would allocate a new buffer and
    // leave the plane unfilled. Replicated edges keep a cut that rounds slightly past the fit from
    // picking up foreign alpha values.
    cv::Mat target(plane.height(), plane.width(), CV_8UC1, plane.bits(), size_t(plane.bytesPerLine()));
    cv::copyMakeBorder(enlarged, target, y0, std::max(outputSize.height() - y1, 0), x0,
                       std::max(outputSize.width() - x1, 0), cv::BORDER_REPLICATE);
    return plane;
}

// The colour of `colour` with the values of `alpha` as its alpha channel, not premultiplied.
QImage withAlpha(const QImage &colour, const QImage &alpha)
{
    // The loop reads one alpha byte per pixel at the colour's coordinates, so both size and format
    // must match.
    if (colour.size() != alpha.size() || alpha.format() != QImage::Format_Grayscale8)
        return {};
    // ARGB32 keeps colour independent of alpha, so the top byte can be replaced without rescaling
    // the other three.
    QImage out = colour.convertToFormat(QImage::Format_ARGB32);
    if (out.isNull())
        return {};
    for (int y = 0; y < out.height(); ++y) {
        auto *px = reinterpret_cast<QRgb *>(out.scanLine(y));
        const uchar *a = alpha.constScanLine(y);
        for (int x = 0; x < out.width(); ++x)
            px[x] = (px[x] & 0x00ffffffu) | (QRgb(a[x]) << 24);
    }
    return out;
}

} // namespace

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

// An entry leaves the map just before its continuation is resumed, so a call stops counting
// slightly before its future finishes.
size_t ImageProcessor::pendingCount() const
{
    std::lock_guard guard(m_continuations->lock);
    return m_continuations->entries.size();
}

QFuture<QImage> ImageProcessor::makeUpscale(const QImage &image, std::shared_ptr<VisionModel> model,
                                            CancellationToken cancel)
{
    print("ip: start maker");
    // The handler and the task hold the map themselves, so a running request can still finish
    // after the ImageProcessor is destroyed.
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
    // Must come before the task is queued: a request that finished first would find no entry, and
    // its future would never be resolved. The task's hold on the request keeps this address from
    // being reused meanwhile.
    continuations->insert(request.get(), PendingContinuation{continuation, originalSize, image});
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
    // Lookup and removal share one lock, so of two competing takers one gets the entry and the
    // other nullopt. The continuation is resumed by the caller, after the lock is released.
    std::lock_guard guard(lock);
    auto it = entries.find(request);
    if (it == entries.end())
        return std::nullopt;
    PendingContinuation entry = std::move(it->second);
    entries.erase(it);
    return entry;
}

namespace {
// An exception_ptr reveals its type only when rethrown. The error must not be null, which the
// caller checks first.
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

    // An empty result list and a first result of another type both end as invalidResult.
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
        // A Grayscale8 output counts as a mask and skips this step. The alpha plane is built at
        // the bitmap's size and cut with the same original size, so both cuts cover the same
        // rectangle, as withAlpha requires.
        if (bitmap.format() != QImage::Format_Grayscale8 && hasTransparency(entry->image)) {
            const QSize modelInput(request.model()->inputWidth(), request.model()->inputHeight());
            cut = withAlpha(cut, Squarer::desquare(fittedAlpha(entry->image, modelInput, bitmap.size()), entry->originalSize));
        }
    } catch (const Squarer::SquarerError &) {
        return fail(ImageProcessorError::desquareFailed);
    }
    // Also catches a null image returned by withAlpha.
    if (cut.isNull())
        return fail(ImageProcessorError::invalidPixelbuffer);
    entry->continuation.resume(std::move(cut));
}

} // namespace tolvera
