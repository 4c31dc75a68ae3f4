#include "ServiceBus.h"

#include "ServiceProvider.h"

#include <QCryptographicHash>
#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvera {
namespace {

class ServiceBusAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.tolvera.Tolvera.Service")

public:
    explicit ServiceBusAdaptor(ServiceProvider *provider) : QDBusAbstractAdaptor(provider), m_provider(provider) {}

    QString busId;

public slots:
    // Answers at once: the provider only queues the request. The caller's strings are not
    // trusted: anything but a local file URL goes.
    void UpscaleImage(const QStringList &fileUrls, const QDBusMessage &message)
    {
        const QString key = requestClaimKey(busId, message.service(), fileUrls);
        if (!claimRequest(key)) {
            // The caller stopped waiting for this answer and serves the request itself.
            releaseClaim(key);
            return;
        }
        m_provider->upscaleImage(acceptedFileUrls(fileUrls));
    }

private:
    ServiceProvider *m_provider;
};

// The user's runtime folder, or a folder of the user's own in the temporary directory.
QString claimFolder()
{
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return QDir(qEnvironmentVariable("XDG_RUNTIME_DIR")).filePath(QStringLiteral("tolvera-requests"));
    return QDir(QDir::tempPath()).filePath(QStringLiteral("tolvera-requests-") + QString::number(::getuid()));
}

QString claimPath(const QString &key)
{
    return QDir(claimFolder()).filePath(key);
}

// A D-Bus address value with its %xx escapes undone.
QByteArray unescapedAddressValue(const QByteArray &value)
{
    return QByteArray::fromPercentEncoding(value);
}

// Connects to one unix-socket address and waits for the answer to an authentication
// request. The answer's content does not matter: any line means someone is there.
bool unixBusAnswers(const QByteArray &path, bool abstract, std::chrono::steady_clock::time_point deadline)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    if (path.isEmpty() || size_t(path.size()) + offset >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path + offset, path.constData(), size_t(path.size()));
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + size_t(path.size()) + (abstract ? 0 : 1));

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const auto remainingMs = [&] {
        return int(std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              deadline - std::chrono::steady_clock::now()).count()));
    };
    const auto waitFor = [&](short events) {
        pollfd entry{fd, events, 0};
        int ready;
        do {
            ready = ::poll(&entry, 1, remainingMs());
        } while (ready < 0 && errno == EINTR);
        return ready > 0 && (entry.revents & events);
    };

    bool answered = false;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 || (errno == EINPROGRESS && waitFor(POLLOUT))) {
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        const QByteArray greeting = QByteArray(1, '\0') + "AUTH EXTERNAL " + QByteArray::number(::getuid()).toHex() + "\r\n";
        if (error == 0 && ::send(fd, greeting.constData(), size_t(greeting.size()), MSG_NOSIGNAL) == greeting.size()) {
            QByteArray reply;
            char buffer[256];
            while (!reply.contains('\n') && waitFor(POLLIN)) {
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                reply.append(buffer, got);
            }
            answered = reply.contains('\n');
        }
    }
    ::close(fd);
    return answered;
}

} // namespace

bool sessionBusAnswers(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    QByteArray addresses = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (addresses.isEmpty()) {
        // Where the bus library looks when the variable is not set.
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        if (runtime.isEmpty())
            return false;
        addresses = "unix:path=" + runtime + "/bus";
    }
    for (const QByteArray &entry : addresses.split(';')) {
        const qsizetype colon = entry.indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray transport = entry.left(colon);
        QByteArray path;
        bool abstract = false;
        for (const QByteArray &pair : entry.mid(colon + 1).split(',')) {
            if (pair.startsWith("path="))
                path = unescapedAddressValue(pair.mid(5));
            else if (pair.startsWith("abstract=")) {
                path = unescapedAddressValue(pair.mid(9));
                abstract = true;
            }
        }
        if (transport == "unix" && !path.isEmpty()) {
            if (unixBusAnswers(path, abstract, deadline))
                return true;
            continue;
        }
        // Other transports (TCP, say) are left to the bus library as they are.
        if (transport != "unix")
            return true;
    }
    return false;
}

QString requestClaimKey(const QString &busId, const QString &caller, const QStringList &fileUrls)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(busId.toUtf8());
    hash.addData(QByteArrayView("\n"));
    hash.addData(caller.toUtf8());
    for (const QString &url : fileUrls) {
        hash.addData(QByteArrayView("\n"));
        hash.addData(url.toUtf8());
    }
    return QString::fromLatin1(hash.result().toHex());
}

bool claimRequest(const QString &key)
{
    const QString folder = claimFolder();
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    // A folder that someone else made, in a shared temporary directory, is not trusted; as
    // when no claim can be written, the request is then served here, at the risk of twice.
    struct stat info {};
    if (::lstat(QFile::encodeName(folder).constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return true;
    QFile claim(claimPath(key));
    if (claim.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return true;
    // A folder nobody can write to must not lose the request: it is served here, at the
    // risk of being served twice.
    return !claim.exists();
}

void releaseClaim(const QString &key)
{
    QFile::remove(claimPath(key));
}

QString busId(QDBusConnection connection, int timeoutMs)
{
    const QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                             QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId"));
    const QDBusMessage reply = connection.call(call, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().first().toString();
}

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
    auto *adaptor = provider->findChild<ServiceBusAdaptor *>(QString(), Qt::FindDirectChildrenOnly);
    if (!adaptor)
        adaptor = new ServiceBusAdaptor(provider);
    adaptor->busId = busId(connection, 2000);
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
