#pragma once

#include <QByteArray>
#include <QFuture>
#include <QImage>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QDrag;
class QMimeData;
class QWidget;

namespace tolvera {

// Runs a prepared drag to its end and returns what the target did. Outside tests this is
// execDrag; tests put in their own to look at the drag's data without a real drag loop.
using DragExecutor = std::function<Qt::DropAction(QDrag &drag)>;
Qt::DropAction execDrag(QDrag &drag);

// Writes the image as a PNG file into the temporary directory: under preferredFilename exactly
// as given, or under "Upscaled Image XXXX.png" with four hexadecimal digits of a new UUID when
// there is none. A file of that name is replaced. Returns the file's URL, or nothing when the
// image gives no PNG data or the write fails; a failed write prints its reason.
std::optional<QUrl> writeTemporaryPNG(const QImage &image, const std::optional<QString> &preferredFilename);
// The same, for PNG data encoded already; empty data writes nothing.
std::optional<QUrl> writeTemporaryPNGData(const QByteArray &png, const std::optional<QString> &preferredFilename);

// writeTemporaryPNG, wrapped for a drag: the file's URL (text/uri-list) and the image itself
// for targets that take images. Null when no file was written.
std::unique_ptr<QMimeData> makeDragItemProvider(const QImage &image, const std::optional<QString> &preferredFilename);
// The same, with the image's PNG data encoded already.
std::unique_ptr<QMimeData> makeDragItemProvider(const QImage &image, const QByteArray &png,
                                                const std::optional<QString> &preferredFilename);

// The double-click: writes the temporary PNG synchronously and asks the desktop to open it in
// the default viewer. Returns whether a file was written and handed over.
bool openTemporaryPNG(const QImage &image, const std::optional<QString> &preferredFilename);

// An image object for a drag: image/png data (encoded only when a target asks for it) and the
// image itself; no file.
std::unique_ptr<QMimeData> makeImageObjectMimeData(const QImage &image);

// Drags the image out of source as an image object at once; no file and no usage event.
// Nothing happens for a null image.
Qt::DropAction startImageObjectDrag(QWidget *source, const QImage &image, const DragExecutor &executor = execDrag);

// Turns a left-button drag on a widget into a drag of its own: the press is passed on to the
// widget untouched (clicks and double-clicks keep working), and once the pointer has moved the
// platform's drag distance with the button held, startDrag() runs once for that press. The
// object is a child of the widget and watches its events until either goes.
class DragSource : public QObject
{
    Q_OBJECT

public:
    explicit DragSource(QWidget *widget);

    QWidget *widget() const { return m_widget; }

    // Off means the widget is not a drag source at all: nothing is prepared or written.
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }

    void setDragExecutor(DragExecutor executor);

    // Whether a drag gesture on the widget would start a drag now. A disabled widget (or one
    // in a disabled parent) is no drag source either.
    virtual bool canDrag() const;

    // What a drag gesture does once it passed the drag distance. True when a drag was handed
    // to the executor.
    virtual bool startDrag() = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    // Runs data as a drag from the widget, with a small picture of image under the pointer.
    Qt::DropAction runDrag(std::unique_ptr<QMimeData> data, const QImage &image);

private:
    QWidget *m_widget;
    bool m_enabled = true;
    DragExecutor m_executor;
    std::optional<QPoint> m_pressPosition; // while the left button is down and no drag started
};

// A widget's content dragged out as a temporary PNG file, for the file manager and any other
// target that takes files. The image's PNG is encoded on a worker thread as soon as the image
// is set, once per image, and the file is written on one too, so that a drag never freezes
// the window. At each drag start, in this order:
// the file is written, perform runs (the caller reports the export there), the drag runs. A
// failed write starts no drag and runs no perform. No file is written before a drag.
class FinderDraggable : public DragSource
{
    Q_OBJECT

public:
    using Perform = std::function<void()>;

    explicit FinderDraggable(QWidget *widget);
    ~FinderDraggable() override;

    const QImage &image() const { return m_image; }
    void setImage(const QImage &image);

    // The image's PNG data: the encoding made for it when it was set (waiting for it if it is
    // still under way), or a fresh one for any other image.
    QByteArray pngData(const QImage &image) const;
    // Whether the PNG of the current image is still being encoded.
    bool encodingPending() const;

    // writeTemporaryPNG for this image and file name, with the encoding made for the image;
    // the encoding and the write run on worker threads while the window goes on painting.
    std::optional<QUrl> writeFile(const QImage &image, const std::optional<QString> &preferredFilename) const;

    const std::optional<QString> &preferredFilename() const { return m_preferredFilename; }
    void setPreferredFilename(const std::optional<QString> &name) { m_preferredFilename = name; }

    void setPerform(Perform perform) { m_perform = std::move(perform); }

    // A null image gives no drag, so it is no drag source either.
    bool canDrag() const override;
    bool startDrag() override;

private:
    QImage m_image;
    std::optional<QString> m_preferredFilename;
    Perform m_perform;
    QFuture<QByteArray> m_png;
    qint64 m_pngKey = -1;
};

// A widget that drags the image out as an image object (startImageObjectDrag).
class ImageObjectDraggable : public DragSource
{
    Q_OBJECT

public:
    explicit ImageObjectDraggable(QWidget *widget);

    const QImage &image() const { return m_image; }
    void setImage(const QImage &image) { m_image = image; }

    bool canDrag() const override;
    bool startDrag() override;

private:
    QImage m_image;
};

} // namespace tolvera
