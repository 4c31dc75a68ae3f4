/*
 * Declares the object that ties one window's published state to the work producing it. An image
 * comes in through process() or pasteImage(); the work done for it carries a run number, so a late
 * result can be compared with m_currentRunID before it is published. The models and the processor
 * sit behind shared pointers that a run can copy, while the store itself is handed to the run as a
 * QPointer that may turn null. Optional members reach the property system as QVariant.
 */
#pragma once

#include "ExportMetadata.h"
#include "UsageEvents.h"

#include "models/ModelStore.h"
#include "processing/ImageProcessor.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QUrl>

#include <cstdint>
#include <memory>
#include <optional>

// A forward declaration is enough for the QPointer member below; code that uses the animation has
// to include its header.
class QVariantAnimation;

namespace tolvera {

class ProgressTicker;

// The state of the window: the input and its crop, the chosen model, the results of the
// current run and the zoom preview. Every published value is written on the GUI thread and
// announced by its signal. A null image or an empty URL stands for none.
class UpscaleStore : public QObject, public ModelStoreDelegate
{
    Q_OBJECT
    Q_PROPERTY(bool modelsLoaded READ modelsLoaded NOTIFY modelsLoadedChanged)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(bool removeBg READ removeBg WRITE setRemoveBg NOTIFY removeBgChanged)
    Q_PROPERTY(int upscalerModel READ upscalerModelValue WRITE setUpscalerModelValue NOTIFY upscalerModelChanged)
    Q_PROPERTY(QImage inputImage READ inputImage NOTIFY inputImageChanged)
    Q_PROPERTY(QVariant inputImageCropRect READ inputImageCropRectValue NOTIFY inputImageCropRectChanged)
    Q_PROPERTY(QUrl droppedURL READ droppedURL NOTIFY droppedURLChanged)
    Q_PROPERTY(QVariant targetSize READ targetSizeValue NOTIFY targetSizeChanged)
    Q_PROPERTY(QImage outputImage READ outputImage NOTIFY outputImageChanged)
    Q_PROPERTY(QVariant rating READ ratingValue NOTIFY ratingChanged)
    Q_PROPERTY(QImage outputImageNoBackground READ outputImageNoBackground NOTIFY outputImageNoBackgroundChanged)
    Q_PROPERTY(QVariant upscaleTookMS READ upscaleTookMSValue NOTIFY upscaleTookMSChanged)
    Q_PROPERTY(QVariant progressScale READ progressScaleValue NOTIFY progressScaleChanged)

public:
    explicit UpscaleStore(QObject *parent = nullptr);
    ~UpscaleStore() override;

    bool modelsLoaded() const { return m_modelsLoaded; }
    bool isRunning() const { return m_isRunning; }
    bool removeBg() const { return m_removeBg; }
    AvailableModel upscalerModel() const { return m_upscalerModel; }
    // The getters that return references hand out the member itself, which changes with the next
    // write and dies with the store; copy the value to keep it across a run.
    const QImage &inputImage() const { return m_inputImage; }
    const std::optional<QRectF> &inputImageCropRect() const { return m_inputImageCropRect; }
    const QUrl &droppedURL() const { return m_droppedURL; }
    const std::optional<QSizeF> &targetSize() const { return m_targetSize; }
    const QImage &outputImage() const { return m_outputImage; }
    const std::optional<ResultRating> &rating() const { return m_rating; }
    const QImage &outputImageNoBackground() const { return m_outputImageNoBackground; }
    const std::optional<uint64_t> &upscaleTookMS() const { return m_upscaleTookMS; }
    const std::optional<double> &progressScale() const { return m_progressScale; }

    void setRemoveBg(bool value);
    void setUpscalerModel(AvailableModel model);
    // Reachable from C++ only, since the property has no WRITE part; std::nullopt stands for no
    // crop.
    void setInputImageCropRect(const std::optional<QRectF> &rect);
    void setRating(const std::optional<ResultRating> &rating);

    QImage displayedOutputImage() const;
    // An empty result can be passed on as it is: logRating() and logExport() both accept an absent
    // value.
    std::optional<ExportMetadata> exportMetadata() const;
    QImage croppedInputImage() const;
    std::optional<QString> suggestedFilename() const;

