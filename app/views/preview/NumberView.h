#pragma once

#include <QLabel>

namespace tolvera {

// A whole number as bold decimal digits (a minus sign when negative, no grouping).
class NumberView : public QLabel
{
    Q_OBJECT

public:
    explicit NumberView(qint64 number = 0, QWidget *parent = nullptr);

    qint64 number() const { return m_number; }
    void setNumber(qint64 number);

    // The number as a real, for animations; a written value is truncated toward zero.
    qreal animatableData() const { return qreal(m_number); }
    void setAnimatableData(qreal value);

private:
    qint64 m_number = 0;
};

// Truncation toward zero (2047.6 gives 2047, -3.5 gives -3), for finite values in range.
qint64 truncatedToWhole(qreal value);

} // namespace tolvera
