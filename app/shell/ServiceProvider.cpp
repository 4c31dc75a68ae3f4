#include "ServiceProvider.h"

#include "models/ModelStore.h"
#include "processing/ImageProcessor.h"

#include "concurrency/TaskPools.h"
#include "diagnostics/Print.h"
#include "files/FileNames.h"
#include "image/ImageLoader.h"
#include "image/PngFiles.h"
#include "inference/InferenceError.h"
#include "store/ExportMetadata.h"
#include "store/UsageEvents.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>

#include <mutex>
#include <optional>
#include <stdexcept>

namespace tolvera {
namespace {

// Encoding and writing failures, described in the words Qt gives.
class ServiceError : public std::runtime_error
{
public:
    explicit ServiceError(const QString &description) : std::runtime_error(description.toStdString()) {}
};

std::optional<QUrl> firstFileUrl(const QList<QUrl> &pasteboard)
{
    for (const QUrl &url : pasteboard) {
        if (url.isLocalFile())
            return url;
    }
    return std::nullopt;
}

// Results are written under this lock, and not at all once the process quits: quitting
// waits for a write under way instead of cutting it off halfway.
struct WriteGate {
    std::mutex mutex;
    bool closed = false;
};
WriteGate &writeGate()
{
    static WriteGate gate;
    return gate;
}

// The queue's half of a request: the file is read here, off the GUI thread. Anything but a
// regular file is passed over before it is opened: a named pipe would block the reader, and
// with it the queue, for as long as nobody writes to it.
void serveRequest(const QUrl &url, const CancellationToken &cancel)
{
    if (cancel.isCancelled())
        return;
    const QString path = url.toLocalFile();
    if (!QFileInfo(path).isFile())
        return;
    const QImage image = loadImage(path).image;
    if (image.isNull() || cancel.isCancelled())
        return;
    logImport(QStringLiteral("macos service provider"), image, url);
    upscaleForService(image, url, cancel);
}

} // namespace

ServiceProvider::ServiceProvider(QObject *parent) : QObject(parent) {}

QThreadPool &ServiceProvider::requestQueue()
{
    // Never destroyed, so nothing waits for it at exit: quitting decides what happens to the
    // request under way (see shutdown()).
    static QThreadPool *queue = [] {
        auto *pool = new QThreadPool;
        // One request at a time: each holds a Photo model and its run, about 4 GB at peak.
        pool->setMaxThreadCount(1);
        return pool;
    }();
    return *queue;
}

void ServiceProvider::upscaleImage(const QList<QUrl> &pasteboard)
{
    const std::optional<QUrl> url = firstFileUrl(pasteboard);
    if (!url)
        return;

    ++m_activeTasks;
    requestQueue().start([self = QPointer<ServiceProvider>(this), url = *url, cancel = m_cancel] {
        serveRequest(url, cancel);
        // After shutdown() the application object may be going; there is nobody to tell.
        if (cancel.isCancelled())
            return;
        // The pointer is looked at on the GUI thread only, where the provider is destroyed.
        if (QCoreApplication *app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                app, [self] {
                    if (self)
                        self->taskEnded();
                },
                Qt::QueuedConnection);
        }
    });
}

void ServiceProvider::shutdown()
{
    // The oneDNN engine stops the request under way between two primitives; the OpenCV
    // fallback cannot leave its forward pass, so there the request is only abandoned, and
    // the process ends without waiting for it.
    m_cancel.cancel();
    std::lock_guard lock(writeGate().mutex);
    writeGate().closed = true;
}

void ServiceProvider::taskEnded()
{
    if (--m_activeTasks == 0)
        emit allTasksFinished();
}

QString upscaledFileName(const QString &sourceFileName)
{
    return fileNameBase(sourceFileName) + QStringLiteral(" - Upscaled.png");
}

void upscaleForService(const QImage &image, const QUrl &url, const CancellationToken &cancel)
{
    try {
        ImageProcessor processor;
        QElapsedTimer clock;
        clock.start();
        const std::shared_ptr<VisionModel> model = loadModel(AvailableModel::photoUpscaler);
        const QImage output = processor.makeUpscale(image, model, cancel).result();
        const int64_t milliseconds = clock.nsecsElapsed() / 1000000;

        const QByteArray png = pngData(output);
        if (png.isEmpty())
            throw ServiceError(QStringLiteral("PNG encoding failed"));
        const QFileInfo source(url.toLocalFile());
        // Replaces through a rename, so a failed write never leaves a truncated PNG behind.
        QString error;
        std::lock_guard lock(writeGate().mutex);
        if (writeGate().closed || cancel.isCancelled())
            return;
        if (!writeFileReplacing(QDir(source.absolutePath()).filePath(upscaledFileName(source.fileName())), png, &error))
            throw ServiceError(error);

        logExport(ExportMetadata(image, output, milliseconds, QStringLiteral("Photo"), false));
    } catch (const InferenceCancelled &) {
        // Given up for quitting: nothing written, nothing to report.
    } catch (const std::exception &error) {
        print("Caught", error.what());
    } catch (...) {
        print("Caught", "unknown error");
    }
}

} // namespace tolvera
