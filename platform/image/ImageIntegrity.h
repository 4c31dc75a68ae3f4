#pragma once

#include <QByteArray>

namespace tolvera {

// True when the data is a PNG, a JPEG, a BMP or a GIF whose structure stops before its end: a
// PNG without its closing chunk or with a chunk cut short, a JPEG without its end-of-image
// marker, an uncompressed BMP with fewer bytes than its rows need, a GIF whose first image's
// data stops before its closing block. The decoders fill the missing rows with grey or nothing
// and call that a success.
bool imageDataEndsEarly(const QByteArray &data);

} // namespace tolvera
