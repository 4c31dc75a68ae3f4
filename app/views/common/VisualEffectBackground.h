#pragma once

#include <QWidget>

namespace tolvera {

// A translucent panel fill drawn from the palette, used as the background of a column: it
// tints what lies behind it rather than covering it. The owner keeps it filling its frame.
class VisualEffectBackground : public QWidget
{
    Q_OBJECT

public:
    enum class Material { windowBackground, sidebar, headerView, contentBackground };
    enum class BlendingMode { behindWindow, withinWindow };

    VisualEffectBackground(Material material, BlendingMode blendingMode, bool isEmphasized, QWidget *parent = nullptr);

    Material material() const { return m_material; }
    BlendingMode blendingMode() const { return m_blendingMode; }
    bool isEmphasized() const { return m_isEmphasized; }

    // Takes other values on this same widget.
    void setAppearance(Material material, BlendingMode blendingMode, bool isEmphasized);

    // The fill for a palette, alpha included.
    QColor fillColour(const QPalette &palette) const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    Material m_material;
    BlendingMode m_blendingMode;
    bool m_isEmphasized;
};

} // namespace tolvera
