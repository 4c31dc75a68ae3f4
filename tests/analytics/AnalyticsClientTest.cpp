/*
 * Drives an AnalyticsClient against a loopback HTTP server and checks the requests it sends, the
 * files it keeps in its data folder and the signals it emits. A typical test builds options with
 * short delays, logs events and then waits on a spy or on the queue file, because delivery is
 * asynchronous and the QTRY macros keep the event loop running meanwhile. Clients without an
 * explicit dataDirectory share one default folder, which init() wipes before each test, so HOME
 * and the XDG folders must point at scratch space first. A server that has not been started plays
 * the offline network, and starting it later lets the next retry through.
 */
#include "AnalyticsClient.h"
#include "LoopbackHttpServer.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <thread>
#include <vector>

using namespace tolvera;
using namespace std::chrono_literals;

namespace {

// 32 lowercase hex digits. offWhenNotConfigured_data() makes its malformed keys from this one, by
// upper-casing it or cutting it to 31 digits, so it has to contain letters.
const QString apiKey = QStringLiteral("5ecd383164ed26566749e0da7ad133d0");
const QString eventsPath = QStringLiteral("/v1/events");
// An upper bound and not an expected duration: the QTRY macros return as soon as their condition
// holds, so only a failing test waits this long.
constexpr int timeoutMs = 15000;

// Delays of tens of milliseconds let a failure and its retries finish within a fraction of a
// second. An empty dataDirectory leaves the client on its default folder, the one queuedEvents()
// reads unless told otherwise.
AnalyticsOptions quickOptions(const QUrl &endpoint, const QString &dataDirectory = {})
{
    AnalyticsOptions options;
    options.apiKey = apiKey;
    options.endpoint = endpoint;
    options.dataDirectory = dataDirectory;
    options.appVersion = QStringLiteral("9.8.7-test");
    options.batchDelay = 20ms;
    options.initialRetryDelay = 40ms;
    options.maximumRetryDelay = 160ms;
    options.requestTimeout = 5s;
    return options;
}

// The events in the queue file, skipping any line that does not parse.
QList<QJsonObject> queuedEvents(const QString &directory = AnalyticsClient::defaultDataDirectory())
{
    QList<QJsonObject> events;
    QFile file(QDir(directory).filePath(QStringLiteral("queue.jsonl")));
    // A missing file gives the same empty list as an emptied queue, so a test that has to tell
    // them apart must also check that the file exists.
    if (!file.open(QIODevice::ReadOnly))
        return events;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (doc.isObject())
            events.append(doc.object());
    }
    return events;
}

// Gives one entry per event, in order. A member that is missing or not a string becomes an empty
// text, so a gap shows up in a comparison instead of shifting the later entries.
QStringList field(const QList<QJsonObject> &events, const char *name)
{
    QStringList values;
    for (const QJsonObject &event : events)
        values.append(event.value(QLatin1String(name)).toString());
    return values;
}

// Sums the event counts carried by the signals. Tests wait on this total and not on the number of
// signals, because how events are split into batches depends on timing.
int deliveredCount(const QSignalSpy &delivered)
{
    int total = 0;
    for (const QList<QVariant> &arguments : delivered)
        total += arguments.at(0).toInt();
    return total;
}

