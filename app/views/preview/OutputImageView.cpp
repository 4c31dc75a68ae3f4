/*
 * Keeps the preview in step with the store: each connected signal leads to refresh, which reads
 * the state anew. The image view exists only while there is an input, and the size label only
 * while there is a target size.
 */
#include "views/preview/OutputImageView.h"

#include "views/preview/CountingSizeLabel.h"
#include "views/preview/PDFBackedImageView.h"

#include "store/UpscaleStore.h"

#include <QVBoxLayout>

namespace tolvera {

OutputImageView::OutputImageView(UpscaleStore &store, QWidget *parent) : QWidget(parent), m_store(store)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The braced list needs one type, so a signal added here must share the others' signature.
    for (auto signal : {&UpscaleStore::inputImageChanged, &UpscaleStore::outputImageChanged,
                        &UpscaleStore::outputImageNoBackgroundChanged, &UpscaleStore::removeBgChanged,
                        &UpscaleStore::progressScaleChanged, &UpscaleStore::targetSizeChanged,
                        &UpscaleStore::isRunningChanged})
        connect(&m_store, signal, this, &OutputImageView::refresh);
    refresh();
}

OutputImageView::~OutputImageView() = default;

void OutputImageView::refresh()
{
    const QImage input = m_store.inputImage();
    if (input.isNull()) {
        delete m_imageView;
        m_imageView = nullptr;
    } else {
        const QImage output = m_store.displayedOutputImage();
        const QImage &shown = output.isNull() ? input : output;
        const qreal scale = m_store.progressScale().value_or(1.0);
        if (!m_imageView) {
            m_imageView = new PDFBackedImageView(shown, scale, this);
            layout()->addWidget(m_imageView);
        }
        // For a view made just above, this starts no second encoding, as the page is already
        // pending.
        m_imageView->update(shown, scale);
    }

    const std::optional<QSizeF> &target = m_store.targetSize();
    if (!target) {
        delete m_sizeLabel;
        m_sizeLabel = nullptr;
        return;
    }
    if (!m_sizeLabel) {
        m_sizeLabel = new CountingSizeLabel(*target, this);
        // The label stays out of the layout to lie over the image, so its geometry is set by hand,
        // here and in resizeEvent.
        m_sizeLabel->setGeometry(rect());
        m_sizeLabel->show();
    }
    m_sizeLabel->setSize(*target);
    m_sizeLabel->setDragImage(m_store.displayedOutputImage());
    m_sizeLabel->setIsRunning(m_store.isRunning());
    // An image view made in this pass would otherwise cover an older label.
    m_sizeLabel->raise();
}

void OutputImageView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_sizeLabel)
        m_sizeLabel->setGeometry(rect());
}

} // namespace tolvera
