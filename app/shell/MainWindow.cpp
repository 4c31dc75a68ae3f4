#include "MainWindow.h"

#include "AppCommands.h"

#include "views/window/ContentView.h"

#include <QMenuBar>
#include <QScreen>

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
    // Room for the three columns at a glance; the user resizes from there. On a small or
    // strongly scaled screen that would open past its edges, so it opens within the screen
    // instead, leaving room for the title bar, and never below what the columns need.
    QSize size(1100, 720);
    if (const QScreen *screen = this->screen())
        size = size.boundedTo(screen->availableGeometry().size() * 0.9);
    resize(size.expandedTo(minimumSizeHint()));
}

} // namespace tolvera
