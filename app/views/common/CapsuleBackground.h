#pragma once

#include <QFont>
#include <QWidget>

namespace tolvera {

// The dark translucent capsule behind the size labels: black at 30 % opacity, fully rounded
// ends, so it reads on light and dark images alike.
class CapsuleBackground : public QWidget
{
    Q_OBJECT

public:
    explicit CapsuleBackground(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The system font at the size of a large title, about twice the body text.
QFont largeTitleFont();

} // namespace tolvera
