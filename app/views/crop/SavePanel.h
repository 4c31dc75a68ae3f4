#pragma once

#include <QImage>
#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <utility>

class QWidget;

namespace tolvera {

// Why nothing was saved; the callers tell from it that no export happened. A cancelled dialog
// and a missing image stay silent; a failed write is shown to the user (showSaveFailure), with
// the destination and the reason.
class SaveError : public std::exception
{
public:
    enum Case { userCanceled, noOutputImage, writeFailed };
    explicit SaveError(Case c, QString path = {}, QString reason = {})
        : value(c), path(std::move(path)), reason(std::move(reason))
    {
    }
    const char *what() const noexcept override;
    bool operator==(const SaveError &other) const { return value == other.value; }
    bool operator==(Case c) const { return value == c; }
    Case value;
    QString path;   // writeFailed: the chosen destination
    QString reason; // writeFailed: what went wrong
};

// Tells the user that the save failed and why, in a modal message box over parent, and prints
// the same on one line. Does nothing for the silent cases.
void showSaveFailure(const SaveError &error, QWidget *parent);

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
// there is no image or no destination, and after a failed encoding or write, which never
// leaves a partial file behind. GUI thread only; returns once the dialog has closed.
void saveImage(const QImage &image, const std::optional<QString> &filename);
void saveImage(const QImage &image, const std::optional<QString> &filename, const SaveDestinationChooser &chooser);

} // namespace tolvera
