#include "PngFiles.h"

#include <QBuffer>
#include <QImageWriter>
#include <QSaveFile>

#include <cerrno>
#include <unistd.h>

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
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail(file.errorString());
    // Written here rather than through the file object, which takes a short write (a full disk,
    // a file size limit) for success and loses the system's reason.
    const int descriptor = file.handle();
    const char *next = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(descriptor, next, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            const QString description = qt_error_string(written < 0 ? errno : EIO);
            file.cancelWriting();
            return fail(description);
        }
        next += written;
        left -= written;
    }
    if (!file.commit())
        return fail(file.errorString());
    return true;
}

} // namespace tolvera
