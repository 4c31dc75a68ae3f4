#pragma once

#include <QImage>
#include <QString>

#include <exception>
#include <functional>
#include <optional>

namespace tolvera {

// Why nothing was saved. Nothing shows it to the user; the callers only tell from it that no
// export happened.
class SaveError : public std::exception
{
public:
    enum Case { userCanceled, noOutputImage };
    explicit SaveError(Case c) : value(c) {}
    const char *what() const noexcept override;
    bool operator==(const SaveError &other) const { return value == other.value; }
    bool operator==(Case c) const { return value == c; }
    Case value;
};

// What the save dialog shows.
struct SavePanelOptions {
    QString message;
    QString nameFilter;
    QString defaultSuffix;
    QString defaultName;
};

// Asks for a destination file; an empty path means the dialog was closed without one.
using SaveDestinationChooser = std::function<QString(const SavePanelOptions &options)>;

// The application's save dialog, modal over the active window.
QString runSavePanel(const SavePanelOptions &options);

// Lets the user choose a destination and writes `image` there as a PNG file, replacing a file
// of that name. A null image stands for none. Throws SaveError before anything is written when
// there is no image or no destination; a failed encoding or write ends quietly, as a save, and
// never leaves a partial file behind. GUI thread only; returns once the dialog has closed.
void saveImage(const QImage &image, const std::optional<QString> &filename);
void saveImage(const QImage &image, const std::optional<QString> &filename, const SaveDestinationChooser &chooser);

} // namespace tolvera