// A lock file as its owner leaves it when killed: written by QLockFile, then pointed at a
// process that has exited.
void writeLockOfDeadProcess(const QString &path)
{
    QProcess child;
    child.start(QStringLiteral("true"), {});
    QVERIFY(child.waitForStarted());
    // Read while the child is still known to QProcess, which no longer reports an id once it has
    // seen the process finish.
    const qint64 deadPid = child.processId();
    QVERIFY(child.waitForFinished());

    {
        QLockFile lock(path);
        // A wait of 0 ms means the lock is taken at once or the check fails, so no client may hold
        // this path when the helper is called.
        QVERIFY(lock.tryLock(0));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray content = file.readAll();
        file.close();
        // The first line of a QLockFile file is the process id. Only that line is replaced: with a
        // dead id of 4711, "900\nrest" becomes "4711\nrest", and the remaining lines stay as
        // QLockFile wrote them.
        content.replace(0, content.indexOf('\n'), QByteArray::number(deadPid));
        // Unlocking deletes the file, which is why the content was read before and is written back
        // only afterwards. The lock object no longer holds anything by then, so its destructor
        // leaves the new file alone.
        lock.unlock();
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // A failed QVERIFY in this helper returns from the helper only; the calling test is marked as
    // failed but runs on.
    QVERIFY(QFile::exists(path));
}

// QUuid::fromString() also accepts the form in braces, which has 38 characters. Requiring 36, that
// is 32 digits and 4 hyphens, rules it out.
bool isUuid(const QString &text)
{
    return text.size() == 36 && !QUuid::fromString(text).isNull();
}

// A body that is not a JSON object gives an empty object, so the checks on its members fail
// instead of crashing.
QJsonObject bodyJson(const LoopbackHttpServer::Request &request)
{
    return QJsonDocument::fromJson(request.body).object();
}

// Every event of every request, in arrival order.
QList<QJsonObject> receivedEvents(const LoopbackHttpServer &server)
{
    // Requests that were answered with an error count too, so a batch that was refused and sent
    // again appears here once per attempt.
    QList<QJsonObject> all;
    for (const LoopbackHttpServer::Request &request : server.requests()) {
        const QJsonArray events = bodyJson(request).value(QLatin1String("events")).toArray();
        for (const QJsonValue &event : events)
            all.append(event.toObject());
    }
    return all;
}

} // namespace

// Qt Test runs the private slots in the order of declaration, with init() before each test and
// each data row. A slot ending in _data only fills the table for the slot it is named after.
class AnalyticsClientTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void deliversBatchWithKeyInHeader();
    void deliversEventsLoggedFromManyThreadsInBoundedBatches();
    void queueSurvivesRestartWhileServerIsDown();
    void secondProcessSpoolsAndTheOwnerSendsWhatItLeft();
    void responseStatus_data();
    void responseStatus();
    void retriesWithDoublingBackoffUntilAccepted();
    void fullQueueDropsOldest();
    void offWhenNotConfigured_data();
    void offWhenNotConfigured();
    void eventsBeforeInitialisationAreKept_data();
    void eventsBeforeInitialisationAreKept();
};

// When this check fails Qt Test skips the remaining tests, so the recursive delete in init()
// cannot reach a real home folder.
void AnalyticsClientTest::initTestCase()
{
    QVERIFY2(qEnvironmentVariable("HOME").contains(QLatin1String("test-home")) &&
                 qEnvironmentVariable("XDG_DATA_HOME").startsWith(qEnvironmentVariable("HOME") + '/'),
             "run through ctest, which gives each test its own HOME and XDG folders");
}

// Removes the queue, its lock, the spool files and the installation id together, so a test on the
// default folder starts as a first launch would.
void AnalyticsClientTest::init()
{
    QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/tolvera"))
        .removeRecursively();
}

