/*
 * Lets a widget's image be dragged out, either with a temporary PNG file or as plain image data,
 * and can open such a file on the desktop. DragSource watches the widget's mouse events and calls
 * the virtual startDrag once a press has moved far enough; the subclasses build the mime data and
 * pass it to runDrag, which ends in runDragFrom. FinderDraggable starts encoding in setImage and
 * keys the result by the image's cacheKey, so that writeFile and pngData can reuse it. Its
 * startDrag waits for worker threads and therefore checks afterwards that the object still exists.
 */
#include "views/dragout/FinderDraggable.h"

#include "views/common/AwaitFuture.h"

#include "concurrency/TaskPools.h"
#include "diagnostics/Print.h"
#include "image/PngFiles.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QUuid>
#include <QWidget>
#include <QtConcurrent/QtConcurrentRun>

namespace tolvera {

namespace {

const QString pngType = QStringLiteral("image/png");

// The image under its own type and as image/png. The PNG is encoded only if a target asks for
// it, so starting the drag costs no encoding of a full-size result.
class ImageMimeData : public QMimeData
{
public:
    explicit ImageMimeData(const QImage &image, std::optional<QByteArray> png = std::nullopt) : m_png(std::move(png))
    {
        setImageData(image);
    }

    QStringList formats() const override
    {
        // The base class lists only data already stored, so the PNG type has to be added by hand
        // for a target to find it.
        QStringList list = QMimeData::formats();
        if (!list.contains(pngType))
            list << pngType;
        return list;
    }

    bool hasFormat(const QString &mimeType) const override { return formats().contains(mimeType); }

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType type) const override
    {
        if (mimeType != pngType)
            return QMimeData::retrieveData(mimeType, type);
        // Encoded at most once and then kept, which is why m_png is mutable in this const method.
        // imageData() comes back here under Qt's own image type and goes to the base class, so the
        // call does not loop.
        if (!m_png)
            m_png = pngData(qvariant_cast<QImage>(imageData()));
        return *m_png;
    }

private:
    mutable std::optional<QByteArray> m_png;
};

QString temporaryFileName(const std::optional<QString> &preferredFilename)
{
    if (preferredFilename)
        return *preferredFilename;
    // A UUID that begins with 3f2a gives Upscaled Image 3F2A.png.
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return QStringLiteral("Upscaled Image ") + uuid.left(4) + QStringLiteral(".png");
}

// Small enough to stay out of the way of the drop target under the pointer.
constexpr int dragPictureSide = 96;

Qt::DropAction runDragFrom(QWidget *source, std::unique_ptr<QMimeData> data, const QImage &image,
                           const DragExecutor &executor)
{
    QPointer<QDrag> drag = new QDrag(source);
    drag->setMimeData(data.release());
    const qreal ratio = source->devicePixelRatioF();
    // Scaled in device pixels and then marked with the ratio, to stay sharp. At ratio 2 a 4000 x
    // 3000 image is scaled to 192 x 144 pixels and shown as 96 x 72 points, with the hot spot in
    // the middle at (48, 36).
    QPixmap picture = QPixmap::fromImage(
        image.scaled(QSize(dragPictureSide, dragPictureSide) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    picture.setDevicePixelRatio(ratio);
    drag->setPixmap(picture);
    drag->setHotSpot(QPoint(int(picture.width() / ratio / 2), int(picture.height() / ratio / 2)));
    // The executor is empty until setDragExecutor is called; the real drag loop runs then.
    const Qt::DropAction action = executor ? executor(*drag) : execDrag(*drag);
    // The drag loop may have scheduled its own deletion already; deleting it later either way
    // keeps one drag object per drag instead of one per drag for the widget's lifetime.
    if (drag)
        drag->deleteLater();
    return action;
}

} // namespace

Qt::DropAction execDrag(QDrag &drag)
{
    return drag.exec(Qt::CopyAction);
}

std::optional<QUrl> writeTemporaryPNG(const QImage &image, const std::optional<QString> &preferredFilename)
{
    return writeTemporaryPNGData(pngData(image), preferredFilename);
}

std::optional<QUrl> writeTemporaryPNGData(const QByteArray &data, const std::optional<QString> &preferredFilename)
{
    if (data.isEmpty())
        return std::nullopt;
    const QString path = QDir(QDir::tempPath()).filePath(temporaryFileName(preferredFilename));
    // The rename of the save file replaces an earlier file; whatever else sits under the name,
    // a folder for one, is left alone and the write fails.
    QString error;
    if (!writeFileReplacing(path, data, &error)) {
        print(error);
        return std::nullopt;
    }
    return QUrl::fromLocalFile(path);
}

std::unique_ptr<QMimeData> makeDragItemProvider(const QImage &image, const std::optional<QString> &preferredFilename)
{
    return makeDragItemProvider(image, pngData(image), preferredFilename);
}

std::unique_ptr<QMimeData> makeDragItemProvider(const QImage &image, const QByteArray &png,
                                                const std::optional<QString> &preferredFilename)
{
    const std::optional<QUrl> url = writeTemporaryPNGData(png, preferredFilename);
    if (!url)
        return nullptr;
    auto data = std::make_unique<ImageMimeData>(image, png);
    data->setUrls({*url});
    return data;
}

bool openTemporaryPNG(const QImage &image, const std::optional<QString> &preferredFilename)
{
    const std::optional<QUrl> url = writeTemporaryPNG(image, preferredFilename);
    if (!url)
        return false;
    QDesktopServices::openUrl(*url);
    return true;
}

std::unique_ptr<QMimeData> makeImageObjectMimeData(const QImage &image)
{
    return std::make_unique<ImageMimeData>(image);
}

Qt::DropAction startImageObjectDrag(QWidget *source, const QImage &image, const DragExecutor &executor)
{
    if (!source || image.isNull())
        return Qt::IgnoreAction;
    return runDragFrom(source, makeImageObjectMimeData(image), image, executor);
}

// MARK: DragSource

DragSource::DragSource(QWidget *widget) : QObject(widget), m_widget(widget)
{
    widget->installEventFilter(this);
}

void DragSource::setDragExecutor(DragExecutor executor)
{
    m_executor = std::move(executor);
}

bool DragSource::canDrag() const
{
    return m_enabled && m_widget->isEnabled();
}

bool DragSource::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_widget)
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        // The position is kept only if a drag could start at the time of the press.
        if (mouse->button() == Qt::LeftButton && canDrag())
            m_pressPosition = mouse->position().toPoint();
        return false;
    }
    case QEvent::MouseMove: {
        if (!m_pressPosition)
            return false;
        auto *mouse = static_cast<QMouseEvent *>(event);
        // Counted as horizontal plus vertical distance: with a drag distance of 10, a move of 6
        // across and 4 down starts the drag, while 5 and 4 does not.
        if ((mouse->position().toPoint() - *m_pressPosition).manhattanLength() < QApplication::startDragDistance())
            return false;
        // One drag per press: the rest of this press's moves belong to the drag.
        m_pressPosition.reset();
        // Asked again, as the state may have changed since the press. startDrag may process events
        // before it returns; moves arriving then find no press position and cannot start a second
        // drag.
        if (canDrag())
            startDrag();
        return true;
    }
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
            m_pressPosition.reset();
        return false;
    default:
        return false;
    }
}

