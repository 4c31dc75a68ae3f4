#include "ServiceCommand.h"

#include "ServiceBus.h"
#include "ServiceProvider.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QCoreApplication>
#include <QDBusMessage>
#include <QEventLoop>
#include <QFileInfo>

#include <memory>

namespace tolvera {
namespace {

// Generous: the instance decodes the image before it answers.
constexpr int handOverTimeoutMs = 60000;

bool handToRunningInstance(const QList<QUrl> &urls)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusConnectionInterface *daemon = bus.interface();
    if (!daemon || !daemon->isServiceRegistered(QString::fromLatin1(serviceBusName)).value())
        return false;

    QStringList texts;
    for (const QUrl &url : urls)
        texts << url.toString(QUrl::FullyEncoded);
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(serviceBusName), QString::fromLatin1(serviceObjectPath),
                                                       QString::fromLatin1(serviceInterfaceName),
                                                       QString::fromLatin1(upscaleImageMethod));
    call << texts;
    // Blocking without an event loop: this process has nothing else to do meanwhile.
    const QDBusMessage reply = bus.call(call, QDBus::Block, handOverTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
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
        ownApplication = std::make_unique<QCoreApplication>(argc, argv);

    // A request enlarges its first file only, so each file is a request of its own; the ones
    // served here run one after another.
    ServiceProvider provider;
    for (const QUrl &url : urls) {
        if (handToRunningInstance({url}))
            continue;
        provider.upscaleImage({url});
        if (provider.activeTaskCount() == 0)
            continue;
        QEventLoop loop;
        QObject::connect(&provider, &ServiceProvider::allTasksFinished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return 0;
}

} // namespace tolvera
