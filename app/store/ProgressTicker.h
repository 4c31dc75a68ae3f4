#pragma once

#include <QObject>
#include <QTimer>

namespace tolvera {

// Yields 0.0, 0.2, … 1.0 from a 0.1 s timer on the thread it lives on, then finishes.
class ProgressTicker : public QObject
{
    Q_OBJECT
public:
    explicit ProgressTicker(QObject *parent = nullptr);
    void start();

signals:
    void value(double v);
    void finished();

private:
    void fire();

    QTimer m_timer;
    double m_elapsed = 0.0;
    double m_count = 0.0;
    static constexpr double steps = 5;
    static constexpr double duration = 0.5;
    static constexpr double interval = 0.1;
};

} // namespace tolvera
