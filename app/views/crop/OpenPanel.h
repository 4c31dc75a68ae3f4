#pragma once

#include <QImage>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>
#include <utility>

namespace tolvera {

// What the open dialog shows.
struct OpenPanelOptions {
    QString message;
    QStringList nameFilters;
};

// Asks for one existing file; an empty path means the dialog was closed without one.
using OpenFileChooser = std::function<QString(const OpenPanelOptions &options)>;

// The application's open dialog for one file, modal over the active window.
QString runOpenPanel(const OpenPanelOptions &options);

// Lets the user choose one image file, filtered to the types the image loader reads, and
// decodes it with that loader on a worker thread. Gives the image, upright, with the file's URL,
// or nothing when the dialog was cancelled or the file is no readable image. GUI thread only;
// returns once the dialog has closed and the file is decoded.
std::optional<std::pair<QImage, QUrl>> chooseImage();
std::optional<std::pair<QImage, QUrl>> chooseImage(const OpenFileChooser &chooser);

} // namespace tolvera
