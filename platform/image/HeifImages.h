#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

namespace tolvera {

// Whether the data starts like a HEIF or AVIF file (an ISO media file of an image brand, as
// phones and browsers write them), for which the image reader has no decoder.
bool isHeifData(const QByteArray &header);

// A HEIF or AVIF file's primary image, decoded by libheif and turned and mirrored as the file
// says (its own rotation and mirror boxes, which the EXIF orientation only repeats): 8 bits,
// ARGB32 when it has alpha, RGB32 otherwise, carrying the file's colour space where it gives
// one (an ICC profile, or primaries and a transfer curve), with the ICC profile itself for a
// colour engine. A null image and the decoder's reason when it cannot be read; a null image
// and the size when the image has more than maximumPixels pixels, which it does not decode.
struct HeifImage {
    QImage image;
    QByteArray iccProfile;
    QString error;
    QSize tooLarge;
};
HeifImage decodeHeif(const QByteArray &data, qint64 maximumPixels);

// What the loader reads besides the image reader's formats.
QStringList heifSuffixes();    // "avif", "heic", "heif"
QStringList heifMimeTypes();   // "image/avif", "image/heic", "image/heif"

} // namespace tolvera
