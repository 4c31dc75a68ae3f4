#include "views/crop/CroppableImage.h"

#include "diagnostics/Print.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <string>

namespace tolvera {

namespace {
std::string describeSize(const QSizeF &size)
{
    return '(' + describeDouble(size.width()) + ", " + describeDouble(size.height()) + ')';
}
} // namespace

CroppableImage::CroppableImage(QWidget *parent) : CroppableImage(QImage(), {}, {}, parent) {}

CroppableImage::CroppableImage(const QImage &image, CropRectSetter cropRect, CropAction didCrop, QWidget *parent)
    : QWidget(parent), m_image(image), m_cropRect(std::move(cropRect)), m_didCrop(std::move(didCrop))
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void CroppableImage::setImage(const QImage &image)
{
    m_image = image;
    m_scaled = QPixmap();
    measureRenderedSize();
    update();
}

QSize CroppableImage::sizeHint() const
{
    return m_image.size();
}

QRectF CroppableImage::renderedImageRect() const
{
    const qreal iw = m_image.width(), ih = m_image.height();
    const qreal w = width(), h = height();
    if (iw <= 0 || ih <= 0 || w <= 0 || h <= 0)
        return QRectF(QPointF(w / 2, h / 2), QSizeF(0, 0));
    // Compared crosswise so that a box of the image's own proportions gives exactly its sides.
    QSizeF fitted;
    if (w * ih <= h * iw)
        fitted = QSizeF(w, w * ih / iw);
    else
        fitted = QSizeF(h * iw / ih, h);
    return QRectF(QPointF((w - fitted.width()) / 2, (h - fitted.height()) / 2), fitted);
}

std::optional<QRectF> CroppableImage::selectionRect() const
{
    if (!m_start || !m_end)
        return std::nullopt;
    return QRectF(std::min(m_start->x(), m_end->x()), std::min(m_start->y(), m_end->y()),
                  std::abs(m_start->x() - m_end->x()), std::abs(m_start->y() - m_end->y()));
}

void CroppableImage::measureRenderedSize()
{
    // Only a widget on screen has a rendered size; before that a drag only records its end.
    if (!isVisible())
        return;
    const QSizeF size = renderedImageRect().size();
    if (!m_sizeOnScreen) {
        m_sizeOnScreen = size;
        return;
    }
    if (*m_sizeOnScreen == size)
        return;
    print("Rendered image is ", describeSize(size));
    m_sizeOnScreen = size;
    m_rect.reset();
    update();
}

void CroppableImage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    measureRenderedSize();
}

void CroppableImage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    measureRenderedSize();
}

QPointF CroppableImage::imagePoint(const QPointF &widgetPoint) const
{
    return widgetPoint - renderedImageRect().topLeft();
}

void CroppableImage::mousePressEvent(QMouseEvent *event)
{
    // Only the image itself takes the gesture, not the margins that fitting leaves.
    if (event->button() != Qt::LeftButton || !renderedImageRect().contains(event->position())) {
        event->ignore();
        return;
    }
    m_pressLocation = imagePoint(event->position());
    m_dragRecognised = false;
    event->accept();
}

void CroppableImage::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_pressLocation) {
        event->ignore();
        return;
    }
    const QPointF location = imagePoint(event->position());
    const QPointF moved = location - *m_pressLocation;
    if (!m_dragRecognised && std::hypot(moved.x(), moved.y()) >= minimumDragDistance)
        m_dragRecognised = true;
    if (m_dragRecognised)
        dragChanged(location);
    event->accept();
}

void CroppableImage::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_pressLocation || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    const QPointF location = imagePoint(event->position());
    // A release far from the press with no move in between still is a drag.
    if (!m_dragRecognised) {
        const QPointF moved = location - *m_pressLocation;
        if (std::hypot(moved.x(), moved.y()) >= minimumDragDistance) {
            m_dragRecognised = true;
            dragChanged(location);
        }
    }
    if (m_dragRecognised)
        dragEnded(location);
    m_pressLocation.reset();
    m_dragRecognised = false;
    event->accept();
}

void CroppableImage::dragChanged(const QPointF &location)
{
    // The selection starts where the button went down, not where the threshold was crossed.
    m_start = m_pressLocation;
    m_end = location;
    m_rect = selectionRect();
    update();
}

void CroppableImage::dragEnded(const QPointF &location)
{
    m_end = location;
    if (!m_sizeOnScreen || !m_rect)
        return;
    if (m_sizeOnScreen->width() <= 0)
        return;
    // One factor for both axes; the image's rows and the view's points both count from the
    // top-left corner, so the rectangle is only scaled, never flipped, snapped or clipped.
    const qreal factor = qreal(m_image.width()) / m_sizeOnScreen->width();
    const QRectF cropRect = QTransform::fromScale(factor, factor).mapRect(*m_rect);
    if (m_cropRect)
        m_cropRect(cropRect);
    m_rect = selectionRect();
    update();
    if (m_didCrop)
        m_didCrop();
}

void CroppableImage::paintEvent(QPaintEvent *)
{
    const QRectF target = renderedImageRect();
    if (m_image.isNull() || target.isEmpty())
        return;
    QPainter painter(this);
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (target.size() * ratio).toSize();
    if (m_scaled.size() != pixels || m_scaled.devicePixelRatio() != ratio) {
        m_scaled = QPixmap::fromImage(m_image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        m_scaled.setDevicePixelRatio(ratio);
    }
    painter.drawPixmap(target.topLeft(), m_scaled);

    if (!m_rect)
        return;
    // White under a difference blend inverts what lies beneath, so the outline shows over
    // light and dark parts alike.
    painter.setClipRect(target);
    painter.setCompositionMode(QPainter::CompositionMode_Difference);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(Qt::white, 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(m_rect->translated(target.topLeft()));
}

} // namespace tolvera
