/*
 * Runs real updaters against a loopback HTTP server and checks how a check ends, when the next one
 * is due and which requests were sent. A test sets up the server's answers, builds the options
 * from the server's address and attaches its spies before the event loop gets to run, since a spy
 * misses what was emitted before it existed. The server lives in the test's own thread, so it
 * answers only while a test waits. Stored settings and the application proxy are shared by the
 * whole process; init() and cleanup() reset them around each row.
 */
#include "LoopbackHttpServer.h"
#include "SoftwareUpdater.h"
#include "UpdaterController.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

using namespace tolvera;
using namespace std::chrono_literals;

namespace {

// The upper bound for waiting on a signal. It is larger than the five-second request timeout in
// optionsFor(), so a request that hangs ends as a reported failure before the test gives up.
constexpr int timeoutMs = 10000;
const QByteArray feedPath = "/appcast.xml";

struct Published {
    // Everything after the version has a default and the constructor is not explicit, so
    // appcast({{"9.0"}}) makes a feed with one complete item. The default links are https, which
    // the updater requires before it passes them on.
    Published(QByteArray version, QByteArray title = "Tolvera", QByteArray shortVersion = {},
              QByteArray link = "https://tolvera.app/releases",
              QByteArray enclosure = "https://downloads.tolvera.app/tolvera.tar.xz", QByteArray extra = {})
        : version(std::move(version)),
          title(std::move(title)),
          shortVersion(std::move(shortVersion)),
          link(std::move(link)),
          enclosure(std::move(enclosure)),
          extra(std::move(extra))
    {
    }
    QByteArray version;
    QByteArray title;
    QByteArray shortVersion;
    QByteArray link;
    QByteArray enclosure;
    QByteArray extra;
};

// Builds the feed as text, without escaping, so values must already be valid inside XML; extra may
// hold whole elements. The items keep the order given, which lets a row put the newest one in the
// middle.
QByteArray appcast(const QList<Published> &items, const QByteArray &padding = {})
{
    QByteArray xml = "<?xml version='1.0' encoding='utf-8'?>\n"
                     "<rss version='2.0' xmlns:tolvera='https://tolvera.app/xml-namespaces/appcast'>\n"
                     "<channel><title>Tolvera</title>\n";
    for (const Published &item : items) {
        xml += "<item><title>" + item.title + "</title><link>" + item.link + "</link>" + item.extra +
               "<enclosure url=\"" + item.enclosure +
               "\" length=\"1000\" type=\"application/x-xz\" tolvera:version=\"" + item.version + "\"";
        if (!item.shortVersion.isEmpty())
            xml += " tolvera:shortVersionString=\"" + item.shortVersion + "\"";
        xml += "/></item>\n";
    }
    // The padding goes into an XML comment: it makes the feed larger without changing what it
    // says, which the size limit tests need. It must not contain a double hyphen, which XML
    // forbids there.
    if (!padding.isEmpty())
        xml += "<!-- " + padding + " -->";
    return xml + "</channel></rss>\n";
}

// The running version defaults to 1.0.0, so a feed offering 1.0.0 means nothing new and one
// offering 2.0 means an update.
SoftwareUpdaterOptions optionsFor(const QUrl &feed, const QString &running = QStringLiteral("1.0.0"))
{
    SoftwareUpdaterOptions options;
    options.feedUrl = feed;
    options.currentVersion = running;
    options.initialDelay = 1h; // no scheduled check unless a test asks for one
    options.requestTimeout = 5s;
    return options;
}

// The three answers a user's check can give, watched together.
struct Outcome {
    // The spies connect here, so this has to be built before the check starts. It may outlive the
    // updater: the spies keep what they have counted.
    explicit Outcome(SoftwareUpdater *updater)
        : found(updater, &SoftwareUpdater::updateFound),
          none(updater, &SoftwareUpdater::noUpdateFound),
          failed(updater, &SoftwareUpdater::checkFailed)
    {
    }
    // Tests wait for this to reach 1 and then look at which spy it was. A wrong answer therefore
    // fails at once with its reason and does not run into the timeout.
    qsizetype total() const { return found.count() + none.count() + failed.count(); }
    QString failure() const { return failed.isEmpty() ? QString() : failed.first().at(0).toString(); }

