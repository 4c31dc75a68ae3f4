/*
 * Holds the state of one image's enlargement and drives the run that produces it. process() clears
 * the old run, publishes the input, takes a new run ID and cancellation token, then queues the
 * size animation and starts runUpscale() on a pool thread. The worker changes no state itself: it
 * posts first the enlarged image and later the version without background to the store's thread,
 * where each is dropped unless its run ID is still current. The animation and the progress ticker
 * check the same ID.
 */
#include "UpscaleStore.h"

#include "ProgressTicker.h"
#include "ScaleAnimation.h"

#include "concurrency/TaskPools.h"
#include "diagnostics/Print.h"
#include "files/FileNames.h"
#include "image/ImageCrop.h"
#include "image/ImageLoader.h"
#include "inference/InferenceError.h"
#include "processing/MaskComposite.h"
#include "processing/Squarer.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QThreadPool>
#include <QVariantAnimation>

#include <chrono>

namespace tolvera {

namespace {
// An empty optional becomes an invalid QVariant, so a reader can tell "no value" from a zero.
template <typename T> QVariant optionalValue(const std::optional<T> &value)
{
    return value ? QVariant::fromValue(*value) : QVariant();
}

// Thrown by the lookup in runUpscale() and caught there like any other failure, so it ends the run
// instead of leaving the pool thread.
class MissingModelError : public std::runtime_error
{
public:
    explicit MissingModelError(AvailableModel kind)
        : std::runtime_error(std::string("the model ") + caseName(kind) + " is not loaded")
    {
    }
};
} // namespace

UpscaleStore::UpscaleStore(QObject *parent) : QObject(parent)
{
    m_modelStore = ModelStore::create(this);
    // Shared, because each run's context takes its own reference and may still be using the
    // processor after the store is gone.
    m_imageProcessor = std::make_shared<ImageProcessor>();
}

UpscaleStore::~UpscaleStore()
{
    // The run is only told to stop, not waited for; it reaches the store through a QPointer and
    // can outlive it.
    m_runCancel.cancel();
    // The loading task calls back into this object; it must have ended before the object goes.
    m_modelStore->loading().waitForFinished();
}

// MARK: published values

#define TOLVERA_SETTER(name, member, type, signal)                                                                     \
    void UpscaleStore::name(type value)                                                                                \
    {                                                                                                                  \
        if (member == value)                                                                                           \
            return;                                                                                                    \
        member = value;                                                                                                \
        emit signal();                                                                                                 \
    }

// Each setter assigns before it emits, so a slot already reads the new value, and setting an equal
// value emits nothing.
TOLVERA_SETTER(setModelsLoaded, m_modelsLoaded, bool, modelsLoadedChanged)
TOLVERA_SETTER(setIsRunning, m_isRunning, bool, isRunningChanged)
TOLVERA_SETTER(setRemoveBg, m_removeBg, bool, removeBgChanged)
TOLVERA_SETTER(setUpscalerModel, m_upscalerModel, AvailableModel, upscalerModelChanged)
TOLVERA_SETTER(setDroppedURL, m_droppedURL, const QUrl &, droppedURLChanged)
TOLVERA_SETTER(setTargetSize, m_targetSize, const std::optional<QSizeF> &, targetSizeChanged)
TOLVERA_SETTER(setRating, m_rating, const std::optional<ResultRating> &, ratingChanged)
TOLVERA_SETTER(setUpscaleTookMS, m_upscaleTookMS, const std::optional<uint64_t> &, upscaleTookMSChanged)
TOLVERA_SETTER(setProgressScale, m_progressScale, const std::optional<double> &, progressScaleChanged)
TOLVERA_SETTER(setInputImageCropRect, m_inputImageCropRect, const std::optional<QRectF> &, inputImageCropRectChanged)
#undef TOLVERA_SETTER

// Images compare by identity: two different bitmaps with equal pixels are still a change.
void UpscaleStore::setInputImage(const QImage &image)
{
    // Copies that share their pixel data have the same key, so setting the same image again stays
    // silent.
    if (m_inputImage.cacheKey() == image.cacheKey() && m_inputImage.isNull() == image.isNull())
        return;
    m_inputImage = image;
    emit inputImageChanged();
}

// A non-null image here also ends the progress ticker, which checks for one at each tick.
void UpscaleStore::setOutputImage(const QImage &image)
{
    if (m_outputImage.cacheKey() == image.cacheKey() && m_outputImage.isNull() == image.isNull())
        return;
    m_outputImage = image;
    emit outputImageChanged();
}

void UpscaleStore::setOutputImageNoBackground(const QImage &image)
{
    if (m_outputImageNoBackground.cacheKey() == image.cacheKey() && m_outputImageNoBackground.isNull() == image.isNull())
        return;
    m_outputImageNoBackground = image;
    emit outputImageNoBackgroundChanged();
}

QVariant UpscaleStore::inputImageCropRectValue() const { return optionalValue(m_inputImageCropRect); }
QVariant UpscaleStore::targetSizeValue() const { return optionalValue(m_targetSize); }
// The rating goes out as its plain number, not as the enum type.
QVariant UpscaleStore::ratingValue() const { return m_rating ? QVariant(int(*m_rating)) : QVariant(); }
QVariant UpscaleStore::upscaleTookMSValue() const { return optionalValue(m_upscaleTookMS); }
QVariant UpscaleStore::progressScaleValue() const { return optionalValue(m_progressScale); }

// MARK: derived values

QImage UpscaleStore::displayedOutputImage() const
{
    // With the background removed this stays null for a while after the enlarged image is there,
    // since the mask is made in a second step.
    return m_removeBg ? m_outputImageNoBackground : m_outputImage;
}

std::optional<ExportMetadata> UpscaleStore::exportMetadata() const
{
    // Empty until a run has delivered: reset() clears the output and the time, and the run sets
    // both in one posted call.
    if (m_inputImage.isNull() || m_outputImage.isNull() || !m_upscaleTookMS)
        return std::nullopt;
    return ExportMetadata(m_inputImage, m_outputImage, int64_t(*m_upscaleTookMS), displayName(m_upscalerModel), m_removeBg);
}

QImage UpscaleStore::croppedInputImage() const
{
    // Without a crop rectangle the whole input is the answer, and a null input stays null.
    if (!m_inputImageCropRect || m_inputImage.isNull())
        return m_inputImage;
    return cropImageInRect(m_inputImage, *m_inputImageCropRect);
}

std::optional<QString> UpscaleStore::suggestedFilename() const
{
    // A pasted image has no URL and so no suggestion; "photo.jpeg" gives "photo - Tolvera.png".
    if (m_droppedURL.isEmpty())
        return std::nullopt;
    // Everything saved under this name is PNG data, so it carries the PNG extension rather
    // than the source's.
    return fileNameBase(QFileInfo(m_droppedURL.path()).fileName()) + QStringLiteral(" - Tolvera.png");
}

// MARK: operations

void UpscaleStore::reset(bool everything)
{
    printLine(std::string("reset - ev? ") + (everything ? "true" : "false"));
    // Without this flag the input, its crop rectangle and its URL survive, so the same picture can
    // be run again.
    if (everything) {
        setInputImage({});
        setInputImageCropRect(std::nullopt);
        setDroppedURL({});
    }
    setIsRunning(false);
    setRating(std::nullopt);
    setTargetSize(std::nullopt);
    setOutputImage({});
    setUpscaleTookMS(std::nullopt);
    setOutputImageNoBackground({});
    // From here on, whatever the old run has already posted no longer matches and is dropped on
    // arrival.
    m_currentRunID.reset();
    // The oneDNN engine stops a cancelled run between two primitives; the OpenCV fallback can
    // only notice it before and after its forward pass, so a run already inside one is
    // abandoned (its results dropped) rather than stopped. Either way, runs queued behind it
    // on the same model give up at once instead of running in turn.
    m_runCancel.cancel();
    // A stale run's animation and ticker would only be ignored; stop them instead.
    if (m_sizeAnimation)
        m_sizeAnimation->stop();
    if (m_ticker)
        m_ticker->deleteLater();
}

void UpscaleStore::process(const QImage &image, const QUrl &url, bool resetFlag)
{
    // Checked before the reset, so a null image leaves the current run and its results untouched.
    if (image.isNull())
        return;
    // Must come before the new ID and token are set, because it clears the ID and cancels whatever
    // token is held.
    reset(resetFlag);
    if (!url.isEmpty())
        setDroppedURL(url);
    setTargetSize(QSizeF(0, 0));
    // With a crop rectangle set, the stored input stays the full picture and the given image is
    // only what gets enlarged.
    if (!m_inputImageCropRect)
        setInputImage(image);
    setIsRunning(true);

    const AvailableModel model = m_upscalerModel;
    // A snapshot for the worker: a run started before the models are loaded fails even if loading
    // ends a moment later.
    const bool loaded = m_modelsLoaded;
    // IDs only count up, so a late callback of run 1 can never pass for run 2.
    const uint64_t runID = ++m_lastRunID;
    m_currentRunID = runID;
    // The previous token has just been cancelled and would end the new run at once.
    m_runCancel = CancellationToken::make();

    QMetaObject::invokeMethod(
        this, [this, image, runID] { runScaleAnimation(image, runID); }, Qt::QueuedConnection);
    // The worker gets copies of all it needs, so it never reads the store's members from its own
    // thread.
    const RunContext context{m_modelStore, m_imageProcessor};
    userInitiatedPool().start([store = QPointer<UpscaleStore>(this), context, image, model, loaded, runID,
                               cancel = m_runCancel] { runUpscale(store, context, image, model, loaded, runID, cancel); });
}

void UpscaleStore::pasteImage()
{
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    if (!data)
        return;
    // Encoded image data goes through the one loader, with its orientation, colour and size
    // rules; an image object put there by another program is taken as it is.
    QImage image;
    // The first listed type present decides; if its data does not decode, the image object below
    // is still tried.
    for (const QString &type : readableImageMimeTypes()) {
        if (data->hasFormat(type)) {
            image = loadImage(data->data(type)).image;
            break;
        }
    }
    if (image.isNull() && data->hasImage())
        image = qvariant_cast<QImage>(data->imageData());
    if (image.isNull())
        return;
    process(image, {}, true);
    logImport(QStringLiteral("paste"), image, {});
}

void UpscaleStore::modelStoreDidLoadModels()
{
    // Posted rather than called, so that the change and its signal happen on the store's thread.
    QMetaObject::invokeMethod(this, [this] { setModelsLoaded(true); }, Qt::QueuedConnection);
}

// MARK: the run

void UpscaleStore::runScaleAnimation(const QImage &image, uint64_t runID)
{
    // The call was queued, so another process() or reset() may have come in between.
    if (!isCurrent(runID))
        return;
    const QSizeF fitted = Squarer::fittedSize(image);

    auto *animation = new QVariantAnimation(this);
    // Normally starts from the zero size that process() has just set.
    animation->setStartValue(m_targetSize.value_or(QSizeF(0, 0)));
    animation->setEndValue(fitted);
    animation->setDuration(scaleAnimation().durationMs);
    animation->setEasingCurve(scaleAnimation().curve);
    connect(animation, &QVariantAnimation::valueChanged, this, [this, runID](const QVariant &value) {
        if (isCurrent(runID))
            setTargetSize(value.toSizeF());
    });
    m_sizeAnimation = animation;
    // The animation deletes itself when it ends or when reset() stops it.
    animation->start(QAbstractAnimation::DeleteWhenStopped);

    // Longer side against longer side: a 1000 by 500 image fitted to 400 by 200 gives 0.4. The
    // image is not null, so the divisor is at least 1.
    const double scale = std::max(fitted.width(), fitted.height()) / double(std::max(image.width(), image.height()));
    printLine("anim: scale " + describeDouble(scale));
    QMetaObject::invokeMethod(
        this, [this, scale, runID] { consumeProgressStream(scale, runID); }, Qt::QueuedConnection);
}

void UpscaleStore::consumeProgressStream(double scale, uint64_t runID)
{
    if (!isCurrent(runID))
        return;
    auto *ticker = new ProgressTicker(this);
    m_ticker = ticker;
    connect(ticker, &ProgressTicker::value, this, [this, scale, runID, ticker](double v) {
        // Once the output is there the run has cleared the progress scale, and a late tick would
        // set it again.
        if (!isCurrent(runID) || !m_outputImage.isNull()) {
            ticker->deleteLater();
            return;
        }
        // With a scale of 0.4 the ticks give 0, 0.08, 0.16 and so on up to 0.4.
        setProgressScale(v * scale);
        print("anim: progresscale", "Optional(" + describeDouble(*m_progressScale) + ")", "progress:", v);
    });
    connect(ticker, &ProgressTicker::finished, ticker, &QObject::deleteLater);
    ticker->start();
}

void UpscaleStore::runUpscale(QPointer<UpscaleStore> store, RunContext context, QImage image, AvailableModel model,
                              bool modelsLoaded, uint64_t runID, CancellationToken cancel)
{
    // The pointer is tested again inside the posted call, on the store's thread. Calls posted to
    // one object arrive in order, so the enlarged image comes before the composite.
    const auto onMain = [store](auto &&work) {
        QMetaObject::invokeMethod(
            store.data(),
            [store, work = std::forward<decltype(work)>(work)] {
                if (store)
                    work(*store);
            },
            Qt::QueuedConnection);
    };
    // Loading must be known to have ended before the map is looked at: the loader may still
    // be writing it.
    const auto lookup = [&](AvailableModel kind) {
        if (!modelsLoaded)
            throw MissingModelError(kind);
        std::shared_ptr<VisionModel> loaded = context.modelStore->loadedModel(kind);
        if (!loaded)
            throw MissingModelError(kind);
        // The shared pointer keeps the model alive for as long as the run uses it.
        return loaded;
    };

    try {
        const auto start = std::chrono::steady_clock::now();
        // result() blocks this pool thread until the enlargement has ended or thrown.
        const QImage output = context.imageProcessor->makeUpscale(image, lookup(model), cancel).result();
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        // Covers the model lookup and the enlargement but not the mask, in whole milliseconds
        // rounded down: 1999999 ns gives 1.
        const uint64_t ms = uint64_t(elapsed.count()) / 1'000'000u;
        print("upscale took", ms);
        onMain([runID, ms, output](UpscaleStore &s) {
            if (!s.isCurrent(runID))
                return;
            // The time goes in before the image, so a slot reacting to the new output already
            // finds exportMetadata() complete. The run still counts as running until the mask is
            // done.
            s.setUpscaleTookMS(ms);
            s.setOutputImage(output);
            s.setProgressScale(std::nullopt);
        });

        // A superseded run publishes nothing more, so it need not make its mask.
        if (cancel.isCancelled())
            return;
        // The mask is made from the enlarged image, the one it is blended with. If this step
        // fails, the enlarged image already posted stays.
        const QImage mask =
            context.imageProcessor->makeUpscale(output, lookup(AvailableModel::backgroundRemover), cancel).result();
        // Blended here on the pool thread; only the finished picture is posted.
        const QImage composite = blendWithMask(output, mask);
        onMain([runID, composite](UpscaleStore &s) {
            if (!s.isCurrent(runID))
                return;
            s.setOutputImageNoBackground(composite);
            s.setIsRunning(false);
        });
    } catch (const InferenceCancelled &) {
        // Superseded: no longer current, so there is nothing to report and nothing to publish.
    } catch (const std::exception &error) {
        // Missing models and inference errors both end here: the description is printed and the
        // run is marked as ended.
        print("Could not upscale", error.what());
        onMain([runID](UpscaleStore &s) { s.failRun(runID); });
    }
}

void UpscaleStore::failRun(uint64_t runID)
{
    // A failure of an old run must not switch off the running state of a newer one. Results
    // already published are left in place.
    if (isCurrent(runID))
        setIsRunning(false);
}

} // namespace tolvera
