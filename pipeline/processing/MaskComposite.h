#pragma once

#include <QImage>

namespace tolvera {

// Keeps `image` where `mask` is bright, over a fully transparent background; where the image
// is itself transparent its alpha is multiplied by the mask. The mask's green channel is
// stretched over the whole image, each axis on its own. Gives a
// premultiplied ARGB bitmap of the image's size, or a null image when either is empty.
QImage blendWithMask(const QImage &image, const QImage &mask);

} // namespace tolvera
