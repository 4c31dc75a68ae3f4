#pragma once

#include <QDBusConnection>
#include <QList>
#include <QStringList>
#include <QUrl>

namespace tolvera {

class ServiceProvider;

// Where the running instance answers "Upscale Image" requests on the session bus. The one
// method, UpscaleImage(as fileUrls), takes the file URLs that stand for the service's
// pasteboard and returns at once.
inline constexpr char serviceBusName[] = "org.tolvera.Tolvera";
inline constexpr char serviceObjectPath[] = "/org/tolvera/Tolvera";
inline constexpr char serviceInterfaceName[] = "org.tolvera.Tolvera.Service";
inline constexpr char upscaleImageMethod[] = "UpscaleImage";

// The strings that are file: URLs of local files (no host but localhost, an absolute
// path), in order, as file URLs; everything else is dropped without a word.
QList<QUrl> acceptedFileUrls(const QStringList &urls);

// Puts the provider on the bus under the well-known name. False when the object or the name
// cannot be had, such as when another instance already owns the name; then nothing stays
// registered.
bool registerServiceProvider(ServiceProvider *provider, QDBusConnection connection = QDBusConnection::sessionBus());

// Gives the name and the object up again.
void unregisterServiceProvider(QDBusConnection connection = QDBusConnection::sessionBus());

// Whether the session bus accepts a connection and answers its greeting within the time.
// QtDBus waits for ever on a bus socket that accepts but never answers, so this is asked
// before QtDBus is first touched. False when no session bus is configured.
bool sessionBusAnswers(int timeoutMs);

// A request handed over the bus is served by exactly one process. The instance answers at
// once; but when its answer does not come in time, the caller cannot tell whether the
// instance took the request. So each side claims the request before serving it, and only
// the first claim wins: the key names the bus, the caller's connection and the request's
// URLs, and the claim is a file created exclusively. The side that comes second removes it.
QString requestClaimKey(const QString &busId, const QString &caller, const QStringList &fileUrls);
bool claimRequest(const QString &key);
void releaseClaim(const QString &key);

// The bus's own id (org.freedesktop.DBus.GetId); empty when it does not answer in time.
QString busId(QDBusConnection connection, int timeoutMs);

} // namespace tolvera
