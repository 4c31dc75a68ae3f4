#pragma once

#include <QImage>
#include <QSizeF>
#include <QWidget>

#include <optional>

class QLabel;
class QProgressBar;
class QHBoxLayout;
class QVariantAnimation;

namespace tolvera {

class DimensionView;
class ImageObjectDraggable;
class PngFileIconView;

// The capsule at the bottom of the output preview: width "×" height in large white digits
// that count through the values in between whenever the size changes, beside a progress
// indicator while running or the PNG icon that drags the image out as an image object.
// Made to cover the preview; only the capsule takes the pointer.
class CountingSizeLabel : public QWidget
{
    Q_OBJECT

public:
    explicit CountingSizeLabel(const QSizeF &size, QWidget *parent = nullptr);
    ~CountingSizeLabel() override;

    const QSizeF &size() const { return m_size; }
    // Animates both numbers from what they show now to the new size.
    void setSize(const QSizeF &size);
    const QImage &dragImage() const { return m_dragImage; }
    void setDragImage(const QImage &image);
    bool isRunning() const { return m_isRunning; }
    void setIsRunning(bool running);
    const std::optional<double> &exactProgress() const { return m_exactProgress; }
    void setExactProgress(const std::optional<double> &progress);

    // The pieces, for tests.
    DimensionView *widthView() const { return m_widthView; }
    DimensionView *heightView() const { return m_heightView; }
    QWidget *capsule() const { return m_capsule; }
    QVariantAnimation *sizeAnimation() const { return m_animation; }
    QProgressBar *progressBar() const { return m_progressBar; }
    QWidget *circularProgress() const { return m_circularProgress; }
    PngFileIconView *icon() const { return m_icon; }
    ImageObjectDraggable *iconDrag() const { return m_iconDrag; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void showSize(const QSizeF &size);
    void updateIndicator();
    void updateMask();

    QSizeF m_size;
    QImage m_dragImage;
    bool m_isRunning = false;
    std::optional<double> m_exactProgress;

    QWidget *m_capsule;
    QHBoxLayout *m_indicatorLayout;
    DimensionView *m_widthView;
    DimensionView *m_heightView;
    QProgressBar *m_progressBar = nullptr;
    QWidget *m_circularProgress = nullptr;
    PngFileIconView *m_icon = nullptr;
    ImageObjectDraggable *m_iconDrag = nullptr;
    QVariantAnimation *m_animation;
};

} // namespace tolvera
