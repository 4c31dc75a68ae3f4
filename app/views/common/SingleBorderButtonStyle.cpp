/*
 * Draws push buttons as an outlined label and leaves other elements to the base style. apply()
 * puts the shared instance on a button; Qt then asks sizeFromContents() for the room needed,
 * subElementRect() for the area inside and drawControl() for the picture. All three have to use
 * the same padding, or the label would no longer fit the space reserved for it.
 */
#include "views/common/SingleBorderButtonStyle.h"

#include <QApplication>
#include <QPointer>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyleOptionButton>

namespace tolvera {

SingleBorderButtonStyle::SingleBorderButtonStyle() = default;

SingleBorderButtonStyle *SingleBorderButtonStyle::instance()
{
    // Turns null when the application object deletes its child, so a later call creates a new
    // style instead of returning a dangling pointer.
    static QPointer<SingleBorderButtonStyle> shared;
    if (!shared) {
        shared = new SingleBorderButtonStyle;
        shared->setParent(qApp);
    }
    return shared;
}

void SingleBorderButtonStyle::apply(QPushButton *button)
{
    // setStyle() takes no ownership, which is what lets many buttons share one instance.
    button->setStyle(instance());
    button->setAutoDefault(false);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setMaximumWidth(QWIDGETSIZE_MAX);
}

void SingleBorderButtonStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                                          const QWidget *widget) const
{
    // The cast gives null for an option of another type, which then goes to the base style.
    const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option);
    if (element != CE_PushButton || !button) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    const bool enabled = button->state & State_Enabled;
    const bool pressed = button->state & State_Sunken;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Multiplied to respect an opacity already set on the painter: 0.5 becomes 0.15.
    if (!enabled)
        painter->setOpacity(painter->opacity() * disabledOpacity);

    // The line straddles the frame's edge; half of it would be clipped, so it is drawn just
    // inside and stays 1 pixel wide.
    const QRectF outline = QRectF(button->rect).adjusted(lineWidth / 2, lineWidth / 2, -lineWidth / 2, -lineWidth / 2);
    // Taken from the active group even for a disabled button, so that its colours are not dimmed a
    // second time.
    const QColor stroke = pressed ? button->palette.color(QPalette::Active, QPalette::Highlight)
                                  : button->palette.color(QPalette::Active, QPalette::WindowText);
    painter->setPen(QPen(stroke, lineWidth));
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(outline, cornerRadius, cornerRadius);

    // The label keeps its own colours whatever the state; dimming is the opacity above.
    const QRect content = button->rect.adjusted(padding, padding, -padding, -padding);
    QRect textRect = content;
    if (!button->icon.isNull()) {
        const QPixmap pixmap = button->icon.pixmap(button->iconSize, painter->device()->devicePixelRatioF());
        const int textWidth = button->text.isEmpty() ? 0 : button->fontMetrics.horizontalAdvance(button->text) + 4;
        const int left = content.center().x() - (button->iconSize.width() + textWidth) / 2;
        const QRect iconRect(left, content.center().y() - button->iconSize.height() / 2, button->iconSize.width(),
                             button->iconSize.height());
        painter->drawPixmap(iconRect, pixmap);
        // right() is left + width - 1, so adding 5 leaves a gap of 4 pixels, the 4 counted in
        // textWidth. With the centre at 100, a 16 pixel icon and 40 pixels of text, the icon
        // covers 70 to 85 and the text starts at 90.
        textRect.setLeft(iconRect.right() + 5);
        textRect.setWidth(textWidth);
    }
    QPalette palette = button->palette;
    palette.setCurrentColorGroup(QPalette::Active);
    drawItemText(painter, textRect, Qt::AlignCenter | Qt::TextShowMnemonic, palette, true, button->text,
                 QPalette::ButtonText);
    painter->restore();
}

QSize SingleBorderButtonStyle::sizeFromContents(ContentsType type, const QStyleOption *option,
                                                const QSize &contentsSize, const QWidget *widget) const
{
    // Contents of 60 x 16 ask for 80 x 36.
    if (type == CT_PushButton)
        return contentsSize + QSize(2 * padding, 2 * padding);
    return QProxyStyle::sizeFromContents(type, option, contentsSize, widget);
}

QRect SingleBorderButtonStyle::subElementRect(SubElement element, const QStyleOption *option,
                                              const QWidget *widget) const
{
    if (element == SE_PushButtonContents || element == SE_PushButtonFocusRect)
        return option->rect.adjusted(padding, padding, -padding, -padding);
    return QProxyStyle::subElementRect(element, option, widget);
}

} // namespace tolvera
