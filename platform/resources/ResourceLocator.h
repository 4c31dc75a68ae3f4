#pragma once

#include <QString>
#include <QUrl>

namespace tolvera {

// The folder of the application's run-time resources (models, shipped defaults): the
// TOLVERA_RESOURCE_DIR environment variable when set, else share/tolvera beside the
// executable's folder, which is the same layout in the build tree and the install prefix.
QString resourceDirectory();

// The file URL of a resource, or an empty URL when there is no such file.
QUrl urlForResource(const QString &name, const QString &extension);

} // namespace tolvera
