#include "ServiceBus.h"

#include "ServiceProvider.h"

#include <QDBusAbstractAdaptor>
#include <QDir>

namespace tolvera {
namespace {

class ServiceBusAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.tolvera.Tolvera.Service")

public:
    explicit ServiceBusAdaptor(ServiceProvider *provider) : QDBusAbstractAdaptor(provider), m_provider(provider) {}

public slots:
    // The caller's strings are not trusted: anything but a local file URL goes.
    void UpscaleImage(const QStringList &fileUrls) { m_provider->upscaleImage(acceptedFileUrls(fileUrls)); }

private:
    ServiceProvider *m_provider;
};

} // namespace

QList<QUrl> acceptedFileUrls(const QStringList &urls)
{
    QList<QUrl> accepted;
    for (const QString &text : urls) {
        const QUrl url(text, QUrl::StrictMode);
        if (!url.isValid() || url.scheme() != QLatin1String("file"))
            continue;
        if (!url.host().isEmpty() && url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
            continue;
        const QString path = url.path(QUrl::FullyDecoded);
        if (!QDir::isAbsolutePath(path))
            continue;
        accepted << QUrl::fromLocalFile(QDir::cleanPath(path));
    }
    return accepted;
}

bool registerServiceProvider(ServiceProvider *provider, QDBusConnection connection)
{
    if (!provider || !connection.isConnected())
        return false;
    if (!provider->findChild<ServiceBusAdaptor *>(QString(), Qt::FindDirectChildrenOnly))
        new ServiceBusAdaptor(provider);
    // The object first, so that whoever sees the name already finds the method behind it.
    if (!connection.registerObject(QString::fromLatin1(serviceObjectPath), provider, QDBusConnection::ExportAdaptors))
        return false;
    if (!connection.registerService(QString::fromLatin1(serviceBusName))) {
        connection.unregisterObject(QString::fromLatin1(serviceObjectPath));
        return false;
    }
    return true;
}

void unregisterServiceProvider(QDBusConnection connection)
{
    connection.unregisterService(QString::fromLatin1(serviceBusName));
    connection.unregisterObject(QString::fromLatin1(serviceObjectPath));
}

} // namespace tolvera

#include "ServiceBus.moc"
