#include "views/common/CapsuleBackground.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>

namespace tolvera {

CapsuleBackground::CapsuleBackground(QWidget *parent) : QWidget(parent)
{
    // The text on the capsule is white whatever the palette: it always sits on a dark fill.
    QPalette white = palette();
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        white.setColor(role, Qt::white);
    setPalette(white);
}

void CapsuleBackground::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    const qreal radius = std::min(r.width(), r.height()) / 2;
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    painter.fillPath(path, QColor(0, 0, 0, 77));
}

QFont largeTitleFont()
{
    QFont font = QApplication::font();
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * 2.0);
    else
        font.setPixelSize(font.pixelSize() * 2);
    return font;
}

} // namespace tolvera
