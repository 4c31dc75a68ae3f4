#include "PngFiles.h"

#include <QBuffer>
#include <QImageWriter>
#include <QSaveFile>

namespace tolvera {

QByteArray pngData(const QImage &image)
{
    if (image.isNull())
        return {};
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image))
        return {};
    return data;
}

bool writeFileReplacing(const QString &path, const QByteArray &data, QString *error)
{
    const auto fail = [error](const QString &description) {
        if (error)
            *error = description;
        return false;
    };
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(file.errorString());
    if (file.write(data) != data.size()) {
        const QString description = file.errorString();
        file.cancelWriting();
        return fail(description);
    }
    if (!file.commit())
        return fail(file.errorString());
    return true;
}

} // namespace tolvera
