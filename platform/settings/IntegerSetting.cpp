/*
 * Reads and writes integer and Boolean preferences through short-lived QSettings objects, one
 * process-wide mutex guarding each access. Writers call sync() before unlocking, so the change is
 * flushed while the lock is held.
 */
#include "IntegerSetting.h"

#include <QMutex>
#include <QSettings>

#include <limits>

namespace tolvera {
namespace {
// Read-modify-write of one counter must not lose a count when two threads export at once.
QMutex &settingsMutex()
{
    static QMutex mutex;
    return mutex;
}

int64_t readInteger(const QSettings &settings, const QString &key, int64_t fallback)
{
    const QVariant stored = settings.value(key);
    bool ok = false;
    const qlonglong value = stored.toLongLong(&ok);
    // Text such as "abc" converts to 0 with ok false, so the fallback is returned instead of that
    // 0.
    return stored.isValid() && ok ? value : fallback;
}
} // namespace

int64_t IntegerSetting::value() const
{
    QMutexLocker lock(&settingsMutex());
    return readInteger(QSettings(), m_key, m_default);
}

void IntegerSetting::setValue(int64_t value) const
{
    QMutexLocker lock(&settingsMutex());
    QSettings settings;
    settings.setValue(m_key, qlonglong(value));
    settings.sync();
}

int64_t IntegerSetting::increment() const
{
    QMutexLocker lock(&settingsMutex());
    QSettings settings;
    // Calling value() here would lock the non-recursive mutex twice and deadlock.
    int64_t value = readInteger(settings, m_key, m_default);
    if (value < std::numeric_limits<int64_t>::max())
        ++value;
    settings.setValue(m_key, qlonglong(value));
    settings.sync();
    return value;
}

void setBooleanSetting(const QString &key, bool value)
{
    QMutexLocker lock(&settingsMutex());
    QSettings settings;
    settings.setValue(key, value);
    settings.sync();
}

bool booleanSetting(const QString &key, bool defaultValue)
{
    QMutexLocker lock(&settingsMutex());
    // The default covers only a missing key: stored text "abc" reads as true by QVariant's rules.
    return QSettings().value(key, defaultValue).toBool();
}

} // namespace tolvera
