#pragma once

#include <QRectF>

#include <cstdint>

namespace tolvera {

// One detection of an object-detector model. Nothing is validated: a negative class, a score
// outside 0..1 or an empty rectangle is kept as given.
struct BoundingBox {
    std::int64_t classIndex = 0;
    float score = 0.0f;
    QRectF rect; // in the caller's coordinate space; nothing here converts it
};

// The area of overlap over the area of union, on the standardised rectangles (a negative
// side counts as its absolute value). 0 when either area is not positive. Computed in double
// and rounded to float at the end, so that thresholds compare against one well-defined value.
float intersectionOverUnion(const QRectF &a, const QRectF &b);

} // namespace tolvera
