#include "ResourceLocator.h"

#include <QDir>
#include <QFileInfo>

namespace tolvera {

QString resourceDirectory()
{
    const QString overridden = qEnvironmentVariable("TOLVERA_RESOURCE_DIR");
    if (!overridden.isEmpty())
        return QDir(overridden).absolutePath();
    // Not QCoreApplication::applicationDirPath(): resources are also looked up by tools that
    // make no application object.
    const QString exeDir = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    return QDir(exeDir + QStringLiteral("/../share/tolvera")).absolutePath();
}

QUrl urlForResource(const QString &name, const QString &extension)
{
    const QFileInfo file(QDir(resourceDirectory()).filePath(extension.isEmpty() ? name : name + '.' + extension));
    if (!file.isFile())
        return {};
    return QUrl::fromLocalFile(file.absoluteFilePath());
}

} // namespace tolvera
