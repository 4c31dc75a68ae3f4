#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

class QByteArray;
class QIODevice;

namespace tolvera {

// The largest image taken in, in pixels: 2^27, about 134 megapixels. It admits the largest
// camera sensors in use (about 100 megapixels) and wide panoramas, and it bounds the memory
// one decode may take: 512 MiB as 8-bit RGBA, 1 GiB while a 16-bit file is decoded, besides
// the file's own bytes, which are read whole. Larger images are refused like unreadable
// files, before any pixel is decoded.
inline constexpr qint64 maximumImagePixels = qint64(1) << 27;

// A decoded image, or why there is none. The image is upright (EXIF orientation applied, in
// every container that carries it), in sRGB when the file named another colour space (an
// embedded ICC profile, CMYK included), the first frame of an animated or multi-page file,
// and 8 bits per channel: premultiplied ARGB32 when it has an alpha channel, RGB32 otherwise.
// A file whose data ends early is refused like an unreadable one.
struct LoadedImage {
    QImage image;
    QString error;

    bool isNull() const { return image.isNull(); }
};

// The one way the application decodes an image: drops, the open panel, pastes. Safe to call
// on any thread.
LoadedImage loadImage(const QString &path);
LoadedImage loadImage(QIODevice *device);
LoadedImage loadImage(const QByteArray &data);

// For the open panel: one filter, "Images (*.bmp *.gif …)", listing every suffix the image
// reader knows.
QStringList readableImageNameFilters();

// The MIME types of image data the reader decodes ("image/png", "image/jpeg", …).
QStringList readableImageMimeTypes();

} // namespace tolvera
