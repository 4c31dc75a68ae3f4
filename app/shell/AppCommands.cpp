/*
 * Builds one set of QActions and connects each to a slot that calls the store, a dialog or the
 * clipboard. The open and save dialogs are held as replaceable functions, so the menu methods run
 * the same way whichever dialog is plugged in. installMenus() then places the same actions in the
 * menu bar of each window it is given. Import and export events are logged here, after the store
 * or dialog call they describe.
 */
#include "AppCommands.h"

#include "CheckForUpdatesView.h"

#include "diagnostics/Print.h"
#include "image/PngFiles.h"
#include "update/UpdaterController.h"
#include "store/UsageEvents.h"
#include "views/crop/OpenPanel.h"
#include "views/crop/SavePanel.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>

namespace tolvera {

AppCommands::AppCommands(UpscaleStore &store, UpdaterController *updaterController, QObject *parent)
    : QObject(parent), m_store(store), m_updaterController(updaterController),
      m_chooseImage([] { return chooseImage(); }),
      m_saveImage([](const QImage &image, const std::optional<QString> &filename) {
          // Turns a SaveError into a message and false, which makes saveOutputFromMenu() skip its
          // export log. Other exception types pass through.
          try {
              saveImage(image, filename);
              return true;
          } catch (const SaveError &error) {
              showSaveFailure(error, QApplication::activeWindow());
              return false;
          }
      })
{
    // The action is a child of this object, and this object is also the connection's context, so
    // neither outlives it.
    const auto make = [this](const QString &text, const QKeySequence &shortcut, auto slot) {
        auto *action = new QAction(text, this);
        // Reset and About pass an empty sequence and so get no shortcut.
        if (!shortcut.isEmpty())
            action->setShortcut(shortcut);
        connect(action, &QAction::triggered, this, slot);
        return action;
    };
    m_open = make(QStringLiteral("Open Image..."), QKeySequence(Qt::CTRL | Qt::Key_O), [this] { openImageFromMenu(); });
    m_save = make(QStringLiteral("Save..."), QKeySequence(Qt::CTRL | Qt::Key_S), [this] { saveOutputFromMenu(); });
    m_copy = make(QStringLiteral("Copy"), QKeySequence(Qt::CTRL | Qt::Key_C), [this] { copyOutputToPasteboard(); });
    m_paste = make(QStringLiteral("Paste"), QKeySequence(Qt::CTRL | Qt::Key_V), [this] { m_store.pasteImage(); });
    m_reset = make(QStringLiteral("Reset"), QKeySequence(), [this] { m_store.reset(true); });
    m_newWindow = make(QStringLiteral("New Window"), QKeySequence(Qt::CTRL | Qt::Key_N), [this] { emit newWindowRequested(); });
    // Closing the windows, unlike quit(), sends each one a close event that it can refuse.
    m_quit = make(QStringLiteral("Quit"), QKeySequence(Qt::CTRL | Qt::Key_Q), [] { QApplication::closeAllWindows(); });
    m_about = make(QStringLiteral("About Tolvera"), QKeySequence(), [] {
        QMessageBox::about(QApplication::activeWindow(), QStringLiteral("About Tolvera"),
                           QStringLiteral("<b>Tolvera</b> %1<p>Enlarges pictures four times on your own machine.</p>")
                               .arg(QApplication::applicationVersion()));
    });
    // Without an updater both pointers keep their null defaults, and installMenus() leaves the
    // update item out. The view keeps a reference to the updater, so the updater has to outlive
    // it.
    if (m_updaterController) {
        m_checkForUpdates = new CheckForUpdatesView(*m_updaterController->updater(), this);
        m_updateNotifier = new UpdateNotifier(*m_updaterController->updater(), this);
    }
    // On macOS these roles let Qt move the two items into the application menu.
    m_quit->setMenuRole(QAction::QuitRole);
    m_about->setMenuRole(QAction::AboutRole);
}

// The menus belong to the menu bar, but addAction() does not take over an existing action, so
// closing one window leaves the actions intact for the others.
void AppCommands::installMenus(QMenuBar *menuBar, QWidget *window)
{
    QMenu *file = menuBar->addMenu(QStringLiteral("&File"));
    file->addAction(m_open);
    file->addAction(m_save);
    file->addSeparator();
    file->addAction(m_newWindow);
    file->addSeparator();
    file->addAction(m_quit);

    QMenu *edit = menuBar->addMenu(QStringLiteral("&Edit"));
    edit->addAction(m_copy);
    edit->addAction(m_paste);

    QMenu *image = menuBar->addMenu(QStringLiteral("&Image"));
    image->addAction(m_reset);

    QMenu *help = menuBar->addMenu(QStringLiteral("&Help"));
    help->addAction(m_about);
    if (m_checkForUpdates)
        help->addAction(m_checkForUpdates->action());
    help->setObjectName(QStringLiteral("helpMenu"));

    // Shared actions are added to each window so their shortcuts work wherever it has focus.
    window->addActions({m_open, m_save, m_copy, m_paste, m_newWindow, m_quit});
}

// A dismissed dialog gives an empty optional, and then the store is not touched and no import is
// logged.
void AppCommands::openImageFromMenu()
{
    const auto chosen = m_chooseImage();
    if (!chosen)
        return;
    const auto &[image, url] = *chosen;
    m_store.process(image, url, true);
    logImport(QStringLiteral("file menu"), image, url);
}

void AppCommands::saveOutputFromMenu()
{
    const QImage image = m_store.displayedOutputImage();
    if (image.isNull())
        return;   // no dialog without an image
    if (!m_saveImage(image, m_store.suggestedFilename()))
        return;
    logExport(m_store.exportMetadata());
}

void AppCommands::copyOutputToPasteboard()
{
    printLine("Copy");
    const QImage image = m_store.displayedOutputImage();
    if (!image.isNull()) {
        // The PNG is decoded again so that both clipboard formats carry the same pixels. If
        // encoding or decoding fails, the clipboard keeps its earlier content.
        const QByteArray png = pngData(image);
        QImage decoded;
        if (!png.isEmpty() && decoded.loadFromData(png, "PNG")) {
            auto *data = new QMimeData;
            data->setData(QStringLiteral("image/png"), png);
            data->setImageData(decoded);
            // The clipboard takes ownership of data, so it must not be deleted here.
            QGuiApplication::clipboard()->setMimeData(data);
        }
    }
    logExport(m_store.exportMetadata());
}

} // namespace tolvera
