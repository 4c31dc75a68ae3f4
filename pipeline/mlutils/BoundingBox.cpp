/*
 * Scores how far two rectangles overlap, from 0 for none to 1 for identical ones.
 */
#include "BoundingBox.h"

#include <algorithm>

namespace tolvera {

float intersectionOverUnion(const QRectF &a, const QRectF &b)
{
    const QRectF ra = a.normalized();
    const QRectF rb = b.normalized();
    const double areaA = ra.width() * ra.height();
    if (!(areaA > 0.0))
        return 0.0f;
    const double areaB = rb.width() * rb.height();
    if (!(areaB > 0.0))
        return 0.0f;
    // Clamping each side at 0 stops two negative gaps, from boxes apart on both axes, multiplying
    // into a positive area.
    const double iw = std::max(0.0, std::min(ra.right(), rb.right()) - std::max(ra.left(), rb.left()));
    const double ih = std::max(0.0, std::min(ra.bottom(), rb.bottom()) - std::max(ra.top(), rb.top()));
    const double intersection = iw * ih;
    return float(intersection / (areaA + areaB - intersection));
}

} // namespace tolvera
