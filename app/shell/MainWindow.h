#pragma once

#include <QMainWindow>

namespace tolvera {

class AppCommands;
class Configuration;
class ContentView;
class UpscaleStore;

// One window of the application: the content view over the one store, with the menus.
// The window manager's own frame stays; the content has no title row of its own.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    MainWindow(UpscaleStore &store, AppCommands &commands, const Configuration &configuration, QWidget *parent = nullptr);

    ContentView *contentView() const { return m_contentView; }

private:
    ContentView *m_contentView;
};

} // namespace tolvera
