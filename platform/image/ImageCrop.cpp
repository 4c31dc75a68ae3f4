/*
 * Rounds fractional extents outwards to whole pixels, then clips them to the image. The crop works
 * in doubles and returns pixels; the centred span works in integers and returns only a start and a
 * length. Neither keeps state.
 */
#include "ImageCrop.h"

#include <algorithm>
#include <cmath>

namespace tolvera {

QImage cropImageInRect(const QImage &image, const QRectF &rect)
{
    if (image.isNull())
        return {};
    const double x0 = rect.left(), y0 = rect.top(), x1 = rect.right(), y1 = rect.bottom();
    // NaN would slip through the comparisons below, and converting it to int is undefined.
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
        return {};
    const QRectF normal = rect.normalized();
    if (normal.isEmpty())
        return {};
    // Keep whole pixels as they are: an origin of 409.6 starts at pixel 409, a far edge of
    // 1638.4 ends after pixel 1638.
    const double left = std::floor(normal.left());
    const double top = std::floor(normal.top());
    const double right = std::ceil(normal.right());
    const double bottom = std::ceil(normal.bottom());
    // Clipped while still double, so a huge rectangle cannot overflow the int conversions.
    const double clippedLeft = std::max(left, 0.0);
    const double clippedTop = std::max(top, 0.0);
    const double clippedRight = std::min(right, double(image.width()));
    const double clippedBottom = std::min(bottom, double(image.height()));
    if (clippedRight <= clippedLeft || clippedBottom <= clippedTop)
        return {};
    return image.copy(int(clippedLeft), int(clippedTop), int(clippedRight - clippedLeft),
                      int(clippedBottom - clippedTop));
}

PixelSpan centredPixelSpan(int64_t side, int64_t numerator, int64_t denominator)
{
    if (side <= 0 || numerator < 0 || denominator <= 0)
        return {};
    // The extent runs from (side * d - n) / 2d to (side * d + n) / 2d.
    const int64_t twice = 2 * denominator;
    // Integer division truncates towards zero, so floor needs correcting for negative a and ceil
    // for positive a; b is positive here.
    const auto floorDiv = [](int64_t a, int64_t b) { return a / b - ((a % b != 0) && (a < 0)); };
    const auto ceilDiv = [](int64_t a, int64_t b) { return a / b + ((a % b != 0) && (a > 0)); };
    const int64_t first = std::clamp<int64_t>(floorDiv(side * denominator - numerator, twice), 0, side);
    // Side 5 with extent 2/1 gives floor(3/2) = 1 and ceil(7/2) = 4: start 1, length 3.
    const int64_t end = std::clamp<int64_t>(ceilDiv(side * denominator + numerator, twice), first, side);
    return {first, end - first};
}

} // namespace tolvera
