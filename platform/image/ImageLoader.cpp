#include "ImageLoader.h"

#include <QBuffer>
#include <QByteArray>
#include <QColorSpace>
#include <QCoreApplication>
#include <QImageReader>

#include <algorithm>
#include <mutex>

namespace tolvera {

namespace {

// The reader's own allocation guard, in MiB, set to admit the largest image at 8 bytes per
// pixel (16-bit RGBA is what the PNG reader allocates for 16-bit files), with a little room
// for row padding. It also guards formats that cannot tell their size before decoding.
constexpr int allocationLimitMiB = int((maximumImagePixels * 8) >> 20) + 16;

void ensureAllocationLimit()
{
    static std::once_flag once;
    std::call_once(once, [] { QImageReader::setAllocationLimit(allocationLimitMiB); });
}

QString tr(const char *text)
{
    return QCoreApplication::translate("ImageLoader", text);
}

QString tooLargeError(QSize size)
{
    return tr("The image is too large: %1 × %2 pixels, more than %3 pixels")
        .arg(size.width())
        .arg(size.height())
        .arg(maximumImagePixels);
}

bool exceedsLimit(QSize size)
{
    return qint64(size.width()) * qint64(size.height()) > maximumImagePixels;
}

QImage normalized(QImage image)
{
    const bool alpha = image.hasAlphaChannel();
    const QColorSpace colorSpace = image.colorSpace();
    if (colorSpace.isValid() && colorSpace != QColorSpace(QColorSpace::SRgb)) {
        // Transform before dropping to 8 bits, so 16-bit sources keep their precision through
        // the transform; indexed and grey images become RGB first, which the transform needs.
        const bool deep = image.depth() > 32;
        image.convertTo(deep ? (alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                             : (alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32));
        image.convertToColorSpace(QColorSpace::SRgb);
    }
    image.convertTo(alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    return image;
}

LoadedImage read(QImageReader &reader)
{
    ensureAllocationLimit();
    // A file's content decides its format, so a PNG saved as .jpg still loads.
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    if (!reader.canRead())
        return {{}, tr("Cannot read the image: %1").arg(reader.errorString())};
    // The header's size is checked before decoding; rotation keeps the pixel count.
    const QSize size = reader.size();
    if (size.isValid() && exceedsLimit(size))
        return {{}, tooLargeError(size)};
    QImage image = reader.read();
    if (image.isNull())
        return {{}, tr("Cannot read the image: %1").arg(reader.errorString())};
    if (exceedsLimit(image.size()))
        return {{}, tooLargeError(image.size())};
    return {normalized(std::move(image)), {}};
}

} // namespace

LoadedImage loadImage(const QString &path)
{
    QImageReader reader(path);
    return read(reader);
}

LoadedImage loadImage(QIODevice *device)
{
    QImageReader reader(device);
    return read(reader);
}

LoadedImage loadImage(const QByteArray &data)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    return loadImage(&buffer);
}

QStringList readableImageNameFilters()
{
    QStringList patterns;
    for (const QByteArray &format : QImageReader::supportedImageFormats())
        patterns << "*." + QString::fromLatin1(format).toLower();
    patterns.sort();
    patterns.removeDuplicates();
    return {tr("Images (%1)").arg(patterns.join(' '))};
}

QStringList readableImageMimeTypes()
{
    QStringList types;
    for (const QByteArray &type : QImageReader::supportedMimeTypes())
        types << QString::fromLatin1(type);
    return types;
}

} // namespace tolvera
