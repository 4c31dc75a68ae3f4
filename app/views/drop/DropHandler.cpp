#include "views/drop/DropHandler.h"

#include "concurrency/TaskPools.h"
#include "diagnostics/Print.h"
#include "image/ImageLoader.h"

#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPointer>
#include <QTemporaryFile>
#include <QThreadPool>
#include <QWidget>

#include <memory>

namespace tolvera {

namespace {

bool isImageType(const QMimeType &type)
{
    if (type.name().startsWith(QLatin1String("image/")))
        return true;
    for (const QString &ancestor : type.allAncestors()) {
        if (ancestor.startsWith(QLatin1String("image/")))
            return true;
    }
    return false;
}

// One dragged item of an image type, copied out of the drag's data on the GUI thread: the
// data belongs to the drag and is gone once the event has been handled.
struct ImageItem {
    QString localPath; // a file of an image type
    QByteArray data;   // raw image data, or
    QImage object;     // an image object from a drag inside the application
    QString suffix;    // of the temporary file the data is written to
};

// The drag's items in order: each URL, then its image data. The first of an image type wins.
std::optional<ImageItem> firstImageItem(const QMimeData *mime)
{
    if (!mime)
        return std::nullopt;
    const QMimeDatabase database;
    if (mime->hasUrls()) {
        for (const QUrl &url : mime->urls()) {
            if (!url.isLocalFile())
                continue;
            const QString path = url.toLocalFile();
            if (QFileInfo(path).isFile() && isImageType(database.mimeTypeForFile(path)))
                return ImageItem{path, {}, {}, {}};
        }
    }
    for (const QString &format : mime->formats()) {
        const QMimeType type = database.mimeTypeForName(format);
        if (!type.isValid() || !isImageType(type))
            continue;
        const QByteArray bytes = mime->data(format);
        if (bytes.isEmpty())
            continue;
        const QString suffix = type.preferredSuffix();
        return ImageItem{{}, bytes, {}, suffix.isEmpty() ? QStringLiteral("img") : suffix};
    }
    if (mime->hasImage()) {
        const QImage image = qvariant_cast<QImage>(mime->imageData());
        if (!image.isNull())
            return ImageItem{{}, {}, image, QStringLiteral("png")};
    }
    return std::nullopt;
}

struct Reading {
    QImage image;
    QUrl url;
};

// The item's file load and its handler, on a pool thread. Image data gets a temporary file
// that lives only until it is decoded, as a file handed over by a drag would.
std::optional<Reading> readItem(const ImageItem &item)
{
    QUrl url;
    std::unique_ptr<QTemporaryFile> temporary;
    if (!item.localPath.isEmpty()) {
        url = QUrl::fromLocalFile(item.localPath);
    } else {
        temporary =
            std::make_unique<QTemporaryFile>(QDir(QDir::tempPath()).filePath("tolvera-drop-XXXXXX." + item.suffix));
        bool written = temporary->open();
        if (written)
            written = item.object.isNull() ? temporary->write(item.data) == item.data.size()
                                           : item.object.save(temporary.get(), "PNG");
        if (written)
            written = temporary->flush();
        if (!written)
            return std::nullopt;
        url = QUrl::fromLocalFile(temporary->fileName());
        temporary->close();
    }
    print("returning the public.image reading", QString::fromUtf8(url.toEncoded()));
    LoadedImage loaded = loadImage(url.toLocalFile());
    if (loaded.isNull())
        return std::nullopt;
    return Reading{std::move(loaded.image), url};
}

} // namespace

DropHandler::DropHandler(QObject *parent) : QObject(parent) {}

DropHandler::~DropHandler() = default;

void DropHandler::attachTo(QWidget *target)
{
    target->setAcceptDrops(true);
    target->installEventFilter(this);
}

bool DropHandler::eventFilter(QObject *watched, QEvent *event)
{
    return handleDragEvent(event) || QObject::eventFilter(watched, event);
}

bool DropHandler::handleDragEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::DragEnter:
        handleDragEnter(static_cast<QDragEnterEvent *>(event));
        return true;
    case QEvent::DragMove:
        handleDragMove(static_cast<QDragMoveEvent *>(event));
        return true;
    case QEvent::DragLeave:
        handleDragLeave(static_cast<QDragLeaveEvent *>(event));
        return true;
    case QEvent::Drop:
        handleDrop(static_cast<QDropEvent *>(event));
        return true;
    default:
        return false;
    }
}

