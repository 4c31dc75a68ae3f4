#pragma once

// Drags and drops as the window system would deliver them, sent straight to a widget.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QImage>
#include <QMimeData>
#include <QTemporaryDir>
#include <QUrl>
#include <QWidget>

#include <utility>

namespace dropevents {

inline QByteArray pngBytes(QSize size, QColor colour = Qt::darkCyan)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Image data as another application offers it; the tests expect 30 by 20 and 24 by 16.
inline void addPngData(QMimeData &mime)
{
    mime.setData("image/png", pngBytes({30, 20}));
}
inline void addImageObject(QMimeData &mime)
{
    QImage image(24, 16, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::magenta);
    mime.setImageData(image);
}

inline bool sendEnter(QWidget *target, const QMimeData *mime)
{
    QDragEnterEvent event(QPoint(10, 10), Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
    return event.isAccepted();
}

inline std::pair<bool, Qt::DropAction> sendMove(QWidget *target, const QMimeData *mime, QPoint position = {20, 25})
{
    QDragMoveEvent event(position, Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
    return {event.isAccepted(), event.dropAction()};
}

inline void sendLeave(QWidget *target)
{
    QDragLeaveEvent event;
    QCoreApplication::sendEvent(target, &event);
}

inline bool sendDrop(QWidget *target, const QMimeData *mime)
{
    QDropEvent event(QPointF(40, 30), Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
    return event.isAccepted();
}

// A file in the test's folder; empty when it could not be written.
inline QUrl writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &contents)
{
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size())
        return {};
    return QUrl::fromLocalFile(file.fileName());
}

inline QUrl writeTextFile(const QTemporaryDir &dir)
{
    return writeFile(dir, QStringLiteral("notes.txt"), "not an image\n");
}

// A PNG by name and by its first bytes, cut short: an image file that does not decode.
inline QUrl writeBrokenImage(const QTemporaryDir &dir)
{
    return writeFile(dir, QStringLiteral("broken.png"), pngBytes({8, 8}).left(40));
}

} // namespace dropevents
