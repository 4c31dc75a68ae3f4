#pragma once

#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

namespace tolvera {

// Serves the file manager's "Upscale Image" action: enlarges the first file of a request
// with the photographic model and writes the result as a PNG beside it. The provider
// itself keeps nothing between requests; it only counts the tasks still running. Lives on
// the GUI thread.
class ServiceProvider : public QObject
{
    Q_OBJECT

public:
    explicit ServiceProvider(QObject *parent = nullptr);

    // The request's pasteboard is the list of URLs handed over, in order; only the first
    // file URL counts. Stops silently when there is none or it is not a readable image;
    // otherwise sends the "import" event and returns once the task has started. Never
    // reports a failure to the caller.
    void upscaleImage(const QList<QUrl> &pasteboard);

    // Tasks started here that have not ended yet.
    int activeTaskCount() const { return m_activeTasks; }

signals:
    // On the GUI thread, each time the count of running tasks falls back to zero.
    void allTasksFinished();

private:
    void taskEnded();

    int m_activeTasks = 0;
};

// "photo.jpeg" gives "photo - Upscaled.png"; only the last extension goes.
QString upscaledFileName(const QString &sourceFileName);

// One request's work: its own model and runner, the PNG written beside the source, the
// export recorded. A failure prints "Caught" with its description and nothing else. Blocks;
// runs on a pool thread.
void upscaleForService(const QImage &image, const QUrl &url);

} // namespace tolvera
