#include "AnalyticsQueue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>

namespace tolvera {

AnalyticsQueue::AnalyticsQueue(QString filePath, int capacity)
    : path_(std::move(filePath)), capacity_(std::max(1, capacity))
{
}

void AnalyticsQueue::load()
{
    entries_.clear();
    linesOnDisk_ = 0;
    needsRewrite_ = false;

    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray content = file.readAll();
    file.close();

    bool dropped = !content.isEmpty() && !content.endsWith('\n');
    for (const QByteArray &line : content.split('\n')) {
        if (line.isEmpty())
            continue;
        ++linesOnDisk_;
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        const QByteArray id = event.value(QLatin1String("id")).toString().toUtf8();
        if (id.isEmpty()) {
            dropped = true;
            continue;
        }
        entries_.append({id, line});
    }
    if (entries_.size() > capacity_) {
        entries_.remove(0, entries_.size() - capacity_);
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
    entries_.append(entries);
    if (entries_.size() > capacity_)
        entries_.remove(0, entries_.size() - capacity_);

    if (needsRewrite_ || linesOnDisk_ + entries.size() > capacity_ + capacity_ / 10) {
        rewrite();
        return;
    }
    QByteArray lines;
    for (const Entry &entry : entries)
        lines += entry.json + '\n';
    QDir().mkpath(QFileInfo(path_).absolutePath());
    QFile file(path_);
    // One write of whole lines, flushed now: a crash after this returns loses nothing.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write(lines) != lines.size()
        || !file.flush()) {
        needsRewrite_ = true;
        return;
    }
    linesOnDisk_ += int(entries.size());
}

void AnalyticsQueue::remove(const QSet<QByteArray> &ids)
{
    const qsizetype removed = entries_.removeIf([&](const Entry &e) { return ids.contains(e.id); });
    if (removed > 0 || needsRewrite_)
        rewrite();
}

QSet<QByteArray> AnalyticsQueue::ids() const
{
    QSet<QByteArray> ids;
    ids.reserve(entries_.size());
    for (const Entry &entry : entries_)
        ids.insert(entry.id);
    return ids;
}

bool AnalyticsQueue::rewrite()
{
    QDir().mkpath(QFileInfo(path_).absolutePath());
    // Written beside and renamed over, so a crash leaves either the old queue or the new one.
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly)) {
        needsRewrite_ = true;
        return false;
    }
    for (const Entry &entry : std::as_const(entries_)) {
        file.write(entry.json);
        file.write("\n", 1);
    }
    if (!file.commit()) {
        needsRewrite_ = true;
        return false;
    }
    linesOnDisk_ = int(entries_.size());
    needsRewrite_ = false;
    return true;
}

} // namespace tolvera
