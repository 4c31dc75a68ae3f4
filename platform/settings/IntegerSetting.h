#pragma once

#include <QString>

#include <cstdint>

namespace tolvera {

// One integer preference with its default, over the application's QSettings. Reading a key
// that was never written, or that holds something else, gives the default.
class IntegerSetting
{
public:
    IntegerSetting(QString key, int64_t defaultValue) : m_key(std::move(key)), m_default(defaultValue) {}

    const QString &key() const { return m_key; }
    int64_t value() const;
    void setValue(int64_t value) const;

    // Adds one and stores the sum; a value already at the largest 64-bit integer stays there.
    int64_t increment() const;

private:
    QString m_key;
    int64_t m_default;
};

// A Boolean preference written as the platform writes Booleans.
void setBooleanSetting(const QString &key, bool value);
bool booleanSetting(const QString &key, bool defaultValue);

} // namespace tolvera