void AnalyticsClientTest::deliversBatchWithKeyInHeader()
{
    LoopbackHttpServer server;
    QVERIFY(server.start());

    // The instance the application initialises at launch, on its default data folder.
    AnalyticsClient &client = AnalyticsClient::shared();
    QCOMPARE(&client, &AnalyticsClient::shared());
    QVERIFY(!client.isEnabled());
    client.initialize(quickOptions(server.url(eventsPath)));
    QVERIFY(client.isEnabled());
    // Attached before the first log() call, so that no delivery can be missed.
    QSignalSpy delivered(&client, &AnalyticsClient::batchDelivered);

    // Together with the time taken after the second log() call, this brackets the timestamps the
    // client may put on the two events.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    client.log(QStringLiteral("image.opened"),
               {
                   {QStringLiteral("format"), QStringLiteral("png")},
                   {QStringLiteral("width"), 1024},
                   {QStringLiteral("scale"), 2.5},
                   {QStringLiteral("cropped"), true},
                   {QStringLiteral("source"), QUrl(QStringLiteral("file:///tmp/a.png"))}, // not a property type
               });
    client.log(QStringLiteral("upscale.finished"));
    const QDateTime after = QDateTime::currentDateTimeUtc();

    // The server has a request before the client has handled the reply. The first wait covers
    // arrival, the second the client's own bookkeeping, on which the later check for an empty
    // queue depends.
    QTRY_COMPARE_WITH_TIMEOUT(receivedEvents(server).size(), 2, timeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(deliveredCount(delivered), 2, timeoutMs);

    // The two events may come in one request or in two, depending on timing, so the checks apply
    // to whatever number arrived.
    for (const LoopbackHttpServer::Request &request : server.requests()) {
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, eventsPath.toUtf8());
        QCOMPARE(request.headers.value("x-api-key"), apiKey.toUtf8());
        QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
        // The key belongs in the header alone; neither the URL nor the body may repeat it.
        QVERIFY(!request.target.contains(apiKey.toUtf8()));
        QVERIFY(!request.body.contains(apiKey.toUtf8()));
        QVERIFY(QDateTime::fromString(bodyJson(request).value(QLatin1String("sent_at")).toString(), Qt::ISODateWithMs)
                    .isValid());
    }

    const QList<QJsonObject> events = receivedEvents(server);
    QCOMPARE(field(events, "name"), QStringList({"image.opened", "upscale.finished"}));
    const QJsonObject properties = events[0].value(QLatin1String("properties")).toObject();
    // QJsonObject returns its keys sorted, hence the alphabetical order here. The property with
    // the unsupported type is left out while the event and its other properties are kept.
    QCOMPARE(properties.keys(), QStringList({"cropped", "format", "scale", "width"}));
    QCOMPARE(properties.value(QLatin1String("format")), QJsonValue(QStringLiteral("png")));
    QCOMPARE(properties.value(QLatin1String("cropped")), QJsonValue(true));
    QCOMPARE(properties.value(QLatin1String("scale")), QJsonValue(2.5));
    // The default of -1 comes back when the value is not an integer, so a width sent as text would
    // fail here.
    QCOMPARE(properties.value(QLatin1String("width")).toInteger(-1), 1024);
    // Parsed JSON would not show whether the number was written as 1024 or in another notation, so
    // the raw bytes are searched. This relies on compact output without a space after the colon.
    QVERIFY(server.requests().first().body.contains("\"width\":1024"));
    // An event logged without properties still carries an empty object, not a null or a missing
    // member.
    QCOMPARE(events[1].value(QLatin1String("properties")), QJsonValue(QJsonObject()));

    QFile idFile(AnalyticsClient::defaultDataDirectory() + QStringLiteral("/installation-id"));
    QVERIFY(idFile.open(QIODevice::ReadOnly));
    const QString installationId = QString::fromLatin1(idFile.readAll()).trimmed();
    QVERIFY(isUuid(installationId));
    for (const QJsonObject &event : events) {
        QVERIFY(isUuid(event.value(QLatin1String("id")).toString()));
        QCOMPARE(event.value(QLatin1String("installation_id")).toString(), installationId);
        QCOMPARE(event.value(QLatin1String("app_version")).toString(), QStringLiteral("9.8.7-test"));
        const QString text = event.value(QLatin1String("timestamp")).toString();
        const QDateTime timestamp = QDateTime::fromString(text, Qt::ISODateWithMs);
        QVERIFY2(text.endsWith(u'Z') && timestamp.timeSpec() == Qt::UTC, qPrintable(text));
        // The millisecond of slack at the lower end allows for timestamps cut to whole
        // milliseconds.
        QVERIFY(timestamp >= before.addMSecs(-1) && timestamp <= after);
    }
    QVERIFY(events[0].value(QLatin1String("id")) != events[1].value(QLatin1String("id")));

    QCOMPARE(AnalyticsClient::defaultDataDirectory(),
             qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/tolvera/analytics"));
    // Delivery empties the queue file but does not delete it. The next check alone would also pass
    // if the file were missing.
    QVERIFY(QFile::exists(AnalyticsClient::defaultDataDirectory() + QStringLiteral("/queue.jsonl")));
    QCOMPARE(queuedEvents().size(), 0);

    // The shared instance outlives this test, and later tests open other clients on the same
    // default folder, so it is shut down here.
    client.shutdown();
    QVERIFY(!client.isEnabled());
}

