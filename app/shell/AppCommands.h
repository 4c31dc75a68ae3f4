#pragma once

#include "store/UpscaleStore.h"

#include <QImage>
#include <QObject>
#include <QUrl>

#include <functional>
#include <optional>
#include <utility>

class QAction;
class QMenuBar;
class QWidget;

namespace tolvera {

class CheckForUpdatesView;
class UpdateNotifier;
class UpdaterController;

// The menu commands of every window. They keep no state: each action reads or drives the
// one store at the moment it runs. The actions are made once and shared by every window's
// menu bar.
class AppCommands : public QObject
{
    Q_OBJECT
public:
    using ImageChooser = std::function<std::optional<std::pair<QImage, QUrl>>()>;
    // Runs the save dialog and writes the PNG; false when nothing was written.
    using ImageSaver = std::function<bool(const QImage &image, const std::optional<QString> &filename)>;

    AppCommands(UpscaleStore &store, UpdaterController *updaterController, QObject *parent = nullptr);

    // Dialogs the actions use; the real ones unless a test puts its own.
    void setImageChooser(ImageChooser chooser) { m_chooseImage = std::move(chooser); }
    void setImageSaver(ImageSaver saver) { m_saveImage = std::move(saver); }
    const ImageChooser &imageChooser() const { return m_chooseImage; }

    // Fills a window's menu bar. `newWindow` opens another window on the same store.
    void installMenus(QMenuBar *menuBar, QWidget *window);

    void openImageFromMenu();
    void saveOutputFromMenu();
    void copyOutputToPasteboard();

    QAction *openAction() const { return m_open; }
    QAction *saveAction() const { return m_save; }
    QAction *copyAction() const { return m_copy; }
    QAction *pasteAction() const { return m_paste; }
    QAction *resetAction() const { return m_reset; }
    QAction *newWindowAction() const { return m_newWindow; }
    QAction *quitAction() const { return m_quit; }
    QAction *aboutAction() const { return m_about; }
    // Null without an updater.
    CheckForUpdatesView *checkForUpdatesView() const { return m_checkForUpdates; }
    UpdateNotifier *updateNotifier() const { return m_updateNotifier; }

signals:
    void newWindowRequested();

private:
    UpscaleStore &m_store;
    UpdaterController *m_updaterController;
    ImageChooser m_chooseImage;
    ImageSaver m_saveImage;
    QAction *m_open;
    QAction *m_save;
    QAction *m_copy;
    QAction *m_paste;
    QAction *m_reset;
    QAction *m_newWindow;
    QAction *m_quit;
    QAction *m_about;
    CheckForUpdatesView *m_checkForUpdates = nullptr;
    UpdateNotifier *m_updateNotifier = nullptr;
};

} // namespace tolvera
