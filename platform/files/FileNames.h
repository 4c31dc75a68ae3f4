#pragma once

#include <QString>

namespace tolvera {

// The one rule for a file name's extension: what follows the name's last dot. A dot that
// starts the name begins a hidden name, not an extension, and a dot that ends it leaves none:
// ".cover" and "photo." have no extension; "archive.tar.gz" has "gz".
QString fileNameExtension(const QString &fileName);

// The name without its extension and that extension's dot: ".cover" for ".cover" and for
// ".cover.png", "archive.tar" for "archive.tar.gz".
QString fileNameBase(const QString &fileName);

} // namespace tolvera