void AnalyticsClientTest::deliversEventsLoggedFromManyThreadsInBoundedBatches()
{
    LoopbackHttpServer server;
    QVERIFY(server.start());
    AnalyticsOptions options = quickOptions(server.url(eventsPath));
    // The 40 events do not divide evenly by 7: at least six requests are needed, and full batches
    // alone cannot carry them all.
    options.maximumBatchSize = 7;
    AnalyticsClient client;
    client.initialize(options);
    QSignalSpy delivered(&client, &AnalyticsClient::batchDelivered);

    constexpr int threadCount = 4;
    constexpr int perThread = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // The thread number is captured by value, since the loop variable changes while earlier
        // threads are still running.
        threads.emplace_back([&client, t] {
            for (int n = 0; n < perThread; ++n)
                client.log(QStringLiteral("burst"), {{QStringLiteral("thread"), t}, {QStringLiteral("n"), n}});
        });
    }
    // Joined before any check is made: a failing check returns from the test, and destroying a
    // std::thread that is still joinable ends the program.
    for (std::thread &thread : threads)
        thread.join();

    QTRY_COMPARE_WITH_TIMEOUT(deliveredCount(delivered), threadCount * perThread, timeoutMs);
    // No request is refused in this test, so an event sent twice would push the received count
    // above 40 even if the signals add up.
    QCOMPARE(receivedEvents(server).size(), threadCount * perThread);
    for (const LoopbackHttpServer::Request &request : server.requests()) {
        const qsizetype size = bodyJson(request).value(QLatin1String("events")).toArray().size();
        QVERIFY2(size >= 1 && size <= 7, qPrintable(QString::number(size)));
    }
    // Each thread's events arrive once each and in the order that thread logged them.
    QList<QList<int>> seen(threadCount);
    for (const QJsonObject &event : receivedEvents(server)) {
        const QJsonObject properties = event.value(QLatin1String("properties")).toObject();
        seen[properties.value(QLatin1String("thread")).toInt()].append(properties.value(QLatin1String("n")).toInt());
    }
    for (int t = 0; t < threadCount; ++t)
        QCOMPARE(seen[t], QList<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    QCOMPARE(queuedEvents().size(), 0);
}

// Three clients follow one another on the same folder: one that goes offline, one started after a
// simulated crash and one that finally reaches the server. Each is gone or finds a stale lock
// before the next relies on the queue.
void AnalyticsClientTest::queueSurvivesRestartWhileServerIsDown()
{
    LoopbackHttpServer server; // not listening: connections are refused
    // The same options serve all three clients, so the address given here, before start(), must
    // still be the server's once it listens.
    const AnalyticsOptions options = quickOptions(server.url(eventsPath));

    {
        AnalyticsClient offline;
        offline.initialize(options);
        QSignalSpy failed(&offline, &AnalyticsClient::deliveryFailed);
        offline.log(QStringLiteral("first"));
        offline.log(QStringLiteral("second"));
        QTRY_VERIFY_WITH_TIMEOUT(!failed.isEmpty(), timeoutMs);
        // The first argument of deliveryFailed is the HTTP status, and 0 means that no response
        // came at all.
        QCOMPARE(failed.first().at(0).toInt(), 0);
        // Logged just before the application quits: on disk once the client is gone.
        offline.log(QStringLiteral("third"));
    }
    QCOMPARE(field(queuedEvents(), "name"), QStringList({"first", "second", "third"}));
    // Comparing ids later shows that the stored events themselves were sent, and not new ones with
    // the same names.
    const QStringList queuedIds = field(queuedEvents(), "id");

    // What a crash in the middle of an append leaves behind: a torn last line, and the
    // queue's lock still naming the process that died.
    {
        QFile queue(AnalyticsClient::defaultDataDirectory() + QStringLiteral("/queue.jsonl"));
        QVERIFY(queue.open(QIODevice::WriteOnly | QIODevice::Append));
        // There is no closing newline on purpose. If the next event were simply appended, it would
        // join this fragment in one unreadable line and be lost with it.
        queue.write("{\"id\":\"0c4e1f62-93a1-4d7e-b2c1-0a2f44c0e9");
    }
    // Called while no client exists, because the helper has to take the lock itself first. The
    // next client must recognise the lock as stale and take the queue over.
    writeLockOfDeadProcess(AnalyticsClient::defaultDataDirectory() + QStringLiteral("/queue.lock"));

    // Started again, still offline: the torn line is gone and the next event is whole.
    {
        AnalyticsClient restarted;
        restarted.initialize(options);
        restarted.log(QStringLiteral("after-crash"));
        QTRY_COMPARE_WITH_TIMEOUT(field(queuedEvents(), "name"),
                                  QStringList({"first", "second", "third", "after-crash"}), timeoutMs);
        // Repairing the file must leave the three complete lines before the torn one as they were,
        // ids included.
        QCOMPARE(field(queuedEvents(), "id").mid(0, 3), queuedIds);
    }
    QCOMPARE(server.requests().size(), 0);

    QVERIFY(server.start());
    AnalyticsClient client;
    client.initialize(options);
    QSignalSpy delivered(&client, &AnalyticsClient::batchDelivered);
    // Nothing has been logged through this client yet: initialising it must be enough to send the
    // three old events and the one logged after the crash.
    QTRY_COMPARE_WITH_TIMEOUT(deliveredCount(delivered), 4, timeoutMs);
    // Once this one is in, a second copy of any earlier event would have come before it.
    client.log(QStringLiteral("online"));
    QTRY_COMPARE_WITH_TIMEOUT(deliveredCount(delivered), 5, timeoutMs);

    const QList<QJsonObject> events = receivedEvents(server);
    QCOMPARE(field(events, "name"), QStringList({"first", "second", "third", "after-crash", "online"}));
    const QStringList ids = field(events, "id");
    QCOMPARE(ids.mid(0, 3), queuedIds);
    // The set drops duplicates, so five entries mean five different ids.
    QCOMPARE(QSet<QString>(ids.cbegin(), ids.cend()).size(), 5);
    const QStringList installations = field(events, "installation_id");
    QVERIFY(isUuid(installations.first()));
    // The clients of all three lifetimes must report the installation id kept in the folder, not
    // one of their own.
    QCOMPARE(installations, QStringList(5, installations.first()));
    QCOMPARE(queuedEvents().size(), 0);
}

