#include "views/crop/OpenPanel.h"

#include "views/common/AwaitFuture.h"

#include "concurrency/TaskPools.h"
#include "image/ImageLoader.h"

#include <QApplication>
#include <QFileDialog>
#include <QtConcurrent/QtConcurrentRun>

namespace tolvera {

QString runOpenPanel(const OpenPanelOptions &options)
{
    QFileDialog dialog(QApplication::activeWindow(), options.message);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(options.nameFilters);
    // A dismissed dialog still reports the name in its field, so only an accepted one counts.
    dialog.exec();
    if (dialog.result() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles().value(0);
}

std::optional<std::pair<QImage, QUrl>> chooseImage()
{
    return chooseImage(runOpenPanel);
}

std::optional<std::pair<QImage, QUrl>> chooseImage(const OpenFileChooser &chooser)
{
    OpenPanelOptions options;
    options.message = QStringLiteral("Choose an image to upscale");
    options.nameFilters = readableImageNameFilters();
    const QString path = chooser ? chooser(options) : QString();
    if (path.isEmpty())
        return std::nullopt;
    // The same decoder as a drop, so both roads take the same files the same way. A large file
    // takes a while to decode: the window keeps painting meanwhile, but takes no input until
    // the image is there.
    const QImage image =
        awaitKeepingWindowAlive(QtConcurrent::run(&userInitiatedPool(), [path] { return loadImage(path).image; }));
    if (image.isNull())
        return std::nullopt;
    return std::pair{image, QUrl::fromLocalFile(path)};
}

} // namespace tolvera
