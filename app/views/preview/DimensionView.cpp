/*
 * Keeps a real value and hands its whole part to a NumberView, so an animation can set fractions
 * and read them back while the digits change only at whole steps.
 */
#include "views/preview/DimensionView.h"

#include "views/preview/NumberView.h"

#include <QEvent>
#include <QHBoxLayout>

namespace tolvera {

DimensionView::DimensionView(qreal value, QWidget *parent)
    : QWidget(parent), m_value(value), m_numberView(new NumberView(truncatedToWhole(value), this))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_numberView);
}

void DimensionView::setValue(qreal value)
{
    m_value = value;
    m_numberView->setNumber(truncatedToWhole(value));
}

QString DimensionView::text() const
{
    return m_numberView->text();
}

void DimensionView::changeEvent(QEvent *event)
{
    // The label sets the font on the whole row; the digits keep their weight.
    if (event->type() == QEvent::FontChange) {
        // Starts from this widget's resolved font, so family and size follow the row and only the
        // weight is forced.
        QFont bold = font();
        bold.setBold(true);
        m_numberView->setFont(bold);
    }
    QWidget::changeEvent(event);
}

} // namespace tolvera
