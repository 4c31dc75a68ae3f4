#pragma once

#include <QIcon>
#include <QWidget>

namespace tolvera {

// The file-type icon of PNG files: the icon theme's one for image/png, else the bundled one.
QIcon pngFileIcon();

// Paints the PNG file-type icon at the screen's own resolution.
class PngFileIconView : public QWidget
{
    Q_OBJECT

public:
    explicit PngFileIconView(int side, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {m_side, m_side}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QIcon m_icon;
    int m_side;
};

} // namespace tolvera
