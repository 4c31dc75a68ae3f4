#pragma once

#include <QImage>
#include <QSizeF>
#include <QWidget>

#include <optional>

class QLabel;
class QScrollArea;
class QStackedLayout;

namespace tolvera {

// The input view for a desktop without cropping: the input fitted to the column, or, after a
// click, the input plainly stretched to the preview's target size in a scroll view, for
// comparison with the model's result.
class LegacyImageView : public QWidget
{
    Q_OBJECT
public:
    explicit LegacyImageView(QWidget *parent = nullptr);

    void setImage(const QImage &image);
    void setTargetSize(const std::optional<QSizeF> &size);
    void setShowUnscaledInputImage(bool show);

    bool showsStretchedImage() const;
    QSize stretchedImageSize() const;

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();

    QImage m_image;
    std::optional<QSizeF> m_targetSize;
    bool m_showUnscaled = false;
    QScrollArea *m_scroll;
    QLabel *m_stretched;
};

} // namespace tolvera
