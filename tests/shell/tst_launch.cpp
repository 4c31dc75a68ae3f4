/*
 * Runs the launch sequence twice in one process, with one delegate after the other on the same
 * settings and session bus. The first starts from empty settings and must log both launch events;
 * the second finds the stored count and logs only "launch". A logger looks at the application's
 * state during each event, which shows that the setup came before it.
 */
#include "shell/AppDelegate.h"
#include "shell/ServiceBus.h"

#include "analytics/AnalyticsClient.h"
#include "analytics/Configuration.h"
#include "crash/CrashReporter.h"
#include "settings/IntegerSetting.h"
#include "store/UsageEvents.h"

#include "RecordingLogger.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QSettings>
#include <QTest>

using namespace tolvera;

namespace {
// Notes what was already set up when each event went out.
class OrderCheckingLogger : public RecordingLogger
{
public:
    // Samples the state while the event is being logged; a look after the launch could not tell
    // which came first.
    void log(const QString &name, const QVariantMap &properties) override
    {
        const bool serviceUp = QDBusConnection::sessionBus().interface()->isServiceRegistered(serviceBusName);
        const bool crashOnExceptions = booleanSetting(crashOnExceptionsKey, false);
        const bool analyticsOn = AnalyticsClient::shared().isEnabled();
        setUpBeforeEveryEvent = setUpBeforeEveryEvent && serviceUp && crashOnExceptions && analyticsOn;
        RecordingLogger::log(name, properties);
    }
    // One failed sample keeps this false for good, and clear() does not reset it. It is also true
    // when nothing was logged, so the tests compare the event names first.
    bool setUpBeforeEveryEvent = true;
};

Configuration configured()
{
    QProcessEnvironment environment;
    environment.insert("TOLVERA_ANALYTICS_ENDPOINT", "http://127.0.0.1:9/events");
    environment.insert("TOLVERA_ANALYTICS_KEY", "0123456789abcdef0123456789abcdef");
    environment.insert("TOLVERA_CRASH_SECRET", "6f1c1f7e-3d5b-4c1e-9d59-0d5d1b2c3a4f");
    return Configuration::load(QString(), QString(), environment);
}
} // namespace

class TestLaunch : public QObject
{
    Q_OBJECT
private slots:
    void launchSequence()
    {
        QSettings().clear();   // the scratch home outlives a run
        // Stored as false so that a true seen later must come from the launch itself.
        QSettings().setValue(crashOnExceptionsKey, false);
        QSettings().sync();
        // A name already held by another process would make the logger's bus check pass for the
        // wrong reason.
        QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(serviceBusName));

        OrderCheckingLogger events;
        {
            AppDelegate first;
            first.applicationDidFinishLaunching(configured());
            QCOMPARE(events.names(), QStringList({"launch first time", "launch"}));
            QVERIFY(events.setUpBeforeEveryEvent);
            QVERIFY(first.serviceProvider());
            QCOMPARE(launchCount().value(), 1);
            QVERIFY(QDir(CrashReporter::defaultReportsDirectory()).exists());
        }
        // Gone with its delegate, so a later instance can take the name.
        QTRY_VERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(serviceBusName));

        // The first launch left this true, so it is put back to make the second launch set it
        // again. The launch count is kept, which is why it goes from 1 to 2.
        QSettings().setValue(crashOnExceptionsKey, false);
        events.clear();
        AppDelegate second;
        second.applicationDidFinishLaunching(configured());
        QCOMPARE(events.names(), QStringList({"launch"}));
        QVERIFY(events.setUpBeforeEveryEvent);
        QCOMPARE(launchCount().value(), 2);
        QVERIFY(booleanSetting(crashOnExceptionsKey, false));
    }
};

QTEST_GUILESS_MAIN(TestLaunch)
#include "tst_launch.moc"