    // The bool parameter of process() has the same name and hides this method there, so a call
    // from inside process() has to be written this->reset(...).
    void reset(bool everything);
    // A null image does nothing at all.
    void process(const QImage &image, const QUrl &url, bool reset);
    void pasteImage();

    void modelStoreDidLoadModels() override;

    // Copy the pointer rather than the reference to keep the models alive beyond the store.
    const std::shared_ptr<ModelStore> &modelStore() const { return m_modelStore; }

signals:
    // The signals carry no value, so a receiver reads the getter; the member therefore has to be
    // written before its signal is emitted.
    void modelsLoadedChanged();
    void isRunningChanged();
    void removeBgChanged();
    void upscalerModelChanged();
    void inputImageChanged();
    void inputImageCropRectChanged();
    void droppedURLChanged();
    void targetSizeChanged();
    void outputImageChanged();
    void ratingChanged();
    void outputImageNoBackgroundChanged();
    void upscaleTookMSChanged();
    void progressScaleChanged();

private:
    // Run-scoped work keeps these alive on its own, so a run may outlive the store.
    struct RunContext {
        std::shared_ptr<ModelStore> modelStore;
        std::shared_ptr<ImageProcessor> imageProcessor;
    };

    // Takes the run number, as consumeProgressStream() does, so that a step arriving after another
    // run has begun can be recognised as stale.
    void runScaleAnimation(const QImage &image, uint64_t runID);
    void consumeProgressStream(double scale, uint64_t runID);
    // Static, so there is no this that could dangle: the store is reached through the QPointer,
    // which has to be tested on the GUI thread before use. The model and the loaded flag are
    // copies made at the call, so changing the choice later does not affect a run under way.
    static void runUpscale(QPointer<UpscaleStore> store, RunContext context, QImage image, AvailableModel model,
                           bool modelsLoaded, uint64_t runID, CancellationToken cancel);
    // An empty m_currentRunID equals no number, so late work is refused when no run is current. If
    // run 4 has replaced run 3, isCurrent(3) is false and isCurrent(4) is true.
    bool isCurrent(uint64_t runID) const { return m_currentRunID == runID; }
    void failRun(uint64_t runID);

    void setModelsLoaded(bool value);
    void setIsRunning(bool value);
    void setInputImage(const QImage &image);
    void setDroppedURL(const QUrl &url);
    void setTargetSize(const std::optional<QSizeF> &size);
    void setOutputImage(const QImage &image);
    void setOutputImageNoBackground(const QImage &image);
    void setUpscaleTookMS(const std::optional<uint64_t> &ms);
    void setProgressScale(const std::optional<double> &scale);

    int upscalerModelValue() const { return int(m_upscalerModel); }
    // Expects the number of an existing enumerator, such as one read from the property, because
    // the cast takes the int as it is.
    void setUpscalerModelValue(int value) { setUpscalerModel(AvailableModel(value)); }
    QVariant inputImageCropRectValue() const;
    QVariant targetSizeValue() const;
    QVariant ratingValue() const;
    QVariant upscaleTookMSValue() const;
    QVariant progressScaleValue() const;

    bool m_modelsLoaded = false;
    bool m_isRunning = false;
    bool m_removeBg = false;
    AvailableModel m_upscalerModel = AvailableModel::photoUpscaler;
    QImage m_inputImage;
    std::optional<QRectF> m_inputImageCropRect;
    QUrl m_droppedURL;
    std::optional<QSizeF> m_targetSize;
    QImage m_outputImage;
    std::optional<ResultRating> m_rating;
    QImage m_outputImageNoBackground;
    std::optional<uint64_t> m_upscaleTookMS;
    std::optional<double> m_progressScale;

    std::shared_ptr<ModelStore> m_modelStore;
    std::shared_ptr<ImageProcessor> m_imageProcessor;

    // Empty while no run is current.
    std::optional<uint64_t> m_currentRunID;
    // The current run's; set when it stops being current, so its model work stops early.
    CancellationToken m_runCancel;
    // Kept apart from m_currentRunID, which loses its number when emptied; a number used twice
    // would let late work of an old run pass isCurrent().
    uint64_t m_lastRunID = 0;
    // Neither this pointer nor the ticker's owns its object; each turns null when the object is
    // destroyed, so test it before use.
    QPointer<QVariantAnimation> m_sizeAnimation;
    QPointer<ProgressTicker> m_ticker;
};

} // namespace tolvera
