#pragma once

#include "concurrency/CancellationToken.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

class QThreadPool;

namespace tolvera {

// Serves the file manager's "Upscale Image" action: enlarges the first file of a request
// with the photographic model and writes the result as a PNG beside it. Requests wait in
// one queue per process and are served one at a time: each loads its own Photo model, and
// a few of them side by side would take gigabytes each. Until its turn a request is only
// its file URL. The provider itself keeps nothing between requests; it only counts those
// not yet ended. Lives on the GUI thread.
class ServiceProvider : public QObject
{
    Q_OBJECT

public:
    explicit ServiceProvider(QObject *parent = nullptr);

    // The request's pasteboard is the list of URLs handed over, in order; only the first
    // file URL counts. Returns at once, without touching the file: it is read in the queue,
    // where a request stops silently when the file is not a readable image (and only then
    // sends the "import" event). Never reports a failure to the caller.
    void upscaleImage(const QList<QUrl> &pasteboard);

    // Requests taken that have not ended yet, queued or under way.
    int activeTaskCount() const { return m_activeTasks; }

    // For quitting: requests still queued are dropped with their files untouched, the one
    // under way is cancelled, and no result is written from now on in this process. Returns
    // once a write already under way has ended, so no half-written file is left behind.
    void shutdown();

    // The queue every provider of the process feeds.
    static QThreadPool &requestQueue();

signals:
    // On the GUI thread, each time the count of requests falls back to zero.
    void allTasksFinished();

private:
    void taskEnded();

    int m_activeTasks = 0;
    CancellationToken m_cancel = CancellationToken::make();
};

// "photo.jpeg" gives "photo - Upscaled.png"; only the last extension goes.
QString upscaledFileName(const QString &sourceFileName);

// One request's work: its own model and runner, the PNG written beside the source, the
// export recorded. A failure prints "Caught" with its description and nothing else; a
// cancelled one ends silently and writes nothing. Blocks; runs on a pool thread.
void upscaleForService(const QImage &image, const QUrl &url, const CancellationToken &cancel = {});

} // namespace tolvera