void AnalyticsClientTest::secondProcessSpoolsAndTheOwnerSendsWhatItLeft()
{
    LoopbackHttpServer server; // down at first
    const AnalyticsOptions options = quickOptions(server.url(eventsPath));
    const QDir folder(AnalyticsClient::defaultDataDirectory());
    AnalyticsClient owner;
    owner.initialize(options);
    QSignalSpy ownerFailed(&owner, &AnalyticsClient::deliveryFailed);
    QSignalSpy ownerDelivered(&owner, &AnalyticsClient::batchDelivered);
    owner.log(QStringLiteral("from-owner"));
    // Waiting for the first failure makes sure that the owner has taken up its event and has tried
    // to send it before the second client appears.
    QTRY_VERIFY_WITH_TIMEOUT(!ownerFailed.isEmpty(), timeoutMs);

    // As a second copy of the application would be while the first runs: it must not touch
    // the owner's file, and what it could not send before quitting must not be lost.
    {
        AnalyticsClient second;
        second.initialize(options);
        // Not owning the queue does not switch a client off; it only writes to a file of its own.
        QVERIFY(second.isEnabled());
        QSignalSpy secondFailed(&second, &AnalyticsClient::deliveryFailed);
        second.log(QStringLiteral("from-second"));
        QTRY_VERIFY_WITH_TIMEOUT(!secondFailed.isEmpty(), timeoutMs);
        // The owner's queue must hold its own event still, and nothing from the second client.
        QCOMPARE(field(queuedEvents(), "name"), QStringList({"from-owner"}));
        const QStringList spools = folder.entryList({QStringLiteral("spool-*.jsonl")}, QDir::Files);
        QCOMPARE(spools.size(), 1);
        QFile spool(folder.filePath(spools.first()));
        QVERIFY(spool.open(QIODevice::ReadOnly));
        QVERIFY(spool.readAll().contains("\"name\":\"from-second\""));
    }

    QVERIFY(server.start());
    // The second client was destroyed before the server started, so only the owner can have sent
    // both events, one from its queue and one from the spool file left behind.
    QTRY_COMPARE_WITH_TIMEOUT(deliveredCount(ownerDelivered), 2, timeoutMs);
    QStringList names = field(receivedEvents(server), "name");
    // Sorted because the test does not fix which of the two files is sent first.
    names.sort();
    QCOMPARE(names, QStringList({"from-owner", "from-second"}));
    QCOMPARE(queuedEvents().size(), 0);
    // This pattern is wider than the one above, so anything else left under a spool name, whatever
    // its suffix, fails the check too.
    QCOMPARE(folder.entryList({QStringLiteral("spool-*")}, QDir::Files), QStringList());
}

