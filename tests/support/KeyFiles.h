/*
 * Reads a key file into nested maps, from group to key to raw value, and gives an empty result
 * when the file cannot be opened.
 */
#pragma once

#include <QFile>
#include <QMap>
#include <QString>

namespace testkeyfiles {

// The groups of a desktop-style key file with their raw values (nothing unescaped).
using Groups = QMap<QString, QMap<QString, QString>>;

inline Groups readKeyFile(const QString &path)
{
    Groups groups;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return groups;
    QString group;
    for (const QByteArray &raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith('[') && line.endsWith(']')) {
            group = line.mid(1, line.size() - 2);
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        // Splits at the first '=', so "a=b=c" gives "b=c" for "a". A line with no key is skipped,
        // and a repeated key keeps its last value.
        if (equals > 0)
            groups[group].insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return groups;
}

} // namespace testkeyfiles
