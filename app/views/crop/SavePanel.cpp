/*
 * Asks for a destination and writes an image there as a PNG file, with each way of not finishing
 * thrown as a SaveError. saveImage checks the image, the destination, the encoding and the write
 * in that order, and the first that fails ends the call. The dialog comes in as a function, so
 * another chooser can take its place. A caller that catches the error can pass it to
 * showSaveFailure, which speaks up only for a failed write.
 */
#include "views/crop/SavePanel.h"

#include "diagnostics/Print.h"
#include "image/PngFiles.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace tolvera {

const char *SaveError::what() const noexcept
{
    switch (value) {
    case userCanceled:
        return "userCanceled";
    case noOutputImage:
        return "noOutputImage";
    case writeFailed:
        return "writeFailed";
    }
    return "SaveError";
}

QString runSavePanel(const SavePanelOptions &options)
{
    QFileDialog dialog(QApplication::activeWindow(), options.message);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(options.nameFilter);
    // A name typed without an extension gets this one: result becomes result.png.
    dialog.setDefaultSuffix(options.defaultSuffix);
    dialog.selectFile(options.defaultName);
    // A dismissed dialog still reports the name in its field, so only an accepted one counts.
    dialog.exec();
    if (dialog.result() != QDialog::Accepted)
        return {};
    // An empty list gives an empty path, which saveImage takes as a cancel.
    return dialog.selectedFiles().value(0);
}

void saveImage(const QImage &image, const std::optional<QString> &filename)
{
    saveImage(image, filename, runSavePanel);
}

void saveImage(const QImage &image, const std::optional<QString> &filename, const SaveDestinationChooser &chooser)
{
    // Checked first, so that no dialog opens when there is nothing to save.
    if (image.isNull())
        throw SaveError(SaveError::noOutputImage);

    SavePanelOptions options;
    options.message = QStringLiteral("Choose a destination for your upscaled image");
    options.nameFilter = QStringLiteral("PNG image (*.png)");
    options.defaultSuffix = QStringLiteral("png");
    options.defaultName = filename.value_or(QStringLiteral("Upscaled Image"));
    // An empty chooser counts as a cancelled dialog.
    const QString path = chooser ? chooser(options) : QString();
    if (path.isEmpty())
        throw SaveError(SaveError::userCanceled);

    // Written beside the destination and renamed over it, so a failed write leaves whatever
    // was there before.
    const QByteArray png = pngData(image);
    // Caught before the write, so that empty data does not replace an existing file.
    if (png.isEmpty())
        throw SaveError(SaveError::writeFailed, path, QStringLiteral("The image could not be encoded as PNG."));
    QString reason;
    if (!writeFileReplacing(path, png, &reason))
        throw SaveError(SaveError::writeFailed, path, reason);
}

void showSaveFailure(const SaveError &error, QWidget *parent)
{
    if (error.value != SaveError::writeFailed)
        return;
    print("Could not save", error.path.toStdString() + ":", error.reason.toStdString());
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Could Not Save"),
                    QStringLiteral("The image could not be saved to \u201c%1\u201d.").arg(error.path), QMessageBox::Ok,
                    parent);
    box.setObjectName(QStringLiteral("saveFailure"));
    box.setInformativeText(error.reason);
    box.exec();
}

} // namespace tolvera
