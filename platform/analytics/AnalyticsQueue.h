#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

namespace tolvera {

// The analytics events not yet accepted by the server, one compact JSON object per line of
// a file. Every append is written and flushed before it returns, so a crash loses at most
// the line being written; that torn line is skipped at the next load. Used from one thread
// of one process at a time.
class AnalyticsQueue
{
public:
    struct Entry {
        QByteArray id;
        QByteArray json;
    };

    AnalyticsQueue() = default;
    AnalyticsQueue(QString filePath, int capacity);

    // Reads the file. Lines that do not parse as an event with an id are dropped; so are
    // the oldest when there are more than the capacity.
    void load();

    // Adds events at the end, dropping the oldest when full.
    void append(const Entry &entry) { append(QList<Entry>{entry}); }
    void append(const QList<Entry> &entries);

    // Removes the events with these ids, e.g. once the server has accepted them.
    void remove(const QSet<QByteArray> &ids);

    // The oldest events, at most count of them.
    QList<Entry> head(int count) const { return m_entries.first(std::min<qsizetype>(count, m_entries.size())); }

    QSet<QByteArray> ids() const;
    int size() const { return int(m_entries.size()); }
    bool isEmpty() const { return m_entries.isEmpty(); }
    QString filePath() const { return m_path; }

private:
    bool rewrite();

    QString m_path;
    int m_capacity = 1;
    QList<Entry> m_entries;
    // Lines in the file, which may still hold events already dropped from the front: the
    // file is rewritten only once those pass a tenth of the capacity, not on every append.
    int m_linesOnDisk = 0;
    // Set when a write failed and the file may end in a partial line.
    bool m_needsRewrite = false;
};

} // namespace tolvera
