/*
 * Connects an updater's signals to the user interface in two independent ways. One keeps a menu
 * action enabled or disabled as the updater's readiness changes, and starts a check when the
 * action is triggered. The other listens for the outcome of a check and shows it as a message,
 * opening a web page if the user agrees. The two meet only through the updater, so an outcome is
 * shown whoever started the check.
 */
#include "CheckForUpdatesView.h"

#include "store/UsageEvents.h"
#include "update/SoftwareUpdater.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace tolvera {

CheckForUpdatesViewModel::CheckForUpdatesViewModel(SoftwareUpdater &updater, QObject *parent) : QObject(parent)
{
    setCanCheckForUpdates(updater.canCheckForUpdates());
    connect(&updater, &SoftwareUpdater::canCheckForUpdatesChanged, this, &CheckForUpdatesViewModel::setCanCheckForUpdates);
}

void CheckForUpdatesViewModel::setCanCheckForUpdates(bool value)
{
    // The flag starts out true, so only a real change gets past this and emits.
    if (m_canCheckForUpdates == value)
        return;
    m_canCheckForUpdates = value;
    emit canCheckForUpdatesChanged(value);
}

// The view model is initialised before m_updater, in declaration order, so it takes the
// constructor's parameter and not the member.
CheckForUpdatesView::CheckForUpdatesView(SoftwareUpdater &updater, QObject *parent)
    : QObject(parent), m_viewModel(updater), m_updater(updater),
      m_action(new QAction(QStringLiteral("Check for Updates\u2026"), this))
{
    // The view model may have changed its value while being built, before anything was connected,
    // so the state is read once here.
    m_action->setEnabled(m_viewModel.canCheckForUpdates());
    connect(&m_viewModel, &CheckForUpdatesViewModel::canCheckForUpdatesChanged, m_action, &QAction::setEnabled);
    connect(m_action, &QAction::triggered, this, &CheckForUpdatesView::checkForUpdatesManually);
}

// Nothing is returned here; the result arrives later through the updater's signals.
void CheckForUpdatesView::checkForUpdatesManually()
{
    m_updater.checkForUpdates();
    logEvent(QStringLiteral("manual check for updates"));
}

UpdateNotifier::UpdateNotifier(SoftwareUpdater &updater, QObject *parent)
    : QObject(parent),
      m_present([](Outcome outcome, const QString &title, const QString &text) {
          QMessageBox box(outcome == Outcome::failed ? QMessageBox::Warning : QMessageBox::Information, title, text,
                          QMessageBox::NoButton, QApplication::activeWindow());
          // Stays null unless the outcome is newer, so the other outcomes return false.
          QPushButton *open = outcome == Outcome::newer ? box.addButton(QStringLiteral("Open Download Page"), QMessageBox::AcceptRole)
                                                        : nullptr;
          // As the only RejectRole button it also answers Escape, which therefore counts as Later.
          box.addButton(outcome == Outcome::newer ? QStringLiteral("Later") : QStringLiteral("OK"), QMessageBox::RejectRole);
          box.exec();
          return open && box.clickedButton() == open;
      }),
      m_open([](const QUrl &url) { QDesktopServices::openUrl(url); })
{
    connect(&updater, &SoftwareUpdater::noUpdateFound, this, [this, &updater] {
        m_present(Outcome::current, QStringLiteral("You're up to date"),
                  QStringLiteral("Tolvera %1 is the newest version.").arg(updater.currentVersion()));
    });
    connect(&updater, &SoftwareUpdater::updateFound, this,
            [this](const QString &version, const QString &title, const QUrl &infoUrl, const QUrl &downloadUrl) {
                // The information page is preferred, with the download address as fallback.
                const QUrl page = infoUrl.isEmpty() ? downloadUrl : infoUrl;
                QString text = QStringLiteral("Tolvera %1 is available.").arg(version);
                // A title equal to the version adds nothing: version "2.1" titled "2.1" gives one
                // sentence, while "Spring release" becomes a second paragraph.
                if (!title.isEmpty() && title != version)
                    text += QStringLiteral("\n\n") + title;
                // The message comes first in the condition, so it is shown even when there is no
                // usable page to open.
                if (m_present(Outcome::newer, QStringLiteral("A new version is available"), text) && page.isValid() &&
                    !page.isEmpty())
                    m_open(page);
            });
    connect(&updater, &SoftwareUpdater::checkFailed, this, [this](const QString &description) {
        m_present(Outcome::failed, QStringLiteral("Could not check for updates"), description);
    });
}

} // namespace tolvera
