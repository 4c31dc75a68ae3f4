#include "MainWindow.h"

#include "AppCommands.h"

#include "views/window/ContentView.h"

#include <QMenuBar>

namespace tolvera {

MainWindow::MainWindow(UpscaleStore &store, AppCommands &commands, const Configuration &configuration, QWidget *parent)
    : QMainWindow(parent), m_contentView(new ContentView(store, configuration, this))
{
    setWindowTitle(QStringLiteral("Tolvera"));
    setAttribute(Qt::WA_DeleteOnClose);
    setCentralWidget(m_contentView);
    commands.installMenus(menuBar(), this);
    // "Open Image..." in the window uses the same dialog as the File menu.
    m_contentView->setImageChooser(commands.imageChooser());
    // Room for the three columns at a glance; the user resizes from there.
    resize(1100, 720);
}

} // namespace tolvera
