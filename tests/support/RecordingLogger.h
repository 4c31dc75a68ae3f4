/*
 * Installs itself as the usage event logger and appends each event to a list under a mutex;
 * readers get a copy.
 */
#pragma once

#include "store/UsageEvents.h"

#include <QList>
#include <QMutex>
#include <QPair>

// Collects the usage events handed to the analytics layer while it lives.
class RecordingLogger : public tolvera::UsageEventLogger
{
public:
    RecordingLogger() { tolvera::setUsageEventLogger(this); }
    // Resets the logger to null and not to the one set before, so two of these must not overlap.
    ~RecordingLogger() override { tolvera::setUsageEventLogger(nullptr); }

    void log(const QString &name, const QVariantMap &properties) override
    {
        QMutexLocker lock(&m_mutex);
        m_events.append({name, properties});
    }
    QList<QPair<QString, QVariantMap>> events() const
    {
        QMutexLocker lock(&m_mutex);
        return m_events;
    }
    QStringList names() const
    {
        QStringList list;
        // events() locks by itself, so this method must not hold the mutex.
        for (const auto &e : events())
            list << e.first;
        return list;
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_events.clear();
    }

private:
    mutable QMutex m_mutex;
    QList<QPair<QString, QVariantMap>> m_events;
};
