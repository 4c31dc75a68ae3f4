#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <compare>

namespace tolvera {

// An application version as the appcast and QCoreApplication give it: dotted numbers, then an
// optional pre-release suffix ("1.4.0-beta2", "2.0rc1"), then optional build metadata after
// '+', which comparison ignores. Missing segments count as 0, so "1.2" equals "1.2.0". A
// pre-release sorts before its release; two suffixes compare piece by piece, numbers as
// numbers and words alphabetically without case ("alpha" < "beta" < "rc", "beta2" < "beta10").
class Version
{
public:
    Version() = default;
    // Invalid unless the text starts with a number (after spaces and an optional 'v').
    static Version parse(QStringView text);

    bool isValid() const { return m_valid; }
    const QList<quint64> &segments() const { return m_segments; }
    // Empty for a release.
    const QString &preRelease() const { return m_preRelease; }

    // An invalid version sorts below every valid one.
    friend std::strong_ordering operator<=>(const Version &a, const Version &b);
    friend bool operator==(const Version &a, const Version &b) { return (a <=> b) == 0; }

private:
    bool m_valid = false;
    QList<quint64> m_segments;
    QString m_preRelease;
};

// Negative, zero or positive as a is older than, the same as or newer than b.
int compareVersions(QStringView a, QStringView b);

} // namespace tolvera
