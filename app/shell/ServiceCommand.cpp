#include "ServiceCommand.h"

#include "ServiceBus.h"
#include "ServiceProvider.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QCoreApplication>
#include <QDBusMessage>
#include <QEventLoop>
#include <QFileInfo>
#include <QGuiApplication>

#include <memory>

namespace tolvera {
namespace {

// A bus that has not answered the greeting by then is taken for none.
constexpr int busTimeoutMs = 2000;
// The instance answers at once, before it reads the file; no answer by then means that it
// is stuck, and the request is served here instead.
constexpr int handOverTimeoutMs = 5000;

enum class HandOver {
    accepted,    // the instance has the request
    noInstance,  // nobody took it: no name on the bus, or nothing behind it
    serveHere,   // the instance did not answer in time, and this process claimed the request
};

HandOver handToRunningInstance(QDBusConnection bus, const QList<QUrl> &urls)
{
    QDBusConnectionInterface *daemon = bus.interface();
    if (!daemon || !daemon->isServiceRegistered(QString::fromLatin1(serviceBusName)).value())
        return HandOver::noInstance;

    QStringList texts;
    for (const QUrl &url : urls)
        texts << url.toString(QUrl::FullyEncoded);
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(serviceBusName), QString::fromLatin1(serviceObjectPath),
                                                       QString::fromLatin1(serviceInterfaceName),
                                                       QString::fromLatin1(upscaleImageMethod));
    call << texts;
    const QString claim = requestClaimKey(busId(bus, handOverTimeoutMs), bus.baseService(), texts);
    // Blocking without an event loop: this process has nothing else to do meanwhile.
    const QDBusMessage reply = bus.call(call, QDBus::Block, handOverTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage) {
        releaseClaim(claim);
        return HandOver::accepted;
    }
    if (reply.errorName() != QLatin1String("org.freedesktop.DBus.Error.NoReply"))
        return HandOver::noInstance;
    // The instance may still take the call up later; whoever claims it first serves it.
    if (claimRequest(claim))
        return HandOver::serveHere;
    releaseClaim(claim);
    return HandOver::accepted;
}

} // namespace

QList<QUrl> fileUrlsForArguments(const QStringList &files)
{
    QList<QUrl> urls;
    for (const QString &file : files) {
        if (file.isEmpty())
            continue;
        // Only an absolute file URL is a URL: "file:odd.png" names a file in this folder.
        if (file.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
            const QUrl url(file);
            if (url.isLocalFile() && url.path().startsWith(QLatin1Char('/'))) {
                urls << url;
                continue;
            }
        }
        urls << QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath());
    }
    return urls;
}

std::unique_ptr<QCoreApplication> makeWindowlessApplication(int &argc, char **argv)
{
    // The platform is this process's own choice; the variable goes back as it was, for the
    // programs it may start.
    const bool wasSet = qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    auto application = std::make_unique<QGuiApplication>(argc, argv);
    if (wasSet)
        qputenv("QT_QPA_PLATFORM", platform);
    else
        qunsetenv("QT_QPA_PLATFORM");
    return application;
}

int runUpscaleCommand(const QStringList &files)
{
    const QList<QUrl> urls = fileUrlsForArguments(files);
    if (urls.isEmpty())
        return 0;

    // The bus connection and the task's report of its end both want an application object.
    static int argc = 1;
    static char name[] = "tolvera";
    static char *argv[] = {name, nullptr};
    std::unique_ptr<QCoreApplication> ownApplication;
    if (!QCoreApplication::instance())
        ownApplication = makeWindowlessApplication(argc, argv);

    ServiceProvider provider;
    QDBusConnection bus(QString{});
    bool holdsName = false;
    bool registered = false;
    if (sessionBusAnswers(busTimeoutMs))
        bus = QDBusConnection::sessionBus();
    // A request enlarges its first file only, so each file is a request of its own; the ones
    // served here wait in this process's queue and run one after another.
    for (const QUrl &url : urls) {
        bool handedOver = false;
        // Two callers may look at once; the one that loses the race for the name hands over
        // to the one that won it.
        for (int attempt = 0; attempt < 3 && bus.isConnected() && !holdsName; ++attempt) {
            const HandOver handOver = handToRunningInstance(bus, {url});
            if (handOver == HandOver::accepted) {
                handedOver = true;
                break;
            }
            if (handOver == HandOver::serveHere)
                break;
            // Holding the name while it works, this process takes the calls made meanwhile
            // (one per file of a selection) into its own queue instead of each starting a
            // process, and a Photo model, of its own.
            holdsName = registerServiceProvider(&provider, bus);
            registered = registered || holdsName;
        }
        if (!handedOver)
            provider.upscaleImage({url});
    }

    QEventLoop loop;
    QObject::connect(&provider, &ServiceProvider::allTasksFinished, &loop, &QEventLoop::quit);
    for (;;) {
        if (provider.activeTaskCount() > 0)
            loop.exec();
        if (!holdsName)
            break;
        // Let go of the name first, then serve the calls that reached this process before
        // that; later ones find no name and start a process of their own.
        bus.unregisterService(QString::fromLatin1(serviceBusName));
        holdsName = false;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    if (registered)
        bus.unregisterObject(QString::fromLatin1(serviceObjectPath));
    return 0;
}

} // namespace tolvera
