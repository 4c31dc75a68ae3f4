/*
 * Shows a whole number as bold text and cuts real values to whole ones.
 */
#include "views/preview/NumberView.h"

#include <cmath>

namespace tolvera {

qint64 truncatedToWhole(qreal value)
{
    return qint64(std::trunc(value));
}

NumberView::NumberView(qint64 number, QWidget *parent) : QLabel(parent)
{
    QFont bold = font();
    bold.setBold(true);
    setFont(bold);
    // Not done through setNumber, which would return early for 0 and leave the text empty.
    setText(QString::number(number));
    m_number = number;
}

void NumberView::setNumber(qint64 number)
{
    if (number == m_number)
        return;
    m_number = number;
    setText(QString::number(number));
}

void NumberView::setAnimatableData(qreal value)
{
    setNumber(truncatedToWhole(value));
}

} // namespace tolvera
