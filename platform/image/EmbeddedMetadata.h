#pragma once

#include <QByteArray>

namespace tolvera {

// What an image file says about its pixels besides the pixels themselves.
struct EmbeddedMetadata {
    int orientation = 1;   // the EXIF orientation, 1 (upright) to 8
    QByteArray iccProfile; // the embedded colour profile, empty when there is none
};

// Reads the EXIF orientation and the ICC profile from any container the metadata library
// knows (JPEG, PNG, WebP, TIFF, HEIF…). Data it does not understand gives the defaults.
// Safe to call on any thread.
EmbeddedMetadata readEmbeddedMetadata(const QByteArray &data);

} // namespace tolvera