    QSignalSpy found;
    QSignalSpy none;
    QSignalSpy failed;
};

// Positive for a time still to come and negative for one that has passed.
qint64 secondsFromNow(const QDateTime &when)
{
    return QDateTime::currentDateTimeUtc().secsTo(when);
}

// The loopback server as a web host for feeds: listening from the start, and unknown paths
// get 404 as they would from a real one.
class FeedServer : public LoopbackHttpServer
{
public:
    FeedServer()
    {
        start();
        setDefaultResponse({404, {}, "not here"});
    }

    void serveFeed(const QByteArray &path, const QByteArray &xml)
    {
        serve(path, {200, {{"Content-Type", "application/rss+xml; charset=utf-8"}}, xml});
    }
    void redirect(const QByteArray &path, const QByteArray &location, int status = 302)
    {
        serve(path, {status, {{"Location", location}}});
    }
};

} // namespace

class SoftwareUpdaterTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // QSettings() finds its storage by these two names, so they must be set before the first
        // one is built. They also keep the tests away from the settings of an installed
        // application.
        QCoreApplication::setOrganizationName(QStringLiteral("tolvera-tests"));
        QCoreApplication::setApplicationName(QStringLiteral("update"));
    }

    // Runs before every row and not just once per test function. remove() takes the key together
    // with everything below it, so values stored there by one row cannot shift the schedule of the
    // next.
    void init() { QSettings().remove(QStringLiteral("updates")); }

    // Some tests route the whole process through their own server. A failing check returns from
    // the test early, so the proxy is reset here, where it happens in that case too; otherwise
    // later tests would talk to a server that is gone.
    void cleanup() { QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy); }

    void userCheck_data()
    {
        QTest::addColumn<QByteArray>("feed");
        QTest::addColumn<QString>("running");
        QTest::addColumn<bool>("expectFound");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QUrl>("infoUrl");
        QTest::addColumn<QUrl>("downloadUrl");

        const QUrl notes("https://tolvera.app/releases/1.4");
        const QUrl download("https://downloads.tolvera.app/tolvera-1.4.0.tar.xz");
        // Version and short version differ on purpose: 1.4.0 is what gets compared, while 1.4 is
        // what the signal must report.
        const Published release{"1.4.0", "Tolvera 1.4", "1.4", notes.toEncoded(), download.toEncoded(), {}};

        QTest::newRow("newer") << appcast({release}) << "1.3.2" << true << "1.4"
                               << "Tolvera 1.4" << notes << download;
        // Compared as numbers, 10 is above 9, so 1.2.10 is newer than the running 1.2.9; compared
        // as text it would be older. The newest item is in the middle, so neither the first nor
        // the last will do.
        QTest::newRow("newest of several, not first")
            << appcast({{"1.2.9", "nine"}, {"1.2.10", "ten"}, {"1.1", "old"}}) << "1.2.9" << true << "1.2.10"
            << "ten" << QUrl("https://tolvera.app/releases") << QUrl("https://downloads.tolvera.app/tolvera.tar.xz");
        // The item has both a link and a release notes address, and the latter must arrive as
        // infoUrl.
        QTest::newRow("release notes preferred over link")
            << appcast({{"2.0",
                         "two",
                         {},
                         "https://tolvera.app/",
                         "https://downloads.tolvera.app/2.tar.xz",
                         "<tolvera:releaseNotes>https://tolvera.app/notes/2.0</tolvera:releaseNotes>"}})
            << "1.9" << true << "2.0"
            << "two" << QUrl("https://tolvera.app/notes/2.0") << QUrl("https://downloads.tolvera.app/2.tar.xz");
        // The suffix weighs less than the numbers before it: 1.4-beta1 is above 1.3. In the next
        // row the numbers are equal, and there the plain 1.3 is above 1.3-beta2.
        QTest::newRow("beta of the next version")
            << appcast({{"1.4-beta1", "beta"}}) << "1.3" << true << "1.4-beta1"
            << "beta" << QUrl("https://tolvera.app/releases") << QUrl("https://downloads.tolvera.app/tolvera.tar.xz");
        QTest::newRow("release of the beta we run")
            << appcast({{"1.3", "final"}}) << "1.3-beta2" << true << "1.3"
            << "final" << QUrl("https://tolvera.app/releases") << QUrl("https://downloads.tolvera.app/tolvera.tar.xz");
        // The update is still reported, but with both addresses left out. A feed must not be able
        // to make the application open a local file or run a script.
        QTest::newRow("links that are not https dropped")
            << appcast({{"5.0", "five", {}, "file:///usr/bin/xterm", "javascript:alert(1)"}}) << "1.0" << true << "5.0"
            << "five" << QUrl() << QUrl();
        QTest::newRow("plain http links dropped")
            << appcast({{"5.0", "five", {}, "http://tolvera.app/releases", "http://downloads.tolvera.app/t.tar.xz"}})
            << "1.0" << true << "5.0"
            << "five" << QUrl() << QUrl();
        // The feed offers 1.4.0 and 1.4 is running: a missing segment counts as zero, so the two
        // are equal and there is no update.
        QTest::newRow("same version, fewer segments") << appcast({release}) << "1.4" << false << ""
                                                      << "" << QUrl() << QUrl();
        QTest::newRow("older") << appcast({release}) << "2.0" << false << ""
                               << "" << QUrl() << QUrl();
        // The reverse of the beta rows above: 1.3 is running, and its own beta counts as older.
        QTest::newRow("beta of the version we run") << appcast({{"1.3-beta2"}}) << "1.3" << false << ""
                                                    << "" << QUrl() << QUrl();
        QTest::newRow("empty channel") << appcast({}) << "1.0" << false << ""
                                       << "" << QUrl() << QUrl();
    }

    void userCheck()
    {
        QFETCH(QByteArray, feed);
        QFETCH(QString, running);
        QFETCH(bool, expectFound);

        FeedServer server;
        QVERIFY(server.isListening());
        server.serveFeed(feedPath, feed);
        SoftwareUpdater updater(optionsFor(server.url(feedPath), running));
        QVERIFY(updater.isConfigured());
        Outcome outcome(&updater);

        // The second taken off here and the one taken off below leave two seconds of slack, so a
        // check time kept in whole seconds does not look earlier than the check.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        updater.checkForUpdates();
        // The waiting macro runs the event loop, without which the server would not read the
        // request. It also ends as soon as one answer is in.
        QTRY_COMPARE_WITH_TIMEOUT(outcome.total(), 1, timeoutMs);
        // Checked before the counts, so that an unexpected failure prints its reason and not just
        // a wrong number.
        QVERIFY2(outcome.failed.isEmpty(), qPrintable(outcome.failure()));
        QCOMPARE(outcome.found.count(), expectFound ? 1 : 0);
        QCOMPARE(outcome.none.count(), expectFound ? 0 : 1);
        if (expectFound) {
            const QList<QVariant> found = outcome.found.first();
            // The signal carries version, title, information address and download address in this
            // order. QTEST compares each with the column of that name in the current row.
            QTEST(found.at(0).toString(), "version");
            QTEST(found.at(1).toString(), "title");
            QTEST(found.at(2).toUrl(), "infoUrl");
            QTEST(found.at(3).toUrl(), "downloadUrl");
        }

        // One check costs one request, whatever the answer.
        QCOMPARE(server.requests().size(), 1);
        const LoopbackHttpServer::Request request = server.requests().first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, feedPath);
        QCOMPARE(request.headers.value("user-agent"), "Tolvera/" + running.toUtf8());
        QVERIFY(updater.lastCheckTime() >= before.addSecs(-1));
        QVERIFY(updater.lastCheckTime() <= QDateTime::currentDateTimeUtc());
        QVERIFY(updater.canCheckForUpdates());
    }

    void failures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<qint64>("maximumSize");
        QTest::addColumn<QString>("mentions");

        // Rows that are not about size use this limit, far above their few hundred bytes, so that
        // the size cannot be what fails them.
        const qint64 oneMiB = 1024 * 1024;
        // The rows with a status of 404 or 503 carry this valid feed with a newer version, so they
        // fail by status alone; an updater that read the body anyway would report 9.0.
        const QByteArray valid = appcast({{"9.0"}});
        QTest::newRow("malformed xml") << 200 << QByteArray("<rss version=\"2.0\"><channel><item>") << false << oneMiB
                                       << "well-formed";
        QTest::newRow("html instead of a feed")
            << 200 << QByteArray("<html><body>Moved</body></html>") << false << oneMiB << "not an RSS feed";
        QTest::newRow("empty body") << 200 << QByteArray() << false << oneMiB << "empty";
        // A readable feed without a usable version counts as a failure, unlike an empty channel,
        // which means no update.
        QTest::newRow("items without versions")
            << 200 << QByteArray("<rss><channel><item><title>news</title></item></channel></rss>") << false << oneMiB
            << "no version";
        QTest::newRow("not found") << 404 << valid << false << oneMiB << "HTTP status 404";
        QTest::newRow("server error") << 503 << valid << false << oneMiB << "HTTP status 503";
        // More than 64 KiB against a limit of 16 KiB, with the size announced in Content-Length.
        QTest::newRow("oversized with length")
            << 200 << appcast({{"9.0"}}, QByteArray(64 * 1024, 'x')) << false << qint64(16 * 1024) << "larger";
        // The same body in chunks: no size is announced, so the limit has to work on the bytes as
        // they come in.
        QTest::newRow("oversized chunked")
            << 200 << appcast({{"9.0"}}, QByteArray(64 * 1024, 'x')) << true << qint64(16 * 1024) << "larger";
        // The padding alone is exactly 1 MiB, so the markup around it is what takes the feed over
        // the limit.
        QTest::newRow("over the default limit")
            << 200 << appcast({{"9.0"}}, QByteArray(oneMiB, 'x')) << true << oneMiB << "larger";
    }

    void failures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, chunked);
        QFETCH(qint64, maximumSize);
        QFETCH(QString, mentions);

        FeedServer server;
        LoopbackHttpServer::Response answer;
        answer.status = status;
        answer.body = body;
        answer.chunked = chunked;
        server.serve(feedPath, answer);
        SoftwareUpdaterOptions options = optionsFor(server.url(feedPath));
        options.maximumFeedSize = maximumSize;
        SoftwareUpdater updater(options);
        Outcome outcome(&updater);

        updater.checkForUpdates();
        QTRY_COMPARE_WITH_TIMEOUT(outcome.total(), 1, timeoutMs);
        // The answer must be checkFailed and nothing else: neither an update nor the claim that
        // there is none.
        QCOMPARE(outcome.failed.count(), 1);
        QVERIFY2(outcome.failure().contains(mentions), qPrintable(outcome.failure()));
        // After a failure the user must be able to try again at once. The failed attempt also
        // leaves no check time behind; init() cleared the stored one, so it is still invalid.
        QVERIFY(updater.canCheckForUpdates());
        QVERIFY(!updater.lastCheckTime().isValid());
    }

    void feedAtTheSizeLimitIsRead()
    {
        FeedServer server;
        const QByteArray body = appcast({{"9.0"}}, QByteArray(20000, 'x'));
        server.serveFeed(feedPath, body);
        SoftwareUpdaterOptions options = optionsFor(server.url(feedPath));
        // The limit is inclusive: a feed of exactly this many bytes is read, and one more byte
        // would be too many.
        options.maximumFeedSize = body.size();
        SoftwareUpdater updater(options);
        Outcome outcome(&updater);

        updater.checkForUpdates();
        QTRY_COMPARE_WITH_TIMEOUT(outcome.total(), 1, timeoutMs);
        QVERIFY2(outcome.failed.isEmpty(), qPrintable(outcome.failure()));
        QCOMPARE(outcome.found.count(), 1);
    }

    void canCheckForUpdatesIsFalseWhileChecking()
    {
        FeedServer server;
        LoopbackHttpServer::Response answer;
        answer.body = appcast({{"1.0.0"}});
        // Holds the answer back long enough for the test to see the updater while it is busy and
        // to ask a second time.
        answer.delayMs = 300;
        server.serve(feedPath, answer);
        SoftwareUpdater updater(optionsFor(server.url(feedPath)));
        Outcome outcome(&updater);
        QSignalSpy changed(&updater, &SoftwareUpdater::canCheckForUpdatesChanged);
        bool canCheckWhenAnswered = false;
        // Reads the property inside the slot, at the moment the answer is announced. It must
        // already be true again there, so that a handler can offer another check right away.
        connect(&updater, &SoftwareUpdater::noUpdateFound, this,
                [&] { canCheckWhenAnswered = updater.property("canCheckForUpdates").toBool(); });

        QVERIFY(updater.property("canCheckForUpdates").toBool());
        updater.checkForUpdates();
        // The change happens inside checkForUpdates() itself, before any event is processed, so a
        // button bound to it cannot be pressed twice.
        QVERIFY(!updater.property("canCheckForUpdates").toBool());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).toBool(), false);

        // Asking again meanwhile joins the running check.
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, timeoutMs);
        updater.checkForUpdates();
        QVERIFY(!updater.canCheckForUpdates());

        QTRY_COMPARE_WITH_TIMEOUT(outcome.total(), 1, timeoutMs);
        QCOMPARE(outcome.none.count(), 1);
        // One change to false and one back to true: the second request by the user must not add a
        // pair of its own.
        QCOMPARE(changed.count(), 2);
        QCOMPARE(changed.at(1).at(0).toBool(), true);
        QVERIFY(canCheckWhenAnswered);
        QCOMPARE(server.requests().size(), 1);
    }

    void refusedFeedMakesNoTraffic_data()
    {
        QTest::addColumn<QUrl>("feed");
        QTest::addColumn<QString>("mentions");

        QTest::newRow("plain http elsewhere") << QUrl("http://updates.example.com/appcast.xml") << "not allowed";
        QTest::newRow("plain http on the lan") << QUrl("http://192.168.1.10/appcast.xml") << "not allowed";
        // Plain http is accepted for loopback, as the other tests show by using it, but that
        // exception does not extend to other schemes.
        QTest::newRow("ftp to loopback") << QUrl("ftp://127.0.0.1/appcast.xml") << "not allowed";
        QTest::newRow("local file") << QUrl("file:///tmp/appcast.xml") << "not allowed";
        // Without a scheme the host name is read as part of a relative path, so there is no host
        // to judge.
        QTest::newRow("no scheme") << QUrl("updates.example.com/appcast.xml") << "not allowed";
        QTest::newRow("not configured") << QUrl() << "no update feed";
    }

    // Every request that leaves would go through the application proxy, here the test server,
    // so an empty record means no traffic at all.
    void refusedFeedMakesNoTraffic()
    {
        QFETCH(QUrl, feed);
        QFETCH(QString, mentions);

        FeedServer proxy;
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));
        SoftwareUpdaterOptions options = optionsFor(feed);
        // With no delay, a scheduled check would start at once if start() accepted the feed. The
        // wait further down gives it the time to show up.
        options.initialDelay = 0ms;
        SoftwareUpdater updater(options);
        Outcome outcome(&updater);
        QSignalSpy changed(&updater, &SoftwareUpdater::canCheckForUpdatesChanged);

        updater.start();
        QVERIFY(!updater.isConfigured());
        QVERIFY(!updater.nextScheduledCheck().isValid());
        QVERIFY(updater.canCheckForUpdates());
        updater.checkForUpdates();
        // wait() counts only signals that come after it is called, so the refusal has to be
        // emitted from the event loop and not inside checkForUpdates().
        QVERIFY(outcome.failed.wait(timeoutMs));
        QVERIFY2(outcome.failure().contains(mentions), qPrintable(outcome.failure()));
        // Time for a second signal or a stray request to turn up before the counts are read.
        QTest::qWait(200);
        QCOMPARE(outcome.total(), 1);
        // A refused feed never makes the updater busy, so there is no change to announce.
        QVERIFY(changed.isEmpty());
        QVERIFY(proxy.requests().isEmpty());
    }

    // The counterpart of the test above: an allowed address does reach the proxy.
    void proxyRecordsTrafficToOtherHosts()
    {
        FeedServer proxy;
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));
        // The .invalid domain is reserved and never resolves, so a request for it can be seen at
        // the proxy and nowhere else. For https the client first asks the proxy for a tunnel with
        // CONNECT; the server answers 404, and the check fails.
        SoftwareUpdater updater(optionsFor(QUrl("https://updates.example.invalid/appcast.xml")));
        QVERIFY(updater.isConfigured());
        Outcome outcome(&updater);

        updater.checkForUpdates();
        QTRY_COMPARE_WITH_TIMEOUT(outcome.total(), 1, timeoutMs);
        QCOMPARE(outcome.failed.count(), 1);
        QCOMPARE(proxy.requests().size(), 1);
        QCOMPARE(proxy.requests().first().method, QByteArray("CONNECT"));
        QCOMPARE(proxy.requests().first().target, QByteArray("updates.example.invalid:443"));
    }

    void redirects_data()
    {
        QTest::addColumn<QByteArray>("location");
        QTest::addColumn<bool>("expectFound");
        QTest::addColumn<QString>("mentions");
        QTest::addColumn<int>("requestCount");

        QTest::newRow("to another loopback path") << QByteArray("/current/appcast.xml") << true << "" << 2;
        // One request, because the updater refuses the target before contacting it. Plain http is
        // allowed for loopback, but a redirect must not lead from there to another host.
        QTest::newRow("to plain http elsewhere")
            << QByteArray("http://updates.example.invalid/appcast.xml") << false << "not HTTPS" << 1;
        // The feed path leads to /loop, which alternates with /loop-again. Five redirects are
        // followed, making six requests in all: the feed, /loop, /loop-again, /loop, /loop-again,
        // /loop. The redirect in the sixth answer ends the check.
        QTest::newRow("in a loop") << QByteArray("/loop") << false << "redirect" << 6;
    }

    void redirects()
    {
        QFETCH(QByteArray, location);
        QFETCH(bool, expectFound);
        QFETCH(QString, mentions);
        QFETCH(int, requestCount);

        FeedServer server;
        server.redirect(feedPath, location);
        server.redirect("/loop", "/loop-again");
        server.redirect("/loop-again", "/loop");
        server.serveFeed("/current/appcast.xml", appcast({{"3.0"}}));
        SoftwareUpdater updater(optionsFor(server.url(feedPath)));
        Outcome outcome(&updater);

        updater.checkForUpdates();
        QTRY_COMPARE_WITH_TIMEOUT(outcome.total(), 1, timeoutMs);
        QCOMPARE(outcome.found.count(), expectFound ? 1 : 0);
        if (!expectFound) {
            QCOMPARE(outcome.failed.count(), 1);
            // The wording of this message is matched without regard to case, since the row looks
            // for just the word redirect.
            QVERIFY2(outcome.failure().contains(mentions, Qt::CaseInsensitive), qPrintable(outcome.failure()));
        }
        QCOMPARE(server.requests().size(), requestCount);
    }

    void silentServerTimesOut()
    {
        FeedServer server;
        LoopbackHttpServer::Response answer;
        answer.silent = true;
        server.serve(feedPath, answer);
        SoftwareUpdaterOptions options = optionsFor(server.url(feedPath));
        // Far below the usual five seconds, to keep the test short.
        options.requestTimeout = 300ms;
        SoftwareUpdater updater(options);
        Outcome outcome(&updater);

        QElapsedTimer clock;
        clock.start();
        updater.checkForUpdates();
        QVERIFY(outcome.failed.wait(timeoutMs));
        // The lower bound shows that the timeout ended the check and not an early error. It lies
        // below 300 because coarse Qt timers may fire up to five percent early.
        QVERIFY(clock.elapsed() >= 250);
        QVERIFY2(outcome.failure().contains(QLatin1String("in time")), qPrintable(outcome.failure()));
        QCOMPARE(outcome.total(), 1);
        QVERIFY(updater.canCheckForUpdates());
    }

    void scheduledCheck_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("feed");
        QTest::addColumn<bool>("expectFound");
        QTest::addColumn<qint64>("nextInSeconds");

        QTest::newRow("newer is reported") << 200 << appcast({{"2.0"}}) << true << qint64(24 * 3600);
        QTest::newRow("nothing new says nothing") << 200 << appcast({{"1.0.0"}}) << false << qint64(24 * 3600);
        // A failed check is tried again after an hour, while a successful one rests for a day,
        // whether or not it found anything.
        QTest::newRow("failure says nothing, retries sooner") << 404 << QByteArray() << false << qint64(3600);
    }

    void scheduledCheck()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, feed);
        QFETCH(bool, expectFound);
        QFETCH(qint64, nextInSeconds);

        FeedServer server;
        LoopbackHttpServer::Response answer;
        answer.status = status;
        answer.body = feed;
        server.serve(feedPath, answer);
        SoftwareUpdaterOptions options = optionsFor(server.url(feedPath));
        options.initialDelay = 100ms;
        SoftwareUpdater updater(options);
        Outcome outcome(&updater);
        QSignalSpy changed(&updater, &SoftwareUpdater::canCheckForUpdatesChanged);

        updater.start();
        QVERIFY(updater.isStarted());
        QVERIFY(updater.nextScheduledCheck().isValid());
        QVERIFY(secondsFromNow(updater.nextScheduledCheck()) <= 1);
        // No event has been processed since start(), so this holds even on a slow machine.
        QVERIFY(server.requests().isEmpty()); // not before the delay

        // A scheduled check that finds nothing or fails emits none of the three answers, so its
        // end is seen by the second change of canCheckForUpdates: the first is to false, the
        // second back to true.
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 2, timeoutMs);
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(outcome.found.count(), expectFound ? 1 : 0);
        QCOMPARE(outcome.none.count(), 0);
        QCOMPARE(outcome.failed.count(), 0);
        // Only a check that succeeded is remembered as the last one.
        QCOMPARE(updater.lastCheckTime().isValid(), status == 200);
        QVERIFY(qAbs(secondsFromNow(updater.nextScheduledCheck()) - nextInSeconds) <= 60);
    }

    void scheduleFollowsSettings_data()
    {
        QTest::addColumn<QVariant>("automatic");
        QTest::addColumn<QVariant>("interval");
        QTest::addColumn<QVariant>("lastCheckSecondsAgo");
        QTest::addColumn<qint64>("expectedInSeconds"); // -1: nothing scheduled

        // The initial delay is ten minutes here.
        QTest::newRow("defaults, never checked") << QVariant() << QVariant() << QVariant() << qint64(600);
        // The default interval is a day: 24 hours less the one that has passed leaves 23.
        QTest::newRow("checked an hour ago") << QVariant() << QVariant() << QVariant(3600) << qint64(23 * 3600);
        // The check is long overdue, but it still waits for the initial delay and does not run at
        // start.
        QTest::newRow("checked a month ago") << QVariant() << QVariant() << QVariant(30 * 86400) << qint64(600);
        // Three hours less the one that has passed leaves two.
        QTest::newRow("own interval") << QVariant() << QVariant(3 * 3600) << QVariant(3600) << qint64(2 * 3600);
        // The stored 60 seconds are raised to 3600; less the 1800 that have passed, 1800 remain.
        QTest::newRow("interval raised to an hour") << QVariant() << QVariant(60) << QVariant(1800) << qint64(1800);
        // Text that is no number falls back to the default of a day, giving the same 23 hours as
        // above.
        QTest::newRow("unreadable interval") << QVariant() << QVariant("often") << QVariant(3600) << qint64(23 * 3600);
        // A check time of tomorrow, as left by a clock set back, is ignored. Counting a day from
        // it would put off the next check by 48 hours.
        QTest::newRow("last check in the future") << QVariant() << QVariant() << QVariant(-86400) << qint64(600);
        QTest::newRow("automatic checks on") << QVariant(true) << QVariant() << QVariant() << qint64(600);
        QTest::newRow("automatic checks off") << QVariant(false) << QVariant() << QVariant(30 * 86400) << qint64(-1);
    }

    void scheduleFollowsSettings()
    {
        QFETCH(QVariant, automatic);
        QFETCH(QVariant, interval);
        QFETCH(QVariant, lastCheckSecondsAgo);
        QFETCH(qint64, expectedInSeconds);

        {
            // The block ends the life of this object, and with it the values are written out,
            // before the updater is built. A column without a value leaves its key unset, which is
            // how a row tests a default.
            QSettings settings;
            if (automatic.isValid())
                settings.setValue(QLatin1String(SoftwareUpdater::automaticChecksKey), automatic);
            if (interval.isValid())
                settings.setValue(QLatin1String(SoftwareUpdater::checkIntervalKey), interval);
            // The row gives an age in seconds and the setting holds a point in time; a negative
            // age gives one in the future.
            if (lastCheckSecondsAgo.isValid())
                settings.setValue(QLatin1String(SoftwareUpdater::lastCheckTimeKey),
                                  QDateTime::currentSecsSinceEpoch() - lastCheckSecondsAgo.toLongLong());
        }
        FeedServer server;
        SoftwareUpdaterOptions options = optionsFor(server.url(feedPath));
        options.initialDelay = 10min;
        SoftwareUpdater updater(options);
        QVERIFY(!updater.nextScheduledCheck().isValid()); // not before start()
        updater.start();

        if (expectedInSeconds < 0) {
            QVERIFY(!updater.nextScheduledCheck().isValid());
        } else {
            QVERIFY(updater.nextScheduledCheck().isValid());
            const qint64 actual = secondsFromNow(updater.nextScheduledCheck());
            // Five seconds of slack for the time between writing the settings and reading the
            // schedule.
            QVERIFY2(qAbs(actual - expectedInSeconds) <= 5, qPrintable(QString::number(actual)));
        }
        QVERIFY(server.requests().isEmpty());
    }

    void automaticChecksSwitch()
    {
        FeedServer server;
        SoftwareUpdater updater(optionsFor(server.url(feedPath)));
        updater.start();
        QVERIFY(updater.automaticChecks());
        QVERIFY(updater.nextScheduledCheck().isValid());

        updater.setAutomaticChecks(false);
        // Switching off must drop the check already planned, not just those after it.
        QVERIFY(!updater.nextScheduledCheck().isValid());
        QCOMPARE(QSettings().value(QLatin1String(SoftwareUpdater::automaticChecksKey)).toBool(), false);
        // A second updater starts from the stored setting, which shows that the switch outlives
        // the object it was set on.
        SoftwareUpdater another(optionsFor(server.url(feedPath)));
        another.start();
        QVERIFY(!another.nextScheduledCheck().isValid());

        updater.setAutomaticChecks(true);
        QVERIFY(updater.nextScheduledCheck().isValid());
        updater.setCheckInterval(std::chrono::hours(48));
        QCOMPARE(updater.checkInterval(), std::chrono::seconds(std::chrono::hours(48)));
    }

    // The user asks while a scheduled check runs: that check answers the user.
    void userCheckJoinsScheduledCheck()
    {
        FeedServer server;
        LoopbackHttpServer::Response answer;
        answer.body = appcast({{"1.0.0"}});
        answer.delayMs = 300;
        server.serve(feedPath, answer);
        SoftwareUpdaterOptions options = optionsFor(server.url(feedPath));
        options.initialDelay = 10ms;
        SoftwareUpdater updater(options);
        Outcome outcome(&updater);

        updater.start();
        // The request is in but its answer is still held back, so the scheduled check is certain
        // to be running when the user asks.
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, timeoutMs);
        QVERIFY(!updater.canCheckForUpdates());
        updater.checkForUpdates();
        // A scheduled check with nothing new would stay silent. That noUpdateFound arrives shows
        // that the running check has taken on the user's question, without a second request.
        QVERIFY(outcome.none.wait(timeoutMs));
        QCOMPARE(outcome.total(), 1);
        QCOMPARE(server.requests().size(), 1);
    }

    void destroyedWhileChecking()
    {
        FeedServer server;
        LoopbackHttpServer::Response answer;
        answer.body = appcast({{"2.0"}});
        answer.delayMs = 200;
        server.serve(feedPath, answer);
        // On the heap, so that it can be deleted in the middle of the check.
        auto *updater = new SoftwareUpdater(optionsFor(server.url(feedPath)));
        Outcome outcome(updater);
        updater->checkForUpdates();
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, timeoutMs);
        delete updater;
        // Twice the delay of the answer, so a callback left behind by the deleted updater would
        // have run by now.
        QTest::qWait(400);
        QCOMPARE(outcome.total(), 0);
    }

    void controller_data()
    {
        QTest::addColumn<bool>("startingUpdater");
        QTest::newRow("started at once") << true;
        QTest::newRow("started later") << false;
    }

    void controller()
    {
        QFETCH(bool, startingUpdater);

        FeedServer server;
        server.serveFeed(feedPath, appcast({{"7.0"}}));
        SoftwareUpdaterOptions options = optionsFor(server.url(feedPath));
        options.initialDelay = 50ms;
        UpdaterController controller(options, startingUpdater);
        SoftwareUpdater *updater = controller.updater();
        QVERIFY(updater);
        QCOMPARE(updater->parent(), &controller);
        // With false, the controller only creates the updater. Nothing is scheduled until
        // startUpdater() is called, and from there both rows must behave the same.
        QCOMPARE(updater->isStarted(), startingUpdater);
        QCOMPARE(updater->nextScheduledCheck().isValid(), startingUpdater);
        if (!startingUpdater)
            controller.startUpdater();
        QVERIFY(updater->isStarted());

        // The scheduled check runs with no one asking.
        QSignalSpy found(updater, &SoftwareUpdater::updateFound);
        // The spy may be attached after the start: the 50 ms timer cannot fire before this wait
        // runs the event loop.
        QVERIFY(found.wait(timeoutMs));
        QCOMPARE(found.first().at(0).toString(), QStringLiteral("7.0"));
        QCOMPARE(server.requests().size(), 1);
    }
};

// Network, timers and settings work without a display, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(SoftwareUpdaterTest)
#include "SoftwareUpdaterTest.moc"
