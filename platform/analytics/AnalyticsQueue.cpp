/*
 * Keeps a bounded list of events in memory and mirrors it in a file with one line per event. An
 * append normally just extends the file, while removal and recovery replace it from memory through
 * rewrite(). load() has to come before the first append, or a later rewrite would discard the
 * events of the earlier run. A failed write leaves the list intact, and the next append or removal
 * writes it out whole.
 */
#include "AnalyticsQueue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>

namespace tolvera {

// A capacity of zero or less becomes 1, so trimming keeps at least the newest event.
AnalyticsQueue::AnalyticsQueue(QString filePath, int capacity)
    : m_path(std::move(filePath)), m_capacity(std::max(1, capacity))
{
}

void AnalyticsQueue::load()
{
    m_entries.clear();
    m_linesOnDisk = 0;
    m_needsRewrite = false;

    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray content = file.readAll();
    file.close();

    // A last line without its newline may still parse; its event is then kept, and the rewrite
    // supplies the newline.
    bool dropped = !content.isEmpty() && !content.endsWith('\n');
    for (const QByteArray &line : content.split('\n')) {
        if (line.isEmpty())
            continue;
        ++m_linesOnDisk;
        // Malformed JSON yields an empty object, so it fails the same id test as an event without
        // one.
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        const QByteArray id = event.value(QLatin1String("id")).toString().toUtf8();
        if (id.isEmpty()) {
            dropped = true;
            continue;
        }
        m_entries.append({id, line});
    }
    if (m_entries.size() > m_capacity) {
        m_entries.remove(0, m_entries.size() - m_capacity);
        dropped = true;
    }
    // A torn last line would otherwise swallow the next append into the same bad line.
    if (dropped)
        rewrite();
}

void AnalyticsQueue::append(const QList<Entry> &entries)
{
    if (entries.isEmpty())
        return;
    m_entries.append(entries);
    if (m_entries.size() > m_capacity)
        m_entries.remove(0, m_entries.size() - m_capacity);

    // With a capacity of 10000 the file may reach 11000 lines: at 10950, appending 100 rewrites it
    // down to 10000. The new entries are already in the list, so the rewrite includes them.
    if (m_needsRewrite || m_linesOnDisk + entries.size() > m_capacity + m_capacity / 10) {
        rewrite();
        return;
    }
    QByteArray lines;
    for (const Entry &entry : entries)
        lines += entry.json + '\n';
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QFile file(m_path);
    // One write of whole lines, flushed now: a crash after this returns loses nothing.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write(lines) != lines.size() || !file.flush()) {
        m_needsRewrite = true;
        return;
    }
    m_linesOnDisk += int(entries.size());
}

void AnalyticsQueue::remove(const QSet<QByteArray> &ids)
{
    const qsizetype removed = m_entries.removeIf([&](const Entry &e) { return ids.contains(e.id); });
    // After a failed write, even a call that removes nothing tries the file again.
    if (removed > 0 || m_needsRewrite)
        rewrite();
}

QSet<QByteArray> AnalyticsQueue::ids() const
{
    QSet<QByteArray> ids;
    ids.reserve(m_entries.size());
    for (const Entry &entry : m_entries)
        ids.insert(entry.id);
    return ids;
}

bool AnalyticsQueue::rewrite()
{
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    // Written beside and renamed over, so a crash leaves either the old queue or the new one.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        m_needsRewrite = true;
        return false;
    }
    for (const Entry &entry : std::as_const(m_entries)) {
        file.write(entry.json);
        file.write("\n", 1);
    }
    // QSaveFile remembers a failed write and makes commit() fail, so the writes above need no
    // checks.
    if (!file.commit()) {
        m_needsRewrite = true;
        return false;
    }
    m_linesOnDisk = int(m_entries.size());
    m_needsRewrite = false;
    return true;
}

} // namespace tolvera
