#pragma once

#include <QImage>
#include <QRectF>

#include <cstdint>

namespace tolvera {

// Cuts a rectangle out of a bitmap in pixel coordinates (origin at the first pixel of the
// first row). The rectangle is first widened to whole pixels, then clipped to the bitmap.
// Gives a null image when nothing is left or the rectangle is not a number.
QImage cropImageInRect(const QImage &image, const QRectF &rect);

// The whole pixels of a side `side` pixels long that an extent of numerator / denominator
// pixels centred on it touches, clipped to the side. Computed exactly, so a side and its
// multiple by a whole factor agree: the span on the multiple never starts before, nor ends
// after, the factor times the span on the side.
struct PixelSpan {
    int64_t start = 0;
    int64_t length = 0;
};
PixelSpan centredPixelSpan(int64_t side, int64_t numerator, int64_t denominator);

} // namespace tolvera
