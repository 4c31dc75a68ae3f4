#pragma once

#include <QPainterPath>
#include <QRectF>

#include <cstdint>

class QPainter;

namespace tolvera {

// A chessboard grid over a rectangle: every cell whose row and column add up to an even
// number is covered, the top-left one always. Counts must not be negative.
struct Checkerboard {
    int64_t rows = 0;
    int64_t columns = 0;

    // One rectangle per covered cell, row by row from the top, left to right. Only the
    // rectangle's size is used: the grid always starts at (0, 0).
    QPainterPath path(const QRectF &rect) const;

    // Fills the path with the painter's current brush.
    void paint(QPainter &painter, const QRectF &rect) const;
};

} // namespace tolvera