void DropHandler::handleDragEnter(QDragEnterEvent *event)
{
    // Only drags that carry an image item make this the target at all.
    if (!hasImageItem(event->mimeData())) {
        event->ignore();
        return;
    }
    validateDrop(event->mimeData());
    dropEntered();
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void DropHandler::handleDragMove(QDragMoveEvent *event)
{
    // Moves only follow an accepted enter, so the drag is known to carry an image item.
    event->setDropAction(dropUpdated(event->position()));
    event->accept();
}

void DropHandler::handleDragLeave(QDragLeaveEvent *event)
{
    dropExited();
    event->accept();
}

void DropHandler::handleDrop(QDropEvent *event)
{
    if (performDrop(event->mimeData())) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
    // A drag ends over its target with a leave or with a drop, never both: after a drop the
    // drag has left all the same, and the window returns to its idle look.
    if (m_isActive)
        dropExited();
}

bool DropHandler::validateDrop(const QMimeData *data)
{
    preloadDrop(data);
    return true;
}

void DropHandler::dropEntered()
{
    setIsActive(true);
}

Qt::DropAction DropHandler::dropUpdated(const QPointF &location)
{
    setMousePoint(location);
    return Qt::CopyAction;
}

void DropHandler::dropExited()
{
    printLine("exited");
    resetDrag();
}

bool DropHandler::performDrop(const QMimeData *data)
{
    return acceptDrop(data);
}

void DropHandler::resetDrag()
{
    setPendingImage({});
    setMousePoint(std::nullopt);
    setIsActive(false);
    printLine("HEJsa");
}

bool DropHandler::preloadDrop(const QMimeData *data)
{
    printLine("validate");
    std::optional<ImageItem> item = firstImageItem(data);
    if (!item)
        return true;
    QPointer<DropHandler> weakSelf(this);
    userInitiatedPool().start([weakSelf, item = std::move(*item)] {
        std::optional<Reading> reading = readItem(item);
        if (!reading)
            return;
        // The pointer is only looked at on the GUI thread, where the handler is destroyed.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weakSelf, image = std::move(reading->image)] {
                if (weakSelf)
                    weakSelf->setPendingImage(image);
            },
            Qt::QueuedConnection);
    });
    return true;
}

bool DropHandler::acceptDrop(const QMimeData *data)
{
    setDroppedImage(m_pendingImage);
    std::optional<ImageItem> item = firstImageItem(data);
    if (!item)
        return false;
    // The completion is taken now, on the GUI thread, so the load never reads the handler.
    userInitiatedPool().start([completion = m_completion, item = std::move(*item)] {
        std::optional<Reading> reading = readItem(item);
        if (reading && completion)
            completion(reading->image, reading->url);
    });
    return true;
}

bool DropHandler::hasImageItem(const QMimeData *data)
{
    if (!data)
        return false;
    // Like the item search, but without fetching any data: from another application that
    // is a transfer of its own.
    const QMimeDatabase database;
    for (const QUrl &url : data->urls()) {
        const QString path = url.isLocalFile() ? url.toLocalFile() : QString();
        if (!path.isEmpty() && QFileInfo(path).isFile() && isImageType(database.mimeTypeForFile(path)))
            return true;
    }
    for (const QString &format : data->formats()) {
        const QMimeType type = database.mimeTypeForName(format);
        if (type.isValid() && isImageType(type))
            return true;
    }
    return data->hasImage();
}

void DropHandler::setPendingImage(const QImage &image)
{
    if (image.isNull() && m_pendingImage.isNull())
        return;
    m_pendingImage = image;
    emit pendingImageChanged();
}

void DropHandler::setMousePoint(const std::optional<QPointF> &point)
{
    if (point == m_mousePoint)
        return;
    m_mousePoint = point;
    emit mousePointChanged();
}

void DropHandler::setDroppedImage(const QImage &image)
{
    if (image.isNull() && m_droppedImage.isNull())
        return;
    m_droppedImage = image;
    emit droppedImageChanged();
}

void DropHandler::setIsActive(bool value)
{
    if (value == m_isActive)
        return;
    m_isActive = value;
    emit isActiveChanged();
}

QVariant DropHandler::mousePointValue() const
{
    return m_mousePoint ? QVariant(*m_mousePoint) : QVariant();
}

} // namespace tolvera
