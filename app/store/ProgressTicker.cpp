#include "ProgressTicker.h"

namespace tolvera {

ProgressTicker::ProgressTicker(QObject *parent) : QObject(parent)
{
    m_timer.setInterval(int(interval * 1000));
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &ProgressTicker::fire);
}

void ProgressTicker::start()
{
    m_timer.start();
}

void ProgressTicker::fire()
{
    // Five additions of 0.1 to 0.0 give exactly 0.5, so the sixth fire still yields.
    if (m_elapsed <= duration) {
        emit value(m_count / steps);
        m_elapsed += interval;
        m_count += 1;
        return;
    }
    m_timer.stop();
    emit finished();
}

} // namespace tolvera