// Here accepted tells whether the first reply counts as a delivery, and retryDelayMs is the delay
// that deliveryFailed must report for it. The 40 in most refused rows is initialRetryDelay from
// quickOptions().
void AnalyticsClientTest::responseStatus_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("headerValue");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<qint64>("retryDelayMs");

    QTest::newRow("200 OK") << 200 << QByteArray() << QByteArray() << true << qint64(0);
    QTest::newRow("202 Accepted") << 202 << QByteArray() << QByteArray() << true << qint64(0);
    QTest::newRow("204 No Content") << 204 << QByteArray() << QByteArray() << true << qint64(0);
    QTest::newRow("500 kept and retried") << 500 << QByteArray() << QByteArray() << false << qint64(40);
    QTest::newRow("401 kept and retried") << 401 << QByteArray() << QByteArray() << false << qint64(40);
    // Retry-After is given in seconds, so 1 becomes 1000 ms and takes the place of the usual 40
    // ms.
    QTest::newRow("429 waits as long as Retry-After")
        << 429 << QByteArray("Retry-After") << QByteArray("1") << false << qint64(1000);
    // A redirect is treated as a refusal. The check on request targets at the end of the test
    // would catch a request to /elsewhere.
    QTest::newRow("302 not followed") << 302 << QByteArray("Location") << QByteArray("/elsewhere") << false
                                      << qint64(40);
}

void AnalyticsClientTest::responseStatus()
{
    QFETCH(int, status);
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, headerValue);
    QFETCH(bool, accepted);
    QFETCH(qint64, retryDelayMs);

    LoopbackHttpServer server;
    QVERIFY(server.start());
    LoopbackHttpServer::Response first{status, {}};
    if (!header.isEmpty())
        first.headers.append({header, headerValue});
    // Scripted responses are used up first, one per request; after them the server gives its
    // default response.
    server.script({first});
    // Retries are refused too until the queue has been looked at.
    if (!accepted)
        server.setDefaultResponse({500, {}});

    AnalyticsOptions options = quickOptions(server.url(eventsPath));
    // Leaves room for the Retry-After row's delay of 1000 ms, well above the 160 ms that
    // quickOptions() sets.
    options.maximumRetryDelay = 2s;
    AnalyticsClient client;
    client.initialize(options);
    QSignalSpy delivered(&client, &AnalyticsClient::batchDelivered);
    QSignalSpy failed(&client, &AnalyticsClient::deliveryFailed);
    client.log(QStringLiteral("one"));
    client.log(QStringLiteral("two"));

    if (!accepted) {
        QTRY_VERIFY_WITH_TIMEOUT(!failed.isEmpty(), timeoutMs);
        // Only the first failure is checked, since later ones come from the default 500 and have a
        // delay of their own.
        QCOMPARE(failed.first().at(0).toInt(), status);
        QCOMPARE(failed.first().at(1).toLongLong(), retryDelayMs);
        QTRY_COMPARE_WITH_TIMEOUT(field(queuedEvents(), "name"), QStringList({"one", "two"}), timeoutMs);
        QVERIFY(delivered.isEmpty());
        // From here on a retry succeeds. With 200 as the default from the start, the first retry,
        // 40 ms later, could have emptied the queue before it was read.
        server.setDefaultResponse({200, {}});
    }

    // The retry, or the first request, is answered 200 and empties the queue.
    QTRY_COMPARE_WITH_TIMEOUT(deliveredCount(delivered), 2, timeoutMs);
    QCOMPARE(queuedEvents().size(), 0);
    const QStringList received = field(receivedEvents(server), "name");
    if (accepted) {
        QVERIFY(failed.isEmpty());
        QCOMPARE(received, QStringList({"one", "two"}));
    } else {
        // The number of refused attempts depends on timing, and each one is recorded with its
        // events. After two refusals the list would be one, two, three times over, so only the
        // last pair is compared.
        QCOMPARE(received.mid(received.size() - 2), QStringList({"one", "two"}));
    }
    for (const LoopbackHttpServer::Request &request : server.requests())
        QCOMPARE(request.target, eventsPath.toUtf8());
}

