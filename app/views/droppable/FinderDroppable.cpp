#include "views/droppable/FinderDroppable.h"

#include "views/drop/DropHandler.h"

#include "concurrency/TaskPools.h"
#include "diagnostics/Print.h"
#include "image/ImageLoader.h"

#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPointer>
#include <QTemporaryFile>
#include <QThreadPool>
#include <QWidget>

namespace tolvera {

namespace {

// One item of an image type, copied out of the drag on the GUI thread: the drag's data is gone
// once its event has been handled.
struct ImageItem {
    QUrl file;       // a local image file, or
    QByteArray data; // encoded image data, or
    QImage object;   // an image object from a drag inside the application
    QString suffix;  // of the temporary file that data or object is written to
};

// The window's drop target decides what an image file is; both targets agree by asking it.
bool isImageFile(const QUrl &url)
{
    if (!url.isLocalFile())
        return false;
    QMimeData single;
    single.setUrls({url});
    return DropHandler::hasImageItem(&single);
}

// Encoded image data that the image loader reads, in the drag's order of formats.
std::optional<QString> firstImageFormat(const QMimeData *data)
{
    const QStringList readable = readableImageMimeTypes();
    for (const QString &format : data->formats()) {
        if (readable.contains(format))
            return format;
    }
    return std::nullopt;
}

std::optional<ImageItem> firstImageItem(const QMimeData *data)
{
    for (const QUrl &url : data->urls()) {
        if (isImageFile(url))
            return ImageItem{url, {}, {}, {}};
    }
    if (const std::optional<QString> format = firstImageFormat(data)) {
        const QByteArray bytes = data->data(*format);
        if (!bytes.isEmpty()) {
            const QString suffix = QMimeDatabase().mimeTypeForName(*format).preferredSuffix();
            return ImageItem{{}, bytes, {}, suffix.isEmpty() ? QStringLiteral("img") : suffix};
        }
    }
    if (data->hasImage()) {
        const QImage image = qvariant_cast<QImage>(data->imageData());
        if (!image.isNull())
            return ImageItem{{}, {}, image, QStringLiteral("png")};
    }
    return std::nullopt;
}

void deliverImageFile(const QUrl &url, const FinderDroppable::OnDrop &onDrop)
{
    printLine("returning the public.image reading");
    if (onDrop)
        onDrop(url);
}

// The item's file representation, on a pool thread. A temporary file lives only until onDrop
// returns, as a file handed over by a drag would; when none can be written, no URL arrives.
void loadFileRepresentation(const ImageItem &item, const FinderDroppable::OnDrop &onDrop)
{
    if (!item.file.isEmpty()) {
        deliverImageFile(item.file, onDrop);
        return;
    }
    QTemporaryFile temporary(QDir(QDir::tempPath()).filePath("tolvera-drop-XXXXXX." + item.suffix));
    bool written = temporary.open();
    if (written)
        written =
            item.object.isNull() ? temporary.write(item.data) == item.data.size() : item.object.save(&temporary, "PNG");
    if (written)
        written = temporary.flush();
    if (!written)
        return;
    temporary.close(); // the name stays taken until the object goes
    deliverImageFile(QUrl::fromLocalFile(temporary.fileName()), onDrop);
}

// The URL object, on a pool thread. A line of the drag's URL list that does not parse is the
// load's error.
void loadUrlObject(const QUrl &url, const FinderDroppable::OnDrop &onDrop)
{
    if (!url.isValid()) {
        print("error", url.errorString());
        return;
    }
    printLine("returning the URL reading");
    if (onDrop)
        onDrop(url);
}

} // namespace

FinderDroppable::FinderDroppable(QWidget *widget, OnDrop onDrop)
    : QObject(widget), m_widget(widget), m_onDrop(std::move(onDrop))
{
    widget->setAcceptDrops(true);
    widget->installEventFilter(this);
}

std::optional<FinderDroppable::ContentType> FinderDroppable::firstContentType(const QMimeData *data)
{
    if (!data)
        return std::nullopt;
    const QList<QUrl> urls = data->urls();
    for (const QUrl &url : urls) {
        if (url.isLocalFile())
            return ContentType::fileUrl;
    }
    if (!urls.isEmpty())
        return ContentType::url;
    if (firstImageFormat(data) || data->hasImage())
        return ContentType::image;
    return std::nullopt;
}

bool FinderDroppable::performDrop(const QMimeData *data)
{
    if (!data)
        return false;
    // The callback is taken now, on the GUI thread, so the load never reads this object.
    if (std::optional<ImageItem> item = firstImageItem(data)) {
        userInitiatedPool().start(
            [item = std::move(*item), onDrop = m_onDrop] { loadFileRepresentation(item, onDrop); });
        return true;
    }
    const QList<QUrl> urls = data->urls();
    if (urls.isEmpty())
        return false;
    userInitiatedPool().start([url = urls.first(), onDrop = m_onDrop] { loadUrlObject(url, onDrop); });
    return true;
}

bool FinderDroppable::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::DragEnter: {
        auto *enter = static_cast<QDragEnterEvent *>(event);
        if (firstContentType(enter->mimeData())) {
            enter->setDropAction(Qt::CopyAction);
            enter->accept();
            setTargeted(true);
        } else {
            enter->ignore();
        }
        return true;
    }
    case QEvent::DragMove: {
        auto *move = static_cast<QDragMoveEvent *>(event);
        if (m_isTargeted) {
            move->setDropAction(Qt::CopyAction);
            move->accept();
        } else {
            move->ignore();
        }
        return true;
    }
    case QEvent::DragLeave:
        setTargeted(false);
        event->accept();
        return true;
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        if (performDrop(drop->mimeData())) {
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
        } else {
            drop->ignore();
        }
        // A drag ends with a leave or with a drop, never both.
        setTargeted(false);
        return true;
    }
    default:
        return QObject::eventFilter(watched, event);
    }
}

void FinderDroppable::setTargeted(bool value)
{
    if (value == m_isTargeted)
        return;
    m_isTargeted = value;
    emit isTargetedChanged(value);
}

FinderImageDroppable::FinderImageDroppable(QWidget *widget, std::optional<QSizeF> forceSize, OnDrop onDrop)
    : QObject(widget), m_droppable(new FinderDroppable(widget)), m_forceSize(forceSize)
{
    m_droppable->setParent(this);
    connect(m_droppable, &FinderDroppable::isTargetedChanged, this, &FinderImageDroppable::isTargetedChanged);
    setOnDrop(std::move(onDrop));
}

void FinderImageDroppable::setDroppedUrl(const QUrl &url)
{
    if (url == m_droppedUrl)
        return;
    m_droppedUrl = url;
    emit droppedUrlChanged(url);
}

void FinderImageDroppable::setOnDrop(OnDrop onDrop)
{
    // Runs on the pool thread inside the file's load, while a temporary file still exists.
    m_droppable->setOnDrop(
        [weakSelf = QPointer<FinderImageDroppable>(this), onDrop = std::move(onDrop)](const QUrl &url) {
            // The pointer is only looked at on the GUI thread, where this object is destroyed.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [weakSelf, url] {
                    if (weakSelf)
                        weakSelf->setDroppedUrl(url);
                },
                Qt::QueuedConnection);
            // Only local files are read: a web URL is handed on, never fetched.
            if (!url.isLocalFile())
                return;
            const LoadedImage loaded = loadImage(url.toLocalFile());
            if (!loaded.isNull() && onDrop)
                onDrop(loaded.image);
        });
}

} // namespace tolvera