Qt::DropAction DragSource::runDrag(std::unique_ptr<QMimeData> data, const QImage &image)
{
    return runDragFrom(m_widget, std::move(data), image, m_executor);
}

// MARK: FinderDraggable

FinderDraggable::FinderDraggable(QWidget *widget) : DragSource(widget) {}

FinderDraggable::~FinderDraggable() = default;

void FinderDraggable::setImage(const QImage &image)
{
    m_image = image;
    const qint64 key = image.isNull() ? -1 : image.cacheKey();
    // Copies of an image share its cacheKey, so setting the same image again keeps the encoding
    // that is done or under way. A null image has the key -1, the same as at construction.
    if (key == m_pngKey)
        return;
    m_pngKey = key;
    // A replaced encoding that is still running is not stopped; its result is just no longer held
    // here.
    m_png = image.isNull() ? QFuture<QByteArray>()
                           : QtConcurrent::run(&userInitiatedPool(), [image] { return tolvera::pngData(image); });
}

QByteArray FinderDraggable::pngData(const QImage &image) const
{
    // result() blocks the calling thread until the encoding is done, and leaves the data in place
    // for later calls.
    if (!image.isNull() && image.cacheKey() == m_pngKey && m_png.isValid())
        return m_png.result();
    return tolvera::pngData(image);
}

bool FinderDraggable::encodingPending() const
{
    return m_png.isValid() && !m_png.isFinished();
}

std::optional<QUrl> FinderDraggable::writeFile(const QImage &image, const std::optional<QString> &preferredFilename) const
{
    // The future is copied and no member is used after this statement, so the object may be
    // deleted during the waits below. The arguments are references and must outlive those waits;
    // startDrag passes local copies.
    QFuture<QByteArray> png = !image.isNull() && image.cacheKey() == m_pngKey && m_png.isValid()
                                  ? m_png
                                  : QtConcurrent::run(&userInitiatedPool(), [image] { return tolvera::pngData(image); });
    const QByteArray data = awaitKeepingWindowAlive(png);
    if (data.isEmpty())
        return std::nullopt;
    // The write ends with a flush to the disk, which can take long on a busy one.
    const QString path = QDir(QDir::tempPath()).filePath(temporaryFileName(preferredFilename));
    const QString error = awaitKeepingWindowAlive(QtConcurrent::run(&userInitiatedPool(), [path, data] {
        QString reason;
        return writeFileReplacing(path, data, &reason) ? QString() : reason;
    }));
    if (!error.isEmpty()) {
        print(error);
        return std::nullopt;
    }
    return QUrl::fromLocalFile(path);
}

bool FinderDraggable::canDrag() const
{
    return DragSource::canDrag() && !m_image.isNull();
}

bool FinderDraggable::startDrag()
{
    if (!canDrag())
        return false;
    // Copies, so that whatever perform changes in the caller's state does not change what
    // this drag carries.
    const QImage image = m_image;
    const std::optional<QString> name = m_preferredFilename;
    // The export is reported only for a file that exists.
    QPointer<FinderDraggable> self(this);
    const std::optional<QUrl> url = writeFile(image, name);
    // The object can be gone once writeFile has waited, so no member may be touched before this
    // check.
    if (!url || !self)
        return false;
    // writeFile has already waited for the encoding, so this returns at once as long as the same
    // image is still set.
    auto data = std::make_unique<ImageMimeData>(image, pngData(image));
    data->setUrls({*url});
    if (m_perform)
        m_perform();
    // perform is the caller's code and may delete this object too.
    if (!self)
        return false;
    runDrag(std::move(data), image);
    return true;
}

// MARK: ImageObjectDraggable

ImageObjectDraggable::ImageObjectDraggable(QWidget *widget) : DragSource(widget) {}

bool ImageObjectDraggable::canDrag() const
{
    return DragSource::canDrag() && !m_image.isNull();
}

bool ImageObjectDraggable::startDrag()
{
    if (!canDrag())
        return false;
    // No PNG is encoded here; the mime data does that if the drop target asks for one.
    runDrag(makeImageObjectMimeData(m_image), m_image);
    return true;
}

} // namespace tolvera
