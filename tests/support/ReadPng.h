#pragma once

#include <QImage>
#include <QImageReader>
#include <QString>

namespace testpaths {

// Decides from the bytes, so a misleading file name cannot pass for a PNG.
inline QImage readPng(const QString &path)
{
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    if (reader.format() != "png")
        return {};
    return reader.read();
}

} // namespace testpaths
