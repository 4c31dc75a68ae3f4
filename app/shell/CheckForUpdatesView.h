#pragma once

#include <QObject>

#include <functional>

class QAction;
class QUrl;
class QWidget;

namespace tolvera {

class SoftwareUpdater;

// Mirrors whether the updater may start a check now: its current value at once, then every
// change.
class CheckForUpdatesViewModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
public:
    explicit CheckForUpdatesViewModel(SoftwareUpdater &updater, QObject *parent = nullptr);
    bool canCheckForUpdates() const { return m_canCheckForUpdates; }

signals:
    void canCheckForUpdatesChanged(bool value);

private:
    void setCanCheckForUpdates(bool value);
    bool m_canCheckForUpdates = true;
};

// The "Check for Updates…" menu item, enabled only while a check may start.
class CheckForUpdatesView : public QObject
{
    Q_OBJECT
public:
    CheckForUpdatesView(SoftwareUpdater &updater, QObject *parent = nullptr);

    QAction *action() const { return m_action; }
    const CheckForUpdatesViewModel &checkForUpdatesViewModel() const { return m_viewModel; }

    void checkForUpdatesManually();

private:
    CheckForUpdatesViewModel m_viewModel;
    SoftwareUpdater &m_updater;
    QAction *m_action;
};

// Tells the user what the updater found, in plain words. A found update offers its page in
// the browser; the application never downloads or runs anything itself.
class UpdateNotifier : public QObject
{
    Q_OBJECT
public:
    enum class Outcome { current, newer, failed };
    // Shows one message; gives true when the user asked to open the page. Tests put their own.
    using Presenter = std::function<bool(Outcome outcome, const QString &title, const QString &text)>;

    UpdateNotifier(SoftwareUpdater &updater, QObject *parent = nullptr);
    void setPresenter(Presenter presenter) { m_present = std::move(presenter); }
    // Where a chosen page goes; the default browser unless a test puts its own.
    void setLinkOpener(std::function<void(const QUrl &)> opener) { m_open = std::move(opener); }

private:
    Presenter m_present;
    std::function<void(const QUrl &)> m_open;
};

} // namespace tolvera
