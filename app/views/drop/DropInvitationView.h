#pragma once

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

class QLabel;
class QPushButton;
class QVariantAnimation;

namespace tolvera {

class DropHandler;

// Fills the empty image column: a faint disc with a downward arrow, an "Open Image..." button
// and a hint. While an image drag is over the window only the disc stays, laid out again in
// the space the others leave. An image chosen with the button goes to the drop handler's
// completion, so it travels the same road as a dropped one: either through the installed
// chooser, or by whoever answers openImageRequested() handing the image to that completion.
class DropInvitationView : public QWidget
{
    Q_OBJECT
    // Follows the drop handler's isActive at once; the values below animate towards it.
    Q_PROPERTY(bool showsDragLook READ showsDragLook NOTIFY dragLookChanged)
    Q_PROPERTY(qreal blockOpacity READ blockOpacity NOTIFY appearanceChanged)
    Q_PROPERTY(qreal arrowPresence READ arrowPresence NOTIFY appearanceChanged)
    Q_PROPERTY(QRectF discRect READ discRect NOTIFY appearanceChanged)

public:
    // Runs the open panel: the chosen image with its file URL, or nothing.
    using ImageChooser = std::function<std::optional<std::pair<QImage, QUrl>>()>;

    static constexpr int padding = 16; // the default padding around the content and the disc
    static constexpr int spacing = 8;  // between the disc, the button and the hint
    static constexpr int maximumButtonWidth = 200;

    explicit DropInvitationView(DropHandler &dropHandler, QWidget *parent = nullptr);
    ~DropInvitationView() override;

    // Run when "Open Image..." is pressed; its image goes to the drop handler's completion.
    void setImageChooser(ImageChooser chooser) { m_chooser = std::move(chooser); }

    // The width of the disc's frame, for a view of the given width.
    static qreal discFrameWidth(qreal viewWidth);
    // The arrow's size in points (its font size), for a view of the given size.
    static qreal arrowSize(qreal viewWidth, qreal viewHeight);
    // Where the disc sits with and without the button and hint beneath it.
    static QRectF discRectFor(QSizeF viewSize, qreal blockHeight, bool blockShown);

    bool showsDragLook() const { return m_dragLook; }
    qreal blockOpacity() const { return m_blockOpacity; }
    qreal arrowPresence() const { return m_arrowPresence; }
    QRectF discRect() const;

    QPushButton *openImageButton() const { return m_button; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // "Open Image..." was pressed; emitted before the chooser, if one is installed, runs.
    void openImageRequested();
    void dragLookChanged();
    void appearanceChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void openImageAction();
    void updateDragLook();
    void reportMousePoint();
    void layoutBlock();
    qreal blockHeight() const;

    DropHandler &m_dropHandler;
    ImageChooser m_chooser;
    QWidget *m_block;
    QPushButton *m_button;
    QLabel *m_hint;
    bool m_dragLook = false;
    qreal m_blockOpacity = 1;
    qreal m_arrowPresence = 1;
    qreal m_layoutProgress = 0; // 0: laid out with the block, 1: without
    QPointF m_reportedPoint;
    QVariantAnimation *m_springAnimation;
    QVariantAnimation *m_fadeAnimation;
};

} // namespace tolvera
