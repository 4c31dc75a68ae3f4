/*
 * Shows one image either fitted into the widget or stretched to a target size inside a scroll
 * area. Each setter stores its value and calls refresh, which picks the mode and sets the widget's
 * size limit to match; paintEvent then draws the fitted image itself and leaves the stretched mode
 * to the child label. A click is only reported: the mode changes when setShowUnscaledInputImage is
 * called.
 */
#include "views/crop/LegacyImageView.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tolvera {

LegacyImageView::LegacyImageView(QWidget *parent)
    : QWidget(parent), m_scroll(new QScrollArea(this)), m_stretched(new QLabel)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_stretched->setScaledContents(true);
    m_stretched->setAccessibleName(QStringLiteral("Traditionally upscaled image"));
    // The label is created without a parent because setWidget makes the scroll area its owner.
    m_scroll->setWidget(m_stretched);
    m_scroll->setAlignment(Qt::AlignCenter);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    layout->addWidget(m_scroll);
    setAccessibleName(QStringLiteral("Original image"));
    refresh();
}

void LegacyImageView::setImage(const QImage &image)
{
    m_image = image;
    m_stretched->setPixmap(QPixmap::fromImage(image));
    // At most one point per image pixel, so the fitted image is not enlarged; refresh lifts the
    // limit again in stretched mode.
    setMaximumSize(image.isNull() ? QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX) : image.size());
    refresh();
}

void LegacyImageView::setTargetSize(const std::optional<QSizeF> &size)
{
    m_targetSize = size;
    refresh();
}

void LegacyImageView::setShowUnscaledInputImage(bool show)
{
    m_showUnscaled = show;
    refresh();
}

bool LegacyImageView::showsStretchedImage() const
{
    return m_showUnscaled && m_targetSize.has_value();
}

QSize LegacyImageView::stretchedImageSize() const
{
    return m_stretched->size();
}

void LegacyImageView::refresh()
{
    const bool stretched = showsStretchedImage();
    m_scroll->setVisible(stretched);
    if (stretched) {
        // The stretched copy grows with the target size while the run's zoom animates.
        const QSize size(std::max(0, int(std::lround(m_targetSize->width()))),
                         std::max(0, int(std::lround(m_targetSize->height()))));
        m_stretched->setFixedSize(size);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    } else if (!m_image.isNull()) {
        setMaximumSize(m_image.size());
    }
    QWidget::update();
}

void LegacyImageView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        emit clicked();
    QWidget::mouseReleaseEvent(event);
}

void LegacyImageView::paintEvent(QPaintEvent *)
{
    if (showsStretchedImage() || m_image.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // A 400 x 300 image in a 200 x 200 widget is fitted to 200 x 150 and starts at (0, 25).
    const QSize fitted = m_image.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    painter.drawImage(target, m_image);
}

} // namespace tolvera
