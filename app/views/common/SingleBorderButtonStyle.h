#pragma once

#include <QProxyStyle>

class QPushButton;

namespace tolvera {

// The window's one button look: the label, padded by 10 on every side, inside a thin rounded
// outline as wide as the space the button is given; the outline takes the accent colour while
// the button is held down, and a disabled button is drawn whole at 30 % opacity. No fill.
class SingleBorderButtonStyle : public QProxyStyle
{
    Q_OBJECT

public:
    static constexpr int padding = 10;
    static constexpr qreal cornerRadius = 5;
    static constexpr qreal lineWidth = 1;
    static constexpr qreal disabledOpacity = 0.3;

    SingleBorderButtonStyle();

    // Gives the button this style and lets it stretch to the full width it is offered; a
    // caller that wants it narrower limits the width around it.
    static void apply(QPushButton *button);
    // One shared instance, owned by the application object.
    static SingleBorderButtonStyle *instance();

    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &contentsSize,
                           const QWidget *widget = nullptr) const override;
    QRect subElementRect(SubElement element, const QStyleOption *option,
                         const QWidget *widget = nullptr) const override;
};

} // namespace tolvera
