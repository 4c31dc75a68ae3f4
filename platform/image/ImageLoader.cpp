#include "ImageLoader.h"

#include "ColorManagement.h"
#include "EmbeddedMetadata.h"
#include "HeifImages.h"
#include "ImageIntegrity.h"

#include <QBuffer>
#include <QByteArray>
#include <QColorSpace>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QImageIOHandler>
#include <QImageReader>
#include <QList>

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

// The EXIF orientation as the turn and mirror that make the image upright.
QImageIOHandler::Transformations transformationFor(int orientation)
{
    switch (orientation) {
    case 2: return QImageIOHandler::TransformationMirror;
    case 3: return QImageIOHandler::TransformationRotate180;
    case 4: return QImageIOHandler::TransformationFlip;
    case 5: return QImageIOHandler::TransformationFlipAndRotate90;
    case 6: return QImageIOHandler::TransformationRotate90;
    case 7: return QImageIOHandler::TransformationMirrorAndRotate90;
    case 8: return QImageIOHandler::TransformationRotate270;
    default: return QImageIOHandler::TransformationNone;
    }
}

QImage transformed(QImage image, QImageIOHandler::Transformations transformation)
{
    if (transformation == QImageIOHandler::TransformationNone)
        return image;
    if (transformation == QImageIOHandler::TransformationRotate270)
        return image.transformed(QTransform().rotate(270));
    image = std::move(image).mirrored(transformation.testFlag(QImageIOHandler::TransformationMirror),
                                      transformation.testFlag(QImageIOHandler::TransformationFlip));
    if (transformation.testFlag(QImageIOHandler::TransformationRotate90))
        image = image.transformed(QTransform().rotate(90));
    return image;
}

// The reader turns JPEG and TIFF images itself, and a HEIF decoder applies the container's
// own rotation and mirror, beside which the EXIF tag only tells. For the other containers
// the tag is applied here, unless the reader says it turned the image already.
bool readerAppliesOrientation(const QByteArray &format)
{
    static const QList<QByteArray> formats{"jpeg", "jpg", "tiff", "tif", "heif", "heic", "avif"};
    return formats.contains(format);
}

