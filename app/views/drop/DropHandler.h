#pragma once

#include <QImage>
#include <QObject>
#include <QPointF>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <optional>

class QDragEnterEvent;
class QDragLeaveEvent;
class QDragMoveEvent;
class QDropEvent;
class QMimeData;
class QWidget;

namespace tolvera {

// Takes image drags over the window's drop target: tracks whether one is over it and where,
// decodes the dragged image early, and on a drop decodes the dropped file again and hands it
// to the completion. The completion is also the entry for images from "Open Image...".
//
// The drag operations run on the GUI thread; loading and decoding run on the user-initiated
// pool. Items are the drag's local file URLs, in order, then its image data if it has any;
// image data is written to a temporary file for the load and removed once decoded.
class DropHandler : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QImage pendingImage READ pendingImage NOTIFY pendingImageChanged)
    Q_PROPERTY(QVariant mousePoint READ mousePointValue NOTIFY mousePointChanged)
    Q_PROPERTY(QImage droppedImage READ droppedImage NOTIFY droppedImageChanged)
    Q_PROPERTY(bool isActive READ isActive NOTIFY isActiveChanged)

public:
    // Called with the decoded image and its file URL: on a pool thread for a drop, on the GUI
    // thread for "Open Image...". It must hand any state change to the GUI thread itself.
    using Completion = std::function<void(const QImage &image, const QUrl &url)>;

    explicit DropHandler(QObject *parent = nullptr);
    ~DropHandler() override;

    const QImage &pendingImage() const { return m_pendingImage; }
    const std::optional<QPointF> &mousePoint() const { return m_mousePoint; }
    const QImage &droppedImage() const { return m_droppedImage; }
    bool isActive() const { return m_isActive; }

    // Install before the first drop can arrive; replaces the one installed before.
    void setCompletion(Completion completion) { m_completion = std::move(completion); }
    const Completion &completion() const { return m_completion; }

    // Makes the widget the drop target: it accepts drops and its drag events come here.
    // Drags over its children reach it as long as they do not take drops themselves.
    void attachTo(QWidget *target);

    // For a target that forwards its own drag events instead of being attached. The first
    // takes any event: true when it was one of the four drag events, now handled.
    bool handleDragEvent(QEvent *event);
    void handleDragEnter(QDragEnterEvent *event);
    void handleDragMove(QDragMoveEvent *event);
    void handleDragLeave(QDragLeaveEvent *event);
    void handleDrop(QDropEvent *event);

    // The drop-target operations behind the events above.
    bool validateDrop(const QMimeData *data);
    void dropEntered();
    Qt::DropAction dropUpdated(const QPointF &location);
    void dropExited();
    bool performDrop(const QMimeData *data);

    void resetDrag();
    bool preloadDrop(const QMimeData *data);
    bool acceptDrop(const QMimeData *data);

    // Whether the drag carries an item of an image type: what the target takes at all.
    static bool hasImageItem(const QMimeData *data);

signals:
    void pendingImageChanged();
    void mousePointChanged();
    void droppedImageChanged();
    void isActiveChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setPendingImage(const QImage &image);
    void setMousePoint(const std::optional<QPointF> &point);
    void setDroppedImage(const QImage &image);
    void setIsActive(bool value);
    QVariant mousePointValue() const;

    QImage m_pendingImage;
    std::optional<QPointF> m_mousePoint;
    QImage m_droppedImage;
    bool m_isActive = false;
    Completion m_completion;
};

} // namespace tolvera