void AnalyticsClientTest::retriesWithDoublingBackoffUntilAccepted()
{
    LoopbackHttpServer server;
    QVERIFY(server.start());
    // Four refusals, after which the default response accepts the fifth request.
    server.script({{500, {}}, {500, {}}, {500, {}}, {500, {}}});

    AnalyticsOptions options = quickOptions(server.url(eventsPath));
    options.initialRetryDelay = 40ms;
    options.maximumRetryDelay = 100ms;
    AnalyticsClient client;
    client.initialize(options);
    QSignalSpy delivered(&client, &AnalyticsClient::batchDelivered);
    QSignalSpy failed(&client, &AnalyticsClient::deliveryFailed);
    client.log(QStringLiteral("a"));
    client.log(QStringLiteral("b"));

    QTRY_COMPARE_WITH_TIMEOUT(deliveredCount(delivered), 2, timeoutMs);
    // The delay starts at 40 and doubles to 80; the next step, 160, is cut to the maximum of 100
    // and stays there.
    const QList<qint64> expectedDelays{40, 80, 100, 100};
    QCOMPARE(failed.size(), expectedDelays.size());
    for (qsizetype i = 0; i < failed.size(); ++i) {
        QCOMPARE(failed[i].at(0).toInt(), 500);
        QCOMPARE(failed[i].at(1).toLongLong(), expectedDelays[i]);
    }

    const QList<LoopbackHttpServer::Request> requests = server.requests();
    QCOMPARE(requests.size(), 5);
    for (qsizetype i = 0; i + 1 < requests.size(); ++i) {
        // Timers may fire a little early, never by a tenth.
        const qint64 gap = requests[i + 1].receivedMs - requests[i].respondedMs;
        // Measured from the server's answer to the next request. For a delay of 40 ms the gap must
        // be at least 36 ms. There is no upper limit, because a busy machine may run timers late.
        QVERIFY2(gap >= expectedDelays[i] * 9 / 10,
                 qPrintable(QStringLiteral("gap %1 ms after failure %2").arg(gap).arg(i + 1)));
    }
    QCOMPARE(field(receivedEvents(server), "name").mid(receivedEvents(server).size() - 2), QStringList({"a", "b"}));
    // The retry must carry both events in one request, not split the batch up.
    QCOMPARE(bodyJson(requests.last()).value(QLatin1String("events")).toArray().size(), 2);
    QCOMPARE(queuedEvents().size(), 0);
}

void AnalyticsClientTest::fullQueueDropsOldest()
{
    LoopbackHttpServer server; // down until the queue is full
    AnalyticsOptions options = quickOptions(server.url(eventsPath));
    // Eight events go into a queue of five, so e0, e1 and e2 have to make way.
    options.maximumQueuedEvents = 5;
    AnalyticsClient client;
    client.initialize(options);
    QSignalSpy delivered(&client, &AnalyticsClient::batchDelivered);

    for (int i = 0; i < 8; ++i)
        client.log(QStringLiteral("e%1").arg(i));
    const QStringList newest{"e3", "e4", "e5", "e6", "e7"};
    QTRY_COMPARE_WITH_TIMEOUT(field(queuedEvents(), "name"), newest, timeoutMs);

    QVERIFY(server.start());
    QTRY_COMPARE_WITH_TIMEOUT(deliveredCount(delivered), 5, timeoutMs);
    QCOMPARE(field(receivedEvents(server), "name"), newest);
}

// Each row spoils one condition and leaves the other valid, so a client that ignored that
// condition would turn itself on and send.
void AnalyticsClientTest::offWhenNotConfigured_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("endpointPattern"); // %1 is the server's port

    const QString endpoint = QStringLiteral("http://127.0.0.1:%1/v1/events");
    QTest::newRow("no endpoint") << apiKey << QString();
    QTest::newRow("no key") << QString() << endpoint;
    QTest::newRow("uppercase key") << apiKey.toUpper() << endpoint;
    QTest::newRow("31-digit key") << apiKey.left(31) << endpoint;
    // Differs from the endpoint of the other rows only in naming the host instead of giving the
    // literal loopback address.
    QTest::newRow("plain HTTP to a host name") << apiKey << QStringLiteral("http://localhost:%1/v1/events");
}

