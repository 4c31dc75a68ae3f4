#include "AppCommands.h"
#include "AppDelegate.h"
#include "MainWindow.h"
#include "ServiceCommand.h"
#include "ServiceProvider.h"
#include "TolveraApp.h"

#include "analytics/AnalyticsClient.h"
#include "analytics/Configuration.h"
#include "concurrency/TaskPools.h"
#include "crash/CrashReporter.h"
#include "image/ImageLoader.h"
#include "store/UsageEvents.h"
#include "system/ThreadWaiting.h"

#include <QApplication>
#include <QThreadPool>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

void describeApplication()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Tolvera"));
    QCoreApplication::setApplicationName(QStringLiteral("Tolvera"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TOLVERA_VERSION));
}

// `tolvera --upscale FILE...`: the file manager's action. No window, no display needed.
int runServiceRequest(int argc, char **argv)
{
    const auto app = tolvera::makeWindowlessApplication(argc, argv);
    describeApplication();
    const tolvera::Configuration configuration = tolvera::Configuration::load();
    tolvera::CrashReporterOptions crash;
    crash.applicationSecret = configuration.crashSecret();
    crash.serviceUrl = configuration.crashEndpoint();
    crash.appVersion = QCoreApplication::applicationVersion();
    tolvera::CrashReporter::start(crash);
    tolvera::AnalyticsClient::shared().initialize(configuration.analyticsKey(), configuration.analyticsEndpoint());
    QStringList files = app->arguments().mid(1);
    files.removeFirst();   // --upscale
    return tolvera::runUpscaleCommand(files);
}

} // namespace

int main(int argc, char **argv)
{
    tolvera::shortenThreadWaiting(argv);
    // Without a file (the launcher's "Upscale Image") there is nothing to serve: the window opens.
    const bool upscaleOption = argc >= 2 && qstrcmp(argv[1], "--upscale") == 0;
    if (upscaleOption && argc >= 3)
        return runServiceRequest(argc, argv);

    int status = 0;
    {
        QApplication app(argc, argv);
        describeApplication();
        const tolvera::Configuration configuration = tolvera::Configuration::load();
        tolvera::TolveraApp tolvera(configuration.updateFeed());
        tolvera::AppCommands commands(tolvera.store(), &tolvera.updaterController());
        const auto openWindow = [&] {
            auto *window = new tolvera::MainWindow(tolvera.store(), commands, configuration);
            window->show();
        };
        QObject::connect(&commands, &tolvera::AppCommands::newWindowRequested, &app, openWindow);
        openWindow();
        // `tolvera FILE`, as the desktop entry opens an image with it: like the open command,
        // once the models are there, since a run started earlier only fails.
        const QList<QUrl> files = tolvera::fileUrlsForArguments(app.arguments().mid(upscaleOption ? 2 : 1, 1));
        if (!files.isEmpty()) {
            const QUrl url = files.first();
            auto openArgument = [&tolvera, url] {
                const tolvera::LoadedImage loaded = tolvera::loadImage(url.toLocalFile());
                if (loaded.image.isNull())
                    return;
                tolvera.store().process(loaded.image, url, true);
                tolvera::logImport(QStringLiteral("file menu"), loaded.image, url);
            };
            if (tolvera.store().modelsLoaded())
                openArgument();
            else
                QObject::connect(&tolvera.store(), &tolvera::UpscaleStore::modelsLoadedChanged, &tolvera, openArgument,
                                 Qt::SingleShotConnection);
        }
        QTimer::singleShot(0, &tolvera, [&] { tolvera.delegate().applicationDidFinishLaunching(configuration); });
        status = app.exec();
    }
    // The application object is gone; its own threads have ended. A run may still sit in a
    // forward pass that cannot be stopped (the OpenCV engine), its result already cancelled
    // and every write of results closed: waiting for it would keep a closed application
    // alive for up to a minute, and unwinding the statics under it is not safe. So the
    // process ends here, at once.
    if (tolvera::backgroundWorkInFlight() || tolvera::ServiceProvider::requestQueue().activeThreadCount() > 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
    return status;
}
