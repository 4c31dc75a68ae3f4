#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

namespace tolvera {

// The image as PNG bytes, with the writer's defaults; empty for a null image or when the
// encoder fails.
QByteArray pngData(const QImage &image);

// Writes data to path through a temporary file beside it that is then renamed over it, so
// readers never see a partly written file and a failed write leaves any earlier file intact.
// Returns true on success; otherwise the reason, in the system's words ("No space left on
// device"), is in *error (when given).
bool writeFileReplacing(const QString &path, const QByteArray &data, QString *error = nullptr);

} // namespace tolvera
