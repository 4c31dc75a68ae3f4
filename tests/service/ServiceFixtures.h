#pragma once

#include "TestPaths.h"

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QList>
#include <QMetaType>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdlib>

#include <sys/stat.h>

// One file of a case's folder: an image in a format (whatever its name says), a text file
// when the format is empty, or a folder. A JPEG may carry an orientation tag (1 to 8); an
// image may be cut off after half its bytes, as by an interrupted copy.
struct SourceFile {
    QString name;
    QByteArray format;
    QSize size;
    int exifOrientation = 0;
    bool cutInHalf = false;
};
Q_DECLARE_METATYPE(SourceFile)
Q_DECLARE_METATYPE(QList<SourceFile>)

namespace servicefixtures {

inline SourceFile image(const QString &name, const QByteArray &format, QSize size, int exifOrientation = 0)
{
    return {name, format, size, exifOrientation};
}
inline SourceFile truncated(const QString &name, const QByteArray &format, QSize size)
{
    return {name, format, size, 0, true};
}
inline SourceFile text(const QString &name) { return {name, {}, {}}; }
inline SourceFile folder(const QString &name) { return {name, "folder", {}}; }
// A named pipe: opening it for reading waits until someone writes.
inline SourceFile fifo(const QString &name) { return {name, "fifo", {}}; }

// Every pixel different from its neighbours, so a shifted or scaled-wrong result shows.
inline QImage pattern(QSize size)
{
    QImage picture(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            picture.setPixelColor(x, y, QColor((x * 37 + y * 11) % 256, (y * 53 + 90) % 256, ((x + y) * 29 + 40) % 256));
    return picture;
}

inline bool write(const QDir &dir, const SourceFile &file)
{
    const QString path = dir.filePath(file.name);
    if (file.format == "folder")
        return dir.mkdir(file.name);
    if (file.format == "fifo")
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
    if (file.format.isEmpty()) {
        QFile out(path);
        return out.open(QIODevice::WriteOnly) && out.write("A note, not a picture.\n") > 0;
    }
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, file.format);
    if (file.format == "jpeg")
        writer.setQuality(100);
    if (!writer.write(pattern(file.size)))
        return false;
    if (file.exifOrientation) {
        // Qt's writer turns the pixels rather than tagging them, so the tag goes in by hand:
        // an APP1 segment right after the start marker, one big-endian IFD entry 0x0112.
        const char exif[] = {'\xFF', '\xE1', 0, 34, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8,
                             0, 1, 1, 0x12, 0, 3, 0, 0, 0, 1, 0, char(file.exifOrientation), 0, 0, 0, 0, 0, 0};
        data.insert(2, exif, sizeof exif);
    }
    if (file.cutInHalf)
        data.truncate(data.size() / 2);
    QFile out(path);
    return out.open(QIODevice::WriteOnly) && out.write(data) == data.size();
}

// The request's pasteboard: names of the case's folder become its file URLs, anything with
// a scheme stays as written.
inline QList<QUrl> pasteboard(const QDir &dir, const QStringList &entries)
{
    QList<QUrl> urls;
    for (const QString &entry : entries)
        urls << (entry.contains(QLatin1String("://")) ? QUrl(entry) : QUrl::fromLocalFile(dir.filePath(entry)));
    return urls;
}

inline QStringList listing(const QDir &dir)
{
    return dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

inline QImage decoded(const QString &path)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    return reader.read();
}

// The fixture model enlarges by nearest neighbour, so each output pixel is the source pixel
// under it. Empty when they agree, else where they first differ.
inline QString nearestMismatch(const QImage &output, const QImage &source, int tolerance)
{
    const double scale = double(output.width()) / source.width();
    for (int y = 0; y < output.height(); ++y) {
        for (int x = 0; x < output.width(); ++x) {
            const QColor got = output.pixelColor(x, y);
            const QColor want = source.pixelColor(int(x / scale), int(y / scale));
            if (std::abs(got.red() - want.red()) > tolerance || std::abs(got.green() - want.green()) > tolerance ||
                std::abs(got.blue() - want.blue()) > tolerance)
                return QStringLiteral("pixel %1,%2 is %3, expected %4").arg(x).arg(y).arg(got.name(), want.name());
        }
    }
    return {};
}

// Stand-in for the photographic model: 16 by 16 in, 64 by 64 out.
// Empty: a resource folder without the photographic model.
inline testpaths::ScopedResourceDir fixtureResources(const QString &photoModel = QStringLiteral("upscaler16x4"))
{
    if (photoModel.isEmpty())
        return testpaths::ScopedResourceDir({{QStringLiteral("ISNetGeneral.onnx"), testpaths::fixtureModel(QStringLiteral("segmenter16"))}});
    return testpaths::ScopedResourceDir({{QStringLiteral("realesrgan512.onnx"), testpaths::fixtureModel(photoModel)}});
}

} // namespace servicefixtures