QImage colorManaged(QImage image, const QByteArray &iccProfile)
{
    const QColorSpace colorSpace = image.colorSpace();
    if (colorSpace.isValid()) {
        if (colorSpace == QColorSpace(QColorSpace::SRgb))
            return image;
        // Transform before dropping to 8 bits, so 16-bit sources keep their precision through
        // the transform; indexed and grey images become RGB first, which the transform needs.
        const bool alpha = image.hasAlphaChannel();
        const bool deep = image.depth() > 32;
        image.convertTo(deep ? (alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                             : (alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32));
        image.convertToColorSpace(QColorSpace::SRgb);
        return image;
    }
    // A profile Qt's colour space cannot read (table-based ones): the colour engine reads it.
    // Qt's own transform comes first, being several times faster.
    if (!iccProfile.isEmpty()) {
        QImage converted = convertedToSRgb(image, iccProfile);
        if (!converted.isNull())
            return converted;
    }
    return image;
}

QImage normalized(QImage image)
{
    const bool alpha = image.hasAlphaChannel();
    image.convertTo(alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    return image;
}

QString unreadableError(const QString &reason)
{
    return tr("Cannot read the image: %1").arg(reason);
}

// The longest file read: an uncompressed 16-bit RGBA image at the pixel limit, with room
// for metadata. Anything longer is refused before it takes memory.
constexpr qint64 maximumFileBytes = maximumImagePixels * 8 + (qint64(64) << 20);

QString fileTooLargeError(qint64 bytes)
{
    return tr("The image file is too large: %1 bytes, more than %2 bytes").arg(bytes).arg(maximumFileBytes);
}

// The header alone, on a device that can seek back: an image or a file that is too large
// is refused without reading the file. An empty error when the whole file may be read.
QString refusalFromHeader(QIODevice *device)
{
    const qint64 start = device->pos();
    // The image reader knows no HEIF; its decoder checks the size itself.
    if (isHeifData(device->peek(4096)))
        return device->size() - start > maximumFileBytes ? fileTooLargeError(device->size() - start) : QString();
    QString refusal;
    {
        QImageReader header(device);
        header.setDecideFormatFromContent(true);
        const QSize size = header.size();
        if (!header.canRead())
            refusal = unreadableError(header.errorString());
        else if (size.isValid() && exceedsLimit(size))
            refusal = tooLargeError(size);
        else if (device->size() - start > maximumFileBytes)
            refusal = fileTooLargeError(device->size() - start);
    }
    if (refusal.isEmpty() && !device->seek(start))
        refusal = unreadableError(device->errorString());
    return refusal;
}

// Phones' HEIC photos and the web's AVIF images, through libheif, which applies the files' own
// rotation and mirror.
LoadedImage readHeif(const QByteArray &data)
{
    HeifImage heif = decodeHeif(data, maximumImagePixels);
    if (heif.tooLarge.isValid())
        return {{}, tooLargeError(heif.tooLarge)};
    if (heif.image.isNull())
        return {{}, unreadableError(heif.error)};
    return {normalized(colorManaged(std::move(heif.image), heif.iccProfile)), {}};
}

LoadedImage read(const QByteArray &data)
{
    ensureAllocationLimit();
    if (isHeifData(data))
        return readHeif(data);
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // A file's content decides its format, so a PNG saved as .jpg still loads.
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    if (!reader.canRead())
        return {{}, unreadableError(reader.errorString())};
    // The header's size is checked before decoding; rotation keeps the pixel count.
    const QSize size = reader.size();
    if (size.isValid() && exceedsLimit(size))
        return {{}, tooLargeError(size)};
    if (imageDataEndsEarly(data))
        return {{}, unreadableError(tr("the image data ends early"))};
    const QByteArray format = reader.format();
    // The image reader's TIFF decoder leaves a CMYK profile unused, and reads no 16-bit CMYK at
    // all: with a profile, the colour engine reads such files in its place.
    QImage image = format == "tiff" || format == "tif" ? decodeCmykTiff(data, maximumImagePixels) : QImage();
    const bool cmykTiff = !image.isNull();
    // The BMP decoder leaves the pixels it never writes (run-length skips, an early end of the
    // bitmap) as it finds them; given a cleared image of the header's size and format, it
    // writes into that instead of into uninitialised memory.
    if (const QImage::Format pixels = reader.imageFormat();
        format == "bmp" && size.isValid() && pixels != QImage::Format_Invalid) {
        image = QImage(size, pixels);
        image.fill(0);
    }
    if (!cmykTiff && !reader.read(&image))
        image = QImage();
    if (image.isNull())
        return {{}, unreadableError(reader.errorString())};
    if (exceedsLimit(image.size()))
        return {{}, tooLargeError(image.size())};

    const EmbeddedMetadata metadata = readEmbeddedMetadata(data);
    if (cmykTiff) {
        image = transformed(std::move(image), reader.transformation());
    } else if (format == "jpeg" || format == "jpg") {
        // Qt's decoder turns CMYK into RGB without the profile; the colour engine uses it.
        QImage cmyk = decodeCmykJpeg(data, metadata.iccProfile);
        if (!cmyk.isNull())
            image = transformed(std::move(cmyk), reader.transformation());
    }
    image = normalized(colorManaged(std::move(image), metadata.iccProfile));
    // Turned at 8 bits: a copy of a 16-bit image at the pixel limit would take another GiB.
    if (reader.transformation() == QImageIOHandler::TransformationNone && !readerAppliesOrientation(format))
        image = transformed(std::move(image), transformationFor(metadata.orientation));
    return {std::move(image), {}};
}

} // namespace

LoadedImage loadImage(const QString &path)
{
    // A regular file only: opening a named pipe waits for a writer, and a device such as
    // /dev/zero reads on without end.
    const QFileInfo info(path);
    if (info.exists() && !info.isFile() && !info.isDir())
        return {{}, unreadableError(tr("it is not a regular file"))};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {{}, unreadableError(file.errorString())};
    return loadImage(&file);
}

LoadedImage loadImage(QIODevice *device)
{
    if (device && !device->isOpen())
        device->open(QIODevice::ReadOnly);
    if (!device || !device->isReadable())
        return {{}, unreadableError(tr("the device cannot be read"))};
    ensureAllocationLimit();
    if (!device->isSequential()) {
        const QString refusal = refusalFromHeader(device);
        if (!refusal.isEmpty())
            return {{}, refusal};
    }
    // Then the whole file at once: the checks and the metadata need it, and the decoders read
    // it all anyway.
    const QByteArray data = device->read(maximumFileBytes + 1);
    if (data.size() > maximumFileBytes)
        return {{}, fileTooLargeError(data.size())};
    return read(data);
}

LoadedImage loadImage(const QByteArray &data)
{
    return read(data);
}

QStringList readableImageNameFilters()
{
    QStringList patterns;
    for (const QByteArray &format : QImageReader::supportedImageFormats())
        patterns << "*." + QString::fromLatin1(format).toLower();
    for (const QString &suffix : heifSuffixes())
        patterns << "*." + suffix;
    patterns.sort();
    patterns.removeDuplicates();
    return {tr("Images (%1)").arg(patterns.join(' '))};
}

QStringList readableImageMimeTypes()
{
    QStringList types;
    for (const QByteArray &type : QImageReader::supportedMimeTypes())
        types << QString::fromLatin1(type);
    types << heifMimeTypes();
    types.removeDuplicates();
    return types;
}

} // namespace tolvera
