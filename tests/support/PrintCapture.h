/*
 * Registers itself as a print observer for as long as it lives and copies each line it is handed
 * into a list under a mutex; lines() returns a copy made under the same lock.
 */
#pragma once

#include "diagnostics/Print.h"

#include <QRegularExpression>
#include <QStringList>

#include <mutex>

// Records every printed line while it lives.
class PrintCapture
{
public:
    PrintCapture() { tolvera::addPrintObserver(&PrintCapture::observe, this); }
    ~PrintCapture() { tolvera::removePrintObserver(&PrintCapture::observe, this); }
    PrintCapture(const PrintCapture &) = delete;
    PrintCapture &operator=(const PrintCapture &) = delete;

    QStringList lines() const
    {
        std::lock_guard guard(m_mutex);
        return m_lines;
    }
    QStringList linesStartingWith(const QString &prefix) const
    {
        // Escaping makes characters such as '[' or '.' in the prefix match literally, and '^' ties
        // the match to the start.
        return lines().filter(QRegularExpression('^' + QRegularExpression::escape(prefix)));
    }
    void clear()
    {
        std::lock_guard guard(m_mutex);
        m_lines.clear();
    }

private:
    static void observe(void *context, std::string_view line)
    {
        auto *self = static_cast<PrintCapture *>(context);
        std::lock_guard guard(self->m_mutex);
        self->m_lines << QString::fromUtf8(line.data(), qsizetype(line.size()));
    }

    mutable std::mutex m_mutex;
    QStringList m_lines;
};
