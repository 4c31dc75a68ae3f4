#pragma once

#include <QByteArray>
#include <QImage>

namespace tolvera {

// The image's pixels taken from the ICC profile's colour space to sRGB, alpha kept; a null
// image when the profile cannot be read or does not describe the image's pixels (an RGB or
// grey profile for an RGB or grey image). Deep images are transformed at 16 bits.
QImage convertedToSRgb(const QImage &image, const QByteArray &iccProfile);

// Decodes a CMYK (or YCCK) JPEG and takes its ink values through the CMYK profile to sRGB.
// A null image when the data is no CMYK JPEG, the profile no CMYK profile, or decoding fails.
QImage decodeCmykJpeg(const QByteArray &data, const QByteArray &iccProfile);

// The same for the first image of a CMYK TIFF with its own CMYK profile, alpha kept (not
// premultiplied). A null image for any other TIFF, one laid out in a way it does not read, or
// one of more than maximumPixels pixels.
QImage decodeCmykTiff(const QByteArray &data, qint64 maximumPixels);

} // namespace tolvera
