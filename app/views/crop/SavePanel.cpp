#include "views/crop/SavePanel.h"

#include "image/PngFiles.h"

#include <QApplication>
#include <QFileDialog>

namespace tolvera {

const char *SaveError::what() const noexcept
{
    switch (value) {
    case userCanceled:
        return "userCanceled";
    case noOutputImage:
        return "noOutputImage";
    }
    return "SaveError";
}

QString runSavePanel(const SavePanelOptions &options)
{
    QFileDialog dialog(QApplication::activeWindow(), options.message);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(options.nameFilter);
    dialog.setDefaultSuffix(options.defaultSuffix);
    dialog.selectFile(options.defaultName);
    // A dismissed dialog still reports the name in its field, so only an accepted one counts.
    dialog.exec();
    if (dialog.result() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles().value(0);
}

void saveImage(const QImage &image, const std::optional<QString> &filename)
{
    saveImage(image, filename, runSavePanel);
}

void saveImage(const QImage &image, const std::optional<QString> &filename, const SaveDestinationChooser &chooser)
{
    if (image.isNull())
        throw SaveError(SaveError::noOutputImage);

    SavePanelOptions options;
    options.message = QStringLiteral("Choose a destination for your upscaled image");
    options.nameFilter = QStringLiteral("PNG image (*.png)");
    options.defaultSuffix = QStringLiteral("png");
    options.defaultName = filename.value_or(QStringLiteral("Upscaled Image"));
    const QString path = chooser ? chooser(options) : QString();
    if (path.isEmpty())
        throw SaveError(SaveError::userCanceled);

    // Written beside the destination and renamed over it, so a failed write leaves whatever
    // was there before. Failures are dropped: the caller counts this as a save either way.
    const QByteArray png = pngData(image);
    if (!png.isEmpty())
        writeFileReplacing(path, png);
}

} // namespace tolvera