void AnalyticsClientTest::offWhenNotConfigured()
{
    QFETCH(QString, key);
    QFETCH(QString, endpointPattern);

    LoopbackHttpServer server;
    QVERIFY(server.start());
    // An empty pattern has no %1 to fill in, and must give an invalid QUrl.
    AnalyticsOptions options =
        quickOptions(endpointPattern.isEmpty() ? QUrl() : QUrl(endpointPattern.arg(server.port())));
    options.apiKey = key;

    AnalyticsClient client;
    client.initialize(options);
    QVERIFY(!client.isEnabled());
    for (int i = 0; i < 3; ++i)
        client.log(QStringLiteral("dropped"), {{QStringLiteral("i"), i}});

    // A configured client on another folder, logging after the dropped events: once its
    // event is in, anything the first one had sent would be in too.
    QTemporaryDir elsewhere;
    // Declared after the temporary folder, so the client is destroyed first and the folder is
    // removed only once nothing uses it.
    AnalyticsClient control;
    control.initialize(quickOptions(server.url(eventsPath), elsewhere.path()));
    QSignalSpy delivered(&control, &AnalyticsClient::batchDelivered);
    control.log(QStringLiteral("control"));
    QTRY_COMPARE_WITH_TIMEOUT(deliveredCount(delivered), 1, timeoutMs);

    QCOMPARE(field(receivedEvents(server), "name"), QStringList({"control"}));
    // A client that is off must not even create its folder. The control client was given another
    // one so that it cannot spoil this check.
    QVERIFY(!QFileInfo::exists(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                               QStringLiteral("/tolvera")));
}

void AnalyticsClientTest::eventsBeforeInitialisationAreKept_data()
{
    QTest::addColumn<bool>("configured");
    QTest::newRow("configured: sent in order") << true;
    QTest::newRow("off: dropped") << false;
}

// An image opened from the command line is imported before the launch sequence starts the
// client; that event must not be lost, nor overtaken by later ones.
void AnalyticsClientTest::eventsBeforeInitialisationAreKept()
{
    QFETCH(bool, configured);

    LoopbackHttpServer server;
    QVERIFY(server.start());
    QTemporaryDir folder;
    AnalyticsClient client;
    QSignalSpy delivered(&client, &AnalyticsClient::batchDelivered);
    client.log(QStringLiteral("import"), {{QStringLiteral("location"), QStringLiteral("file menu")}});
    // Joined straight away, which fixes the order: the import event is logged first and this one
    // second, though from another thread.
    std::thread other([&client] { client.log(QStringLiteral("early from another thread")); });
    other.join();
    QVERIFY(!client.isEnabled());

    AnalyticsOptions options = quickOptions(server.url(eventsPath), folder.path());
    if (!configured)
        options.apiKey.clear();
    client.initialize(options);
    QCOMPARE(client.isEnabled(), configured);
    client.log(QStringLiteral("launch"));

    // Kept only until the first initialisation: a later one brings back nothing.
    if (!configured) {
        // The same client now gets a valid key and turns on. The events logged earlier, including
        // "launch", were dropped while it was off, so only "after" may arrive.
        client.initialize(quickOptions(server.url(eventsPath), folder.path()));
        client.log(QStringLiteral("after"));
    }
    const QStringList expected = configured ? QStringList{"import", "early from another thread", "launch"}
                                            : QStringList{"after"};
    QTRY_COMPARE_WITH_TIMEOUT(deliveredCount(delivered), int(expected.size()), timeoutMs);
    QCOMPARE(field(receivedEvents(server), "name"), expected);
    if (configured) {
        // The properties have to survive the wait before initialisation as well as the name.
        const QJsonObject first = receivedEvents(server).first();
        QCOMPARE(first.value(QLatin1String("properties")).toObject().value(QLatin1String("location")).toString(),
                 QStringLiteral("file menu"));
    }
}

// Runs with a QCoreApplication, which gives timers and sockets an event loop without needing a
// display.
QTEST_GUILESS_MAIN(AnalyticsClientTest)
#include "AnalyticsClientTest.moc"
