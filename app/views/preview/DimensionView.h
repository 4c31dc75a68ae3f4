#pragma once

#include <QWidget>

namespace tolvera {

class NumberView;

// One side of a size, shown as its whole part; an animation sets every value in between.
class DimensionView : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(qreal value READ value WRITE setValue)

public:
    explicit DimensionView(qreal value = 0, QWidget *parent = nullptr);

    qreal value() const { return m_value; }
    void setValue(qreal value);

    NumberView *numberView() const { return m_numberView; }
    QString text() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    qreal m_value = 0;
    NumberView *m_numberView;
};

} // namespace tolvera
