// The "Check for Updates…" item against a feed served on loopback: what the user is told, when
// the item is enabled, and the one event per choice.

#include "shell/CheckForUpdatesView.h"
#include "update/SoftwareUpdater.h"

#include "LoopbackHttpServer.h"
#include "RecordingLogger.h"

#include <QAction>
#include <QSignalSpy>
#include <QTest>

using namespace tolvera;

namespace {
// Builds a feed with a single item and puts the version in its title, link, enclosure address and
// version attribute. The link ends in the version, so the "newer" row can name the exact page it
// expects to be opened.
QByteArray feedWith(const QByteArray &version)
{
    return "<?xml version='1.0'?>\n<rss version='2.0' xmlns:tolvera='https://tolvera.app/xml-namespaces/appcast'>"
           "<channel><title>Tolvera</title><item><title>Tolvera " +
           version +
           "</title><link>https://example.org/tolvera/" + version +
           "</link><enclosure url='https://example.org/tolvera-" + version +
           ".tar.gz' length='1' type='application/gzip' tolvera:version='" + version +
           "'/></item></channel></rss>";
}
} // namespace

class TestUpdateCheck : public QObject
{
    Q_OBJECT
private slots:
    void outcomes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("serverUp");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("opened");
        QTest::newRow("current") << 200 << feedWith("1.2.0") << true << int(UpdateNotifier::Outcome::current) << "";
        // Versions must compare number by number: 1.10.0 is newer than 1.2.0 because 10 > 2, while
        // a plain text comparison would put it first.
        QTest::newRow("newer") << 200 << feedWith("1.10.0") << true << int(UpdateNotifier::Outcome::newer)
                               << "https://example.org/tolvera/1.10.0";
        QTest::newRow("malformed") << 200 << QByteArray("<rss><channel><item>") << true
                                   << int(UpdateNotifier::Outcome::failed) << "";
        // The server is never started for this row, so its status and body are not sent.
        QTest::newRow("unreachable") << 200 << QByteArray() << false << int(UpdateNotifier::Outcome::failed) << "";
    }
    void outcomes()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, serverUp);
        QFETCH(int, outcome);
        QFETCH(QString, opened);

        LoopbackHttpServer server;
        server.serve("/appcast.xml", LoopbackHttpServer::Response(status, {{"Content-Type", "application/rss+xml"}}, body));
        if (serverUp)
            QVERIFY(server.start());
        SoftwareUpdaterOptions options;
        options.feedUrl = server.url("/appcast.xml");
        options.currentVersion = "1.2.0";
        SoftwareUpdater updater(options);

        CheckForUpdatesView view(updater);
        // The view and the notifier are joined only through the updater: the item starts the
        // check, and the notifier gets the outcome from the same object.
        UpdateNotifier notifier(updater);
        QList<int> shown;
        QStringList openedPages;
        // Records the outcome and answers at once in the user's place, so the test needs nobody to
        // click.
        notifier.setPresenter([&](UpdateNotifier::Outcome o, const QString &, const QString &text) {
            shown << int(o);
            return !text.isEmpty();   // the user takes the offered page, when there is one
        });
        // Collects the address instead of opening it.
        notifier.setLinkOpener([&](const QUrl &url) { openedPages << url.toString(); });

        RecordingLogger events;
        QCOMPARE(view.action()->text(), QString("Check for Updates\u2026"));
        QVERIFY(view.action()->isEnabled());
        QList<bool> enabledStates;
        // QAction emits changed() for other properties too, so the list may hold repeats. The
        // later check therefore asks only for a false somewhere and a true at the end.
        connect(view.action(), &QAction::changed, this, [&] { enabledStates << view.action()->isEnabled(); });

        // Triggering a disabled action does nothing, hence the check above that it is enabled.
        view.action()->trigger();
        QCOMPARE(events.names(), QStringList({"manual check for updates"}));
        QVERIFY(!view.action()->isEnabled());   // while the check runs
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, 10000);
        QCOMPARE(shown.first(), outcome);
        // Waits instead of comparing at once, as the item may be enabled again only after the
        // outcome was shown.
        QTRY_VERIFY(view.action()->isEnabled());
        QVERIFY(enabledStates.contains(false) && enabledStates.last());
        // An empty expected page means that nothing at all may be opened, as for the current
        // version and both failures.
        QCOMPARE(openedPages, opened.isEmpty() ? QStringList() : QStringList({opened}));
        // Still the one event from the click: the outcome must not log another.
        QCOMPARE(events.names().size(), 1);
    }

    void firstLookFollowsTheUpdater()
    {
        LoopbackHttpServer server;
        server.serve("/appcast.xml", LoopbackHttpServer::Response(200, {}, feedWith("1.0")));
        QVERIFY(server.start());
        SoftwareUpdaterOptions options;
        options.feedUrl = server.url("/appcast.xml");
        SoftwareUpdater updater(options);
        // Started before the view exists, and the test does not go back to the event loop until
        // the view has been checked. The view therefore has to read the updater's present state,
        // since it missed the change to busy.
        updater.checkForUpdates();
        QVERIFY(!updater.canCheckForUpdates());
        // Built while a check runs: disabled from the start.
        CheckForUpdatesView view(updater);
        QVERIFY(!view.action()->isEnabled());
        QVERIFY(!view.checkForUpdatesViewModel().canCheckForUpdates());
        // A view built in the middle of a check must still notice its end. The outcome itself does
        // not matter here, so no notifier is set up.
        QTRY_VERIFY_WITH_TIMEOUT(view.action()->isEnabled(), 10000);
    }
};

QTEST_MAIN(TestUpdateCheck)
#include "tst_updatecheck.moc"
