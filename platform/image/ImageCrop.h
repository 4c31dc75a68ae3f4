#pragma once

#include <QImage>
#include <QRectF>

namespace tolvera {

// Cuts a rectangle out of a bitmap in pixel coordinates (origin at the first pixel of the
// first row). The rectangle is first widened to whole pixels, then clipped to the bitmap.
// Gives a null image when nothing is left or the rectangle is not a number.
QImage cropImageInRect(const QImage &image, const QRectF &rect);

} // namespace tolvera
