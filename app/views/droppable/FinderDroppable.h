#pragma once

#include <QImage>
#include <QObject>
#include <QSizeF>
#include <QUrl>

#include <functional>
#include <optional>

class QDragEnterEvent;
class QDropEvent;
class QMimeData;
class QWidget;

namespace tolvera {

// Makes any widget a drop target for files, URLs and images, apart from the window's own drop
// handling. The drop itself is handled on the GUI thread; the dropped item is loaded on the
// user-initiated pool, and onDrop is called there, so a callback that touches widgets must hand
// over to the GUI thread itself.
//
// The drag's items are its URLs in order, then its image data, then an image object. A drop
// takes the first item of an image type as a file (a local image file, or image data written
// to a temporary file that lives only while onDrop runs); failing that, the first URL of any
// kind, as it is. Web URLs are handed on, never fetched.
class FinderDroppable : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isTargeted READ isTargeted NOTIFY isTargetedChanged)

public:
    using OnDrop = std::function<void(const QUrl &url)>;

    // What the target takes, in the order it names them.
    enum class ContentType { fileUrl, url, image };

    // Attaches to widget: it accepts drops and its drag events come here. The object is a
    // child of the widget.
    explicit FinderDroppable(QWidget *widget, OnDrop onDrop = {});

    QWidget *widget() const { return m_widget; }

    // True while an accepted drag hovers over the widget.
    bool isTargeted() const { return m_isTargeted; }

    // Taken when a drop starts its load; a later replacement does not reach that load.
    void setOnDrop(OnDrop onDrop) { m_onDrop = std::move(onDrop); }

    // The first of the target's content types, in their order, that the drag carries; none
    // when it carries none of them, and then the target does not take the drag.
    static std::optional<ContentType> firstContentType(const QMimeData *data);

    // The drop action: true when an item was found and its load started.
    bool performDrop(const QMimeData *data);

signals:
    void isTargetedChanged(bool isTargeted);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setTargeted(bool value);

    QWidget *m_widget;
    OnDrop m_onDrop;
    bool m_isTargeted = false;
};

// A FinderDroppable that decodes what is dropped: each dropped URL goes to droppedUrl (on the
// GUI thread, possibly after onDrop has run), and when it names a local file the image loader
// reads, the image goes to onDrop on the pool thread.
class FinderImageDroppable : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isTargeted READ isTargeted NOTIFY isTargetedChanged)
    Q_PROPERTY(QUrl droppedUrl READ droppedUrl WRITE setDroppedUrl NOTIFY droppedUrlChanged)

public:
    using OnDrop = std::function<void(const QImage &image)>;

    explicit FinderImageDroppable(QWidget *widget, std::optional<QSizeF> forceSize = std::nullopt, OnDrop onDrop = {});

    QWidget *widget() const { return m_droppable->widget(); }
    bool isTargeted() const { return m_droppable->isTargeted(); }

    // For an image data item this names its temporary file, which may be gone when read.
    const QUrl &droppedUrl() const { return m_droppedUrl; }
    void setDroppedUrl(const QUrl &url);

    // Kept for the caller; nothing here reads it.
    const std::optional<QSizeF> &forceSize() const { return m_forceSize; }
    void setForceSize(const std::optional<QSizeF> &size) { m_forceSize = size; }

    void setOnDrop(OnDrop onDrop);

    bool performDrop(const QMimeData *data) { return m_droppable->performDrop(data); }

signals:
    void isTargetedChanged(bool isTargeted);
    void droppedUrlChanged(const QUrl &url);

private:
    FinderDroppable *m_droppable; // a child of this object, so the two go together
    QUrl m_droppedUrl;
    std::optional<QSizeF> m_forceSize;
};

} // namespace tolvera
