#pragma once

#include <QImage>
#include <QPixmap>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

#include <functional>
#include <optional>

namespace tolvera {

// The input image, fitted to the space the widget is given with its proportions kept, on which
// a mouse drag draws a selection. When a drag ends the selection is converted to the image's
// pixel coordinates and handed to `cropRect`, and then `didCrop` runs.
//
// Points and the drawn selection are in the coordinates of the rendered image: origin at its
// top-left corner, in device-independent pixels. The widget never enlarges beyond what it is
// given; keeping it at most one point per pixel is its container's business.
class CroppableImage : public QWidget
{
    Q_OBJECT
public:
    // Receives the crop rectangle in image pixels, unclipped, at the end of each selecting drag.
    using CropRectSetter = std::function<void(const std::optional<QRectF> &)>;
    using CropAction = std::function<void()>;

    // A press that moves less than this many points is a click, not a selection.
    static constexpr qreal minimumDragDistance = 10.0;

    // Without an image, a setter or an action until they are set.
    explicit CroppableImage(QWidget *parent = nullptr);
    CroppableImage(const QImage &image, CropRectSetter cropRect, CropAction didCrop, QWidget *parent = nullptr);

    const QImage &image() const { return m_image; }
    // Keeps the selection state, like a view that keeps its place; a new rendered size clears
    // the outline as a resize does.
    void setImage(const QImage &image);
    void setCropRect(CropRectSetter cropRect) { m_cropRect = std::move(cropRect); }
    void setDidCrop(CropAction didCrop) { m_didCrop = std::move(didCrop); }

    // The rectangle spanned by the drag's start and end, or none before the first drag.
    std::optional<QRectF> selectionRect() const;
    // The outline as drawn, in rendered-image points; none once the rendered size changed.
    const std::optional<QRectF> &drawnRect() const { return m_rect; }
    const std::optional<QPointF> &dragStart() const { return m_start; }
    const std::optional<QPointF> &dragEnd() const { return m_end; }
    // The size at which the image is rendered, measured once the widget is shown.
    const std::optional<QSizeF> &sizeOnScreen() const { return m_sizeOnScreen; }
    // Where the image is drawn, in widget coordinates.
    QRectF renderedImageRect() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void measureRenderedSize();
    void dragChanged(const QPointF &location);
    void dragEnded(const QPointF &location);
    QPointF imagePoint(const QPointF &widgetPoint) const;

    QImage m_image;
    CropRectSetter m_cropRect;
    CropAction m_didCrop;
    std::optional<QRectF> m_rect;
    std::optional<QPointF> m_start;
    std::optional<QPointF> m_end;
    std::optional<QSizeF> m_sizeOnScreen;

    // Where the left button went down on the image, while it is held.
    std::optional<QPointF> m_pressLocation;
    bool m_dragRecognised = false;
    QPixmap m_scaled;
};

} // namespace tolvera
