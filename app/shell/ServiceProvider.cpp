#include "ServiceProvider.h"

#include "models/ModelStore.h"
#include "processing/ImageProcessor.h"

#include "concurrency/TaskPools.h"
#include "diagnostics/Print.h"
#include "files/FileNames.h"
#include "image/ImageLoader.h"
#include "image/PngFiles.h"
#include "store/ExportMetadata.h"
#include "store/UsageEvents.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>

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

} // namespace

ServiceProvider::ServiceProvider(QObject *parent) : QObject(parent) {}

void ServiceProvider::upscaleImage(const QList<QUrl> &pasteboard)
{
    const std::optional<QUrl> url = firstFileUrl(pasteboard);
    if (!url)
        return;
    const QImage image = loadImage(url->toLocalFile()).image;
    if (image.isNull())
        return;

    logImport(QStringLiteral("macos service provider"), image, *url);

    ++m_activeTasks;
    userInitiatedPool().start([self = QPointer<ServiceProvider>(this), image, url = *url] {
        upscaleForService(image, url);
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

void ServiceProvider::taskEnded()
{
    if (--m_activeTasks == 0)
        emit allTasksFinished();
}

QString upscaledFileName(const QString &sourceFileName)
{
    return fileNameBase(sourceFileName) + QStringLiteral(" - Upscaled.png");
}

void upscaleForService(const QImage &image, const QUrl &url)
{
    try {
        ImageProcessor processor;
        QElapsedTimer clock;
        clock.start();
        const std::shared_ptr<VisionModel> model = loadModel(AvailableModel::photoUpscaler);
        const QImage output = processor.makeUpscale(image, model).result();
        const int64_t milliseconds = clock.nsecsElapsed() / 1000000;

        const QByteArray png = pngData(output);
        if (png.isEmpty())
            throw ServiceError(QStringLiteral("PNG encoding failed"));
        const QFileInfo source(url.toLocalFile());
        // Replaces through a rename, so a failed write never leaves a truncated PNG behind.
        QString error;
        if (!writeFileReplacing(QDir(source.absolutePath()).filePath(upscaledFileName(source.fileName())), png, &error))
            throw ServiceError(error);

        logExport(ExportMetadata(image, output, milliseconds, QStringLiteral("Photo"), false));
    } catch (const std::exception &error) {
        print("Caught", error.what());
    } catch (...) {
        print("Caught", "unknown error");
    }
}

} // namespace tolvera
