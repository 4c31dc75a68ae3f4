/*
 * Finds the desktop's icon for PNG files and paints it in a fixed square widget with an open-hand
 * cursor.
 */
#include "views/common/PngFileIcon.h"

#include <QMimeDatabase>
#include <QPainter>

namespace tolvera {

QIcon pngFileIcon()
{
    const QMimeType png = QMimeDatabase().mimeTypeForName(QStringLiteral("image/png"));
    const QIcon bundled(QStringLiteral(":/views/icons/png-file.svg"));
    if (!png.isValid())
        return bundled;
    // Each fallback is the second argument: the specific name, then the generic one, then the
    // bundled file.
    return QIcon::fromTheme(png.iconName(), QIcon::fromTheme(png.genericIconName(), bundled));
}

PngFileIconView::PngFileIconView(int side, QWidget *parent) : QWidget(parent), m_icon(pngFileIcon()), m_side(side)
{
    setFixedSize(side, side);
    setCursor(Qt::OpenHandCursor);
    setToolTip(tr("Drag the image out"));
}

void PngFileIconView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    m_icon.paint(&painter, rect());
}

} // namespace tolvera
