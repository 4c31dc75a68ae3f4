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

} // namespace tolvera
