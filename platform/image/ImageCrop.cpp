#include "ImageCrop.h"

#include <cmath>

namespace tolvera {

QImage cropImageInRect(const QImage &image, const QRectF &rect)
{
    if (image.isNull())
        return {};
    const double x0 = rect.left(), y0 = rect.top(), x1 = rect.right(), y1 = rect.bottom();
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
    const double clippedLeft = std::max(left, 0.0);
    const double clippedTop = std::max(top, 0.0);
    const double clippedRight = std::min(right, double(image.width()));
    const double clippedBottom = std::min(bottom, double(image.height()));
    if (clippedRight <= clippedLeft || clippedBottom <= clippedTop)
        return {};
    return image.copy(int(clippedLeft), int(clippedTop), int(clippedRight - clippedLeft),
                      int(clippedBottom - clippedTop));
}

} // namespace tolvera
