#include "views/common/Checkerboard.h"

#include <QPainter>

namespace tolvera {

QPainterPath Checkerboard::path(const QRectF &rect) const
{
    QPainterPath path;
    if (rows == 0)
        return path;
    const qreal cellHeight = rect.height() / qreal(rows);
    // With no columns the inner loop never runs, so this quotient is never used.
    const qreal cellWidth = columns == 0 ? 0 : rect.width() / qreal(columns);
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < columns; ++c) {
            if ((r + c) % 2 == 0)
                path.addRect(QRectF(qreal(c) * cellWidth, qreal(r) * cellHeight, cellWidth, cellHeight));
        }
    }
    return path;
}

void Checkerboard::paint(QPainter &painter, const QRectF &rect) const
{
    painter.save();
    // Translated so the grid lines up with the box being filled, whose own origin the path
    // leaves out.
    painter.translate(rect.topLeft());
    painter.setPen(Qt::NoPen);
    painter.fillPath(path(rect), painter.brush());
    painter.restore();
}

} // namespace tolvera
