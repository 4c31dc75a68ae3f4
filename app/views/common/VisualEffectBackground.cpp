#include "views/common/VisualEffectBackground.h"

#include <QEvent>
#include <QPainter>

#include <cmath>

namespace tolvera {

VisualEffectBackground::VisualEffectBackground(Material material, BlendingMode blendingMode, bool isEmphasized,
                                               QWidget *parent)
    : QWidget(parent), m_material(material), m_blendingMode(blendingMode), m_isEmphasized(isEmphasized)
{
    // Mouse events go to whatever it backs.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
}

void VisualEffectBackground::setAppearance(Material material, BlendingMode blendingMode, bool isEmphasized)
{
    m_material = material;
    m_blendingMode = blendingMode;
    m_isEmphasized = isEmphasized;
    update();
}

QColor VisualEffectBackground::fillColour(const QPalette &palette) const
{
    const QColor window = palette.color(QPalette::Window);
    const bool dark = window.lightnessF() < 0.5;
    // Each material shifts the window colour a little, darker on light palettes and lighter
    // on dark ones, as panels beside the content do on the desktop.
    qreal shift = 0;
    switch (m_material) {
    case Material::windowBackground:
        shift = 0;
        break;
    case Material::sidebar:
        shift = 0.045;
        break;
    case Material::headerView:
        shift = 0.03;
        break;
    case Material::contentBackground:
        shift = -0.03;
        break;
    }
    if (m_isEmphasized)
        shift *= 1.6;
    const QColor toward = (dark != (shift < 0)) ? QColor(Qt::white) : QColor(Qt::black);
    const qreal amount = std::abs(shift);
    QColor fill = QColor::fromRgbF(window.redF() + (toward.redF() - window.redF()) * amount,
                                   window.greenF() + (toward.greenF() - window.greenF()) * amount,
                                   window.blueF() + (toward.blueF() - window.blueF()) * amount);
    // Behind the window there is nothing of our own to let through, so the panel is nearly
    // opaque; within the window the content beneath shows more.
    fill.setAlphaF(m_blendingMode == BlendingMode::behindWindow ? 0.92f : 0.75f);
    return fill;
}

void VisualEffectBackground::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), fillColour(palette()));
}

void VisualEffectBackground::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        update();
    QWidget::changeEvent(event);
}

} // namespace tolvera
