/*
 * Reads version texts into comparable parts and orders them. Version::parse splits a text into
 * numeric segments and a suffix, and operator<=> compares validity, then segments, then suffixes,
 * stopping at the first difference. Suffixes are cut into pieces when compared, not when parsed.
 * compareVersions does both steps for callers that hold plain text.
 */
#include "Version.h"

#include <limits>

namespace tolvera {
namespace {

bool isSeparator(QChar c)
{
    return c == u'.' || c == u'-' || c == u'_' || c == u'~' || c == u' ';
}

// The suffix as runs of digits and runs of other characters, separators dropped.
QList<QStringView> pieces(QStringView text)
{
    // "beta-2" and "beta2" both give "beta" and "2". The pieces are views, so the text must
    // outlive them; none is empty, which comparePreRelease relies on when it calls front().
    QList<QStringView> out;
    qsizetype i = 0;
    while (i < text.size()) {
        if (isSeparator(text[i])) {
            ++i;
            continue;
        }
        const bool digits = text[i].isDigit();
        qsizetype j = i + 1;
        while (j < text.size() && !isSeparator(text[j]) && text[j].isDigit() == digits)
            ++j;
        out.append(text.mid(i, j - i));
        i = j;
    }
    return out;
}

std::strong_ordering compareNumberText(QStringView a, QStringView b)
{
    // Leading zeros aside, the longer run of digits is the larger number; no overflow.
    while (a.size() > 1 && a.front() == u'0')
        a = a.mid(1);
    while (b.size() > 1 && b.front() == u'0')
        b = b.mid(1);
    // "007" is now "7", one digit against the two of "10", so it is smaller. At equal length, text
    // order is number order.
    if (a.size() != b.size())
        return a.size() <=> b.size();
    const int c = a.compare(b);
    return c <=> 0;
}

std::strong_ordering comparePreRelease(QStringView a, QStringView b)
{
    const QList<QStringView> pa = pieces(a);
    const QList<QStringView> pb = pieces(b);
    for (qsizetype i = 0; i < pa.size() && i < pb.size(); ++i) {
        const bool da = pa[i].front().isDigit();
        const bool db = pb[i].front().isDigit();
        // A number sorts before a word, so "1.0-1" is older than "1.0-beta".
        if (da != db)
            return da ? std::strong_ordering::less : std::strong_ordering::greater;
        const std::strong_ordering c =
            da ? compareNumberText(pa[i], pb[i]) : (pa[i].compare(pb[i], Qt::CaseInsensitive) <=> 0);
        if (c != 0)
            return c;
    }
    // Equal as far as the shorter one goes, so "beta" sorts before "beta2".
    return pa.size() <=> pb.size();
}

} // namespace

Version Version::parse(QStringView text)
{
    Version version;
    text = text.trimmed();
    if (!text.isEmpty() && (text.front() == u'v' || text.front() == u'V'))
        text = text.mid(1);

    qsizetype i = 0;
    QList<quint64> segments;
    while (i < text.size() && text[i].isDigit()) {
        quint64 value = 0;
        while (i < text.size() && text[i].isDigit()) {
            const quint64 digit = quint64(text[i].digitValue());
            // Tested before multiplying: 18446744073709551615 still fits, and one more makes the
            // whole version invalid instead of wrapping round to a small number.
            if (value > (std::numeric_limits<quint64>::max() - digit) / 10)
                return {};
            value = value * 10 + digit;
            ++i;
        }
        segments.append(value);
        // A dot continues the number only when a digit follows; "1.2.x" keeps ".x" as suffix.
        if (i + 1 < text.size() && text[i] == u'.' && text[i + 1].isDigit())
            ++i;
        else
            break;
    }
    if (segments.isEmpty())
        return {};

    QStringView rest = text.mid(i);
    const qsizetype plus = rest.indexOf(u'+');
    if (plus >= 0)
        rest = rest.left(plus);
    // A suffix of separators alone, as in "1.2-", ends up empty and so counts as a release.
    while (!rest.isEmpty() && isSeparator(rest.front()))
        rest = rest.mid(1);

    version.m_valid = true;
    version.m_segments = std::move(segments);
    version.m_preRelease = rest.trimmed().toString();
    return version;
}

std::strong_ordering operator<=>(const Version &a, const Version &b)
{
    if (!a.m_valid || !b.m_valid)
        return a.m_valid <=> b.m_valid;
    const qsizetype count = std::max(a.m_segments.size(), b.m_segments.size());
    for (qsizetype i = 0; i < count; ++i) {
        // "1.2" against "1.2.1" compares 0 with 1 in the third place.
        const quint64 sa = a.m_segments.value(i, 0);
        const quint64 sb = b.m_segments.value(i, 0);
        if (sa != sb)
            return sa <=> sb;
    }
    // False sorts before true, so "2.0rc1", whose suffix is not empty, comes before "2.0"; two
    // releases are equal.
    if (a.m_preRelease.isEmpty() || b.m_preRelease.isEmpty())
        return a.m_preRelease.isEmpty() <=> b.m_preRelease.isEmpty();
    return comparePreRelease(a.m_preRelease, b.m_preRelease);
}

// Two texts that cannot be parsed compare as 0, whatever they say.
int compareVersions(QStringView a, QStringView b)
{
    const std::strong_ordering c = Version::parse(a) <=> Version::parse(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

} // namespace tolvera
