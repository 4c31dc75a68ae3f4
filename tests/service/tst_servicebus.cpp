// Runs on a private session bus (dbus-run-session), with the request sent by a real client
// process, as the desktop entry's action sends it.
#include "shell/ServiceBus.h"
#include "shell/ServiceCommand.h"
#include "shell/ServiceProvider.h"

#include "ServiceFixtures.h"

#include "PrintCapture.h"
#include "RecordingLogger.h"
#include "TestPaths.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QDBusPendingCallWatcher>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QTimer>

#include <algorithm>
#include <utility>
#include <vector>

#include <memory>

using namespace tolvera;
using namespace servicefixtures;

namespace {
// Upper limit in milliseconds for a single wait or bus call. The waits end as soon as their
// condition holds, so a generous value costs time only when something fails.
constexpr int timeoutMs = 15000;

// The unique connection name that currently holds the service name, or an empty string when nobody
// does, since a failed reply has a default value. Comparing it with baseService() tells whether
// this process is the owner.
QString nameOwner()
{
    return QDBusConnection::sessionBus().interface()->serviceOwner(QString::fromLatin1(serviceBusName)).value();
}

// The event names a client process wrote to its log.
QStringList loggedEvents(const QString &path, QList<QVariantMap> *properties = nullptr)
{
    // A log that does not exist and one that is empty both give no names, which is what a client
    // that served nothing leaves. Names and properties are appended in step, so the same index in
    // both lists means the same event.
    QStringList names;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return names;
    while (!file.atEnd()) {
        const QJsonObject entry = QJsonDocument::fromJson(file.readLine()).object();
        names << entry.value("name").toString();
        if (properties)
            *properties << entry.value("properties").toObject().toVariantMap();
    }
    return names;
}

// A provider on the bus for as long as it lives, as the running instance has it.
struct RunningInstance {
    // The provider is built before the body registers it. On the way out the order is reversed:
    // the destructor body unregisters first, and the provider is destroyed after that, so a call
    // cannot meet a name whose object is already gone.
    RunningInstance() : provider(std::make_unique<ServiceProvider>()) { registered = registerServiceProvider(provider.get()); }
    ~RunningInstance() { unregisterServiceProvider(); }
    std::unique_ptr<ServiceProvider> provider;
    bool registered = false;
};

// The service host's environment, with its usage events written to eventLog.
QProcessEnvironment loggingEnvironment(const QString &eventLog)
{
    // Starts from a copy of this process's environment, so the session bus address and whatever
    // the test has set so far reach the client too.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TOLVERA_TEST_EVENT_LOG", eventLog);
    return environment;
}

// Builds the method call directly, without the command-line client, so that a test can send
// strings the client itself might not send. The string list travels as one D-Bus argument of type
// "as".
QDBusMessage upscaleCall(const QStringList &fileUrls)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(serviceBusName), QString::fromLatin1(serviceObjectPath),
                                                       QString::fromLatin1(serviceInterfaceName),
                                                       QString::fromLatin1(upscaleImageMethod));
    call << fileUrls;
    return call;
}
} // namespace

// The running instance, where a case has one, lives in this process and on this thread, while
// clients are mostly separate processes. Waits for an answer therefore have to keep this thread's
// event loop turning; a blocking wait is used where the instance is meant to look busy.
class TestServiceBus : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run under dbus-run-session");
        // The name has to be free at the start, or requests would go to some other process and the
        // windowless cases would not be windowless.
        QVERIFY(nameOwner().isEmpty());
    }

    void registration()
    {
        RunningInstance instance;
        QVERIFY(instance.registered);
        // baseService() is the unique name of this process's own connection, so equality means
        // that this process took the service name.
        QCOMPARE(nameOwner(), QDBusConnection::sessionBus().baseService());

        // A second instance cannot take the name over and leaves nothing behind.
        QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "second instance");
        // To the bus, a second connection is a second client, even from the same process. The
        // shared session connection already owns the name and could not show a conflict.
        QVERIFY(other.isConnected());
        ServiceProvider second;
        QVERIFY(!registerServiceProvider(&second, other));
        // A failed registration has to take back the object path as well, not just go without the
        // name.
        QVERIFY(other.objectRegisteredAt(QString::fromLatin1(serviceObjectPath)) == nullptr);
        QCOMPARE(nameOwner(), QDBusConnection::sessionBus().baseService());

        // What a client finds behind the name.
        QDBusMessage introspect = QDBusMessage::createMethodCall(QString::fromLatin1(serviceBusName), QString::fromLatin1(serviceObjectPath),
                                                                 "org.freedesktop.DBus.Introspectable", "Introspect");
        // Caller and callee share this thread, so the call is asynchronous and the next line runs
        // the event loop until the reply is in.
        QDBusPendingReply<QString> reply = other.asyncCall(introspect, timeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(reply.isFinished(), timeoutMs);
        QVERIFY2(!reply.isError(), qPrintable(reply.error().message()));
        const QString xml = reply.value();
        QVERIFY2(xml.contains("<interface name=\"org.tolvera.Tolvera.Service\">"), qPrintable(xml));
        const QRegularExpressionMatch method =
            QRegularExpression("<method name=\"UpscaleImage\">(.*?)</method>", QRegularExpression::DotMatchesEverythingOption).match(xml);
        QVERIFY2(method.hasMatch(), qPrintable(xml));
        // The non-greedy match stops at the first closing tag, so just this method's arguments are
        // counted. A single one of direction "in" means that there is no output argument: the
        // caller gets an empty reply.
        const QString arguments = method.captured(1);
        QCOMPARE(arguments.count("<arg "), 1);
        QVERIFY2(arguments.contains("type=\"as\"") && arguments.contains("direction=\"in\""), qPrintable(arguments));
        // Qt keeps a named connection until it is dropped by name.
        QDBusConnection::disconnectFromBus("second instance");

        // The destructor of the instance unregisters once more at the end of the test, so the
        // function has to accept being called twice.
        unregisterServiceProvider();
        QVERIFY(nameOwner().isEmpty());
    }

    // Who serves `tolvera --upscale`: the running instance, or the client process itself.
    void upscaleCommand_data()
    {
        QTest::addColumn<QString>("server"); // "instance", "windowless", "stale name", "no bus"
        QTest::addColumn<QList<SourceFile>>("files");
        QTest::addColumn<QStringList>("arguments"); // relative to the folder; "{url:NAME}" is NAME's file URL
        QTest::addColumn<QString>("obstacle");      // at the destination: "" , "folder" or "stale file"
        QTest::addColumn<QString>("written");       // empty: nothing
        QTest::addColumn<QSize>("writtenSize");
        QTest::addColumn<bool>("caught");

        // The fixture model turns 16 by 16 into 64 by 64. With 16 as the longer side each picture
        // below grows fourfold: 16 by 12 becomes 64 by 48, and 16 by 8 becomes 64 by 32.
        const QList<SourceFile> photo{image("photo.jpeg", "jpeg", {16, 12})};
        // PNG data under a name ending in .gz: the format has to be found from the content. Just
        // the last suffix is replaced in the result's name, which leaves "archive.tar -
        // Upscaled.png".
        const QList<SourceFile> archive{image("archive.tar.gz", "png", {16, 16})};
        const QList<SourceFile> note{text("notes.txt")};
        const QList<SourceFile> odd{image("my photo #1.jpeg", "jpeg", {12, 16})};
        const QList<SourceFile> colon{image("file:odd.png", "png", {16, 8})};

        // The same seven rows run for both servers, since the user should see the same result
        // whoever does the work. The server's name in front keeps the row names distinct.
        for (const QString server : {"instance", "windowless"}) {
            const QByteArray s = server.toLatin1();
            QTest::newRow((s + ": photo").constData()) << server << photo << QStringList{"photo.jpeg"} << "" << "photo - Upscaled.png"
                                         << QSize(64, 48) << false;
            QTest::newRow((s + ": png named like an archive").constData()) << server << archive << QStringList{"archive.tar.gz"} << ""
                                                             << "archive.tar - Upscaled.png" << QSize(64, 64) << false;
            QTest::newRow((s + ": text file").constData()) << server << note << QStringList{"notes.txt"} << "" << "" << QSize() << false;
            QTest::newRow((s + ": file URL with space and hash").constData()) << server << odd << QStringList{"{url:my photo #1.jpeg}"} << ""
                                                                << "my photo #1 - Upscaled.png" << QSize(48, 64) << false;
            // Only an absolute file URL is a URL; this is a file of the folder.
            QTest::newRow((s + ": name that starts with file:").constData()) << server << colon << QStringList{"file:odd.png"} << ""
                                                                 << "file:odd - Upscaled.png" << QSize(64, 32) << false;
            QTest::newRow((s + ": earlier result replaced").constData()) << server << photo << QStringList{"photo.jpeg"} << "stale file"
                                                           << "photo - Upscaled.png" << QSize(64, 48) << false;
            QTest::newRow((s + ": destination blocked").constData()) << server << photo << QStringList{"photo.jpeg"} << "folder" << ""
                                                       << QSize() << true;
        }
        QTest::newRow("stale name: photo") << "stale name" << photo << QStringList{"photo.jpeg"} << "" << "photo - Upscaled.png"
                                           << QSize(64, 48) << false;
        QTest::newRow("no bus: photo") << "no bus" << photo << QStringList{"photo.jpeg"} << "" << "photo - Upscaled.png"
                                       << QSize(64, 48) << false;
        QTest::newRow("no bus: text file") << "no bus" << note << QStringList{"notes.txt"} << "" << "" << QSize() << false;
        // A socket that takes the connection and never says a word.
        QTest::newRow("silent bus: photo") << "silent bus" << photo << QStringList{"photo.jpeg"} << "" << "photo - Upscaled.png"
                                           << QSize(64, 48) << false;
    }
    // Runs one row: fills the folder, sets up the server, lets a client process run to its end,
    // collects events and printed lines from whichever process did the work, then compares these
    // and the folder with what the row expects.
    void upscaleCommand()
    {
        QFETCH(QString, server);
        QFETCH(QList<SourceFile>, files);
        QFETCH(QStringList, arguments);
        QFETCH(QString, obstacle);
        QFETCH(QString, written);
        QFETCH(QSize, writtenSize);
        QFETCH(bool, caught);

        // Held in a variable because a temporary would be destroyed at the end of this statement,
        // before the client starts.
        const auto resources = fixtureResources();
        QTemporaryDir folder;
        // Log and sockets go into a folder of their own, so that the listing of the case's folder
        // shows nothing but sources and results.
        QTemporaryDir scratch;
        const QDir dir(folder.path());
        for (const SourceFile &file : files)
            QVERIFY(write(dir, file));
        // Rows that expect no result have no name to give, so the photo's result name is used. The
        // blocked row needs it, as its obstacle must stand exactly where the result would go.
        const QString destination = dir.filePath(written.isEmpty() ? "photo - Upscaled.png" : written);
        if (obstacle == "folder")
            QVERIFY(dir.mkdir(QFileInfo(destination).fileName()));
        if (obstacle == "stale file") {
            QFile stale(destination);
            QVERIFY(stale.open(QIODevice::WriteOnly) && stale.write("stale") == 5);
        }
        for (QString &argument : arguments) {
            // For "{url:my photo #1.jpeg}", mid(5) drops the opening and chopped(1) the brace.
            // Full encoding then turns the end of the URL into "my%20photo%20%231.jpeg"; a bare #
            // would start a fragment and cut the file name short.
            if (argument.startsWith("{url:"))
                argument = QUrl::fromLocalFile(dir.filePath(argument.mid(5).chopped(1))).toString(QUrl::FullyEncoded);
        }
        // Taken after the obstacle is in place and before the client starts. A stale file is
        // already in the list under the result's name, so the result is added just when it is
        // missing.
        QStringList expectedListing = listing(dir);
        if (!written.isEmpty() && !expectedListing.contains(written))
            expectedListing << written;
        expectedListing.sort();

        // These two see what happens inside this process, which is the instance's work. A client's
        // events and output arrive through its log file and its standard output instead.
        RecordingLogger events;
        PrintCapture capture;
        std::unique_ptr<RunningInstance> instance;
        if (server == "instance" || server == "stale name") {
            instance = std::make_unique<RunningInstance>();
            QVERIFY(instance->registered);
        }
        // The name stays while the object behind it is gone; the client must not lose the request.
        if (server == "stale name")
            instance->provider.reset();
        // The spy has to exist before the client starts, or a quick task could finish unseen.
        std::unique_ptr<QSignalSpy> finished;
        if (server == "instance")
            finished = std::make_unique<QSignalSpy>(instance->provider.get(), &ServiceProvider::allTasksFinished);

        QProcess client;
        const QString eventLog = QDir(scratch.path()).filePath("events.jsonl");
        QProcessEnvironment environment = loggingEnvironment(eventLog);
        // No socket exists at this path, so connecting to the bus fails in the client.
        if (server == "no bus")
            environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QDir(scratch.path()).filePath("no-bus-here"));
        QLocalServer silentBus;
        // The connection is accepted into the listening queue, but nothing here reads from it or
        // replies. The client has to give up on the bus by itself and still do the work.
        if (server == "silent bus") {
            QVERIFY(silentBus.listen(QDir(scratch.path()).filePath("silent-bus")));
            environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + silentBus.fullServerName());
        }
        client.setProcessEnvironment(environment);
        // Plain names in the arguments are relative, so the client has to be started in the case's
        // folder.
        client.setWorkingDirectory(dir.path());
        client.start(TOLVERA_SERVICE_HOST, arguments);
        QVERIFY(client.waitForStarted(timeoutMs));
        // The instance answers on this thread's event loop, so wait while spinning it.
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QProcess::NotRunning, timeoutMs);
        // Checked before the exit code, which means something just for a process that did not
        // crash.
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
        const QString clientOutput = QString::fromUtf8(client.readAllStandardOutput());
        const QStringList clientLines = clientOutput.split('\n', Qt::SkipEmptyParts);

        QList<QVariantMap> properties;
        QStringList names;
        // Holds for the cases where the client did the work; the instance's branch replaces it
        // with the lines captured in this process.
        QStringList serverLines = clientLines;
        if (server == "instance") {
            // The instance started its task before it answered; the client served nothing.
            QVERIFY2(clientOutput.isEmpty(), qPrintable(clientOutput));
            QVERIFY(loggedEvents(eventLog).isEmpty());
            // The client is gone once its request is taken, while the enlarging may still be going
            // on, so the results are not looked at until the tasks have ended.
            QTRY_COMPARE_WITH_TIMEOUT(instance->provider->activeTaskCount(), 0, timeoutMs);
            // A text file too is taken at once and looked at only in the queue.
            QTRY_COMPARE_WITH_TIMEOUT(finished->count(), 1, timeoutMs);
            serverLines = capture.lines();
            for (const auto &event : events.events()) {
                names << event.first;
                properties << event.second;
            }
        } else {
            // This covers the stale name too: this process owns the name there, yet the work and
            // its events belong to the client.
            QVERIFY(events.names().isEmpty());
            names = loggedEvents(eventLog, &properties);
        }

        // The listing includes hidden files, so a temporary file left beside the result would fail
        // the comparison.
        QCOMPARE(listing(dir), expectedListing);
        // The fixtures mark a text file by an empty format. The rows hold one file each, so the
        // first one decides.
        const bool imageFirst = !files.first().format.isEmpty();
        if (!imageFirst) {
            // Nothing to do: no event, no model loaded, no line printed.
            QVERIFY(names.isEmpty());
            QVERIFY2(clientOutput.isEmpty(), qPrintable(clientOutput));
            return;
        }
        // value(0) gives an empty string when no event was logged, so the comparison fails with a
        // message and does not read past the end of the list.
        QCOMPARE(names.value(0), QString("import"));
        QCOMPARE(properties.value(0).value("location").toString(), QString("macos service provider"));
        // The event carries the suffix of the name, not the real format: "gz" for the PNG called
        // archive.tar.gz.
        QCOMPARE(properties.value(0).value("file extension").toString(), QFileInfo(files.first().name).suffix());
        // The import is logged before the write fails, so it stands alone, without an export. The
        // failure is reported in one printed line, and the folder in the way is left as it was.
        if (caught) {
            QCOMPARE(names, QStringList{"import"});
            QCOMPARE(serverLines.filter(QRegularExpression("^Caught ")).size(), 1);
            QVERIFY(QFileInfo(destination).isDir());
            return;
        }
        QCOMPARE(names, (QStringList{"import", "export"}));
        QCOMPARE(properties.value(1).value("output width").toLongLong(), qlonglong(writtenSize.width()));
        QVERIFY(serverLines.filter(QRegularExpression("^Caught")).isEmpty());
        const QImage output = QImage(destination, "png");
        QCOMPARE(output.size(), writtenSize);
        // Each output pixel is compared with the source pixel under it. At 64 from 16 the scale is
        // 4, so output pixel (5, 9) is held against source pixel (1, 2). Each colour channel may
        // differ by up to 2.
        const QString mismatch = nearestMismatch(output, decoded(dir.filePath(files.first().name)), 2);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    // Each file of the command line is a request of its own (a request enlarges its first
    // file only), and the ones served here run one after another.
    void severalFilesAreSeveralRequests_data()
    {
        QTest::addColumn<QString>("server"); // "instance" or "windowless"
        QTest::newRow("instance") << "instance";
        QTest::newRow("windowless") << "windowless";
    }
    void severalFilesAreSeveralRequests()
    {
        QFETCH(QString, server);
        const auto resources = fixtureResources();
        QTemporaryDir folder;
        QTemporaryDir scratch;
        const QDir dir(folder.path());
        // The text file comes second on purpose: a request that yields nothing must not stop the
        // ones after it.
        const QList<SourceFile> files{image("photo.jpeg", "jpeg", {16, 12}), text("notes.txt"), image("second.png", "png", {8, 8}),
                                      image("third.bmp", "bmp", {12, 16})};
        for (const SourceFile &file : files)
            QVERIFY(write(dir, file));

        RecordingLogger events;
        std::unique_ptr<RunningInstance> instance;
        std::unique_ptr<QSignalSpy> finished;
        if (server == "instance") {
            instance = std::make_unique<RunningInstance>();
            QVERIFY(instance->registered);
            // Connected before the client starts, as the first requests may be finished before the
            // client has ended.
            finished = std::make_unique<QSignalSpy>(instance->provider.get(), &ServiceProvider::allTasksFinished);
        }
        QProcess client;
        const QString eventLog = QDir(scratch.path()).filePath("events.jsonl");
        client.setProcessEnvironment(loggingEnvironment(eventLog));
        client.setWorkingDirectory(dir.path());
        client.start(TOLVERA_SERVICE_HOST, {"photo.jpeg", "notes.txt", "second.png", "third.bmp"});
        QVERIFY(client.waitForStarted(timeoutMs));
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QProcess::NotRunning, timeoutMs);
        QCOMPARE(client.exitCode(), 0);

        QList<QVariantMap> properties;
        QStringList names;
        if (instance) {
            QTRY_COMPARE_WITH_TIMEOUT(instance->provider->activeTaskCount(), 0, timeoutMs);
            QVERIFY(loggedEvents(eventLog).isEmpty());
            // The queue may run empty between two requests and fill again, so the signal can come
            // more than once.
            QVERIFY(finished->count() >= 1);
            for (const auto &event : events.events()) {
                names << event.first;
                properties << event.second;
            }
            // Three images give three of each event, and the text file adds none. The order is
            // checked in the other branch.
            QCOMPARE(names.count("import"), 3);
            QCOMPARE(names.count("export"), 3);
        } else {
            names = loggedEvents(eventLog, &properties);
            // One after another: each request's export before the next one's import.
            QCOMPARE(names, (QStringList{"import", "export", "import", "export", "import", "export"}));
            QStringList order;
            // Imports sit at the even places 0, 2 and 4, as the comparison above has shown, and
            // their suffixes give the order in which the files were served.
            for (qsizetype i = 0; i < names.size(); i += 2)
                order << properties.value(i).value("file extension").toString();
            QCOMPARE(order, (QStringList{"jpeg", "png", "bmp"}));
        }
        QCOMPARE(listing(dir), (QStringList{"notes.txt", "photo - Upscaled.png", "photo.jpeg", "second - Upscaled.png", "second.png",
                                            "third - Upscaled.png", "third.bmp"}));
        QCOMPARE(QImage(dir.filePath("photo - Upscaled.png")).size(), QSize(64, 48));
        // The longer side comes out as 64 in all three results, so the 8 by 8 picture grows
        // eightfold and the other two fourfold.
        QCOMPARE(QImage(dir.filePath("second - Upscaled.png")).size(), QSize(64, 64));
        QCOMPARE(QImage(dir.filePath("third - Upscaled.png")).size(), QSize(48, 64));
    }

    // Whatever another process on the bus sends, only local file URLs reach the provider.
    void onlyLocalFileUrlsAreTaken_data()
    {
        QTest::addColumn<QStringList>("fileUrls"); // {url} and {path} stand for photo.jpeg's
        QTest::addColumn<bool>("enlarged");
        QTest::newRow("file URL") << QStringList{"{url}"} << true;
        QTest::newRow("localhost") << QStringList{"file://localhost{path}"} << true;
        // The filter runs before the first file is picked. If it ran afterwards, the remote URL
        // would be picked and then dropped, and nothing would be enlarged.
        QTest::newRow("dropped ones do not count as first") << QStringList{"https://example.com/photo.jpeg", "", "{url}"} << true;
        QTest::newRow("nothing") << QStringList{} << false;
        QTest::newRow("remote URL") << QStringList{"https://example.com/photo.jpeg"} << false;
        QTest::newRow("another host") << QStringList{"file://elsewhere{path}"} << false;
        QTest::newRow("bare path") << QStringList{"{path}"} << false;
        // It has the right scheme but no absolute path, and the instance cannot know which folder
        // the sender meant.
        QTest::newRow("relative file URL") << QStringList{"file:photo.jpeg"} << false;
        QTest::newRow("not a URL") << QStringList{"::: not a url %zz"} << false;
    }
    void onlyLocalFileUrlsAreTaken()
    {
        QFETCH(QStringList, fileUrls);
        QFETCH(bool, enlarged);

        const auto resources = fixtureResources();
        QTemporaryDir folder;
        const QDir dir(folder.path());
        QVERIFY(write(dir, image("photo.jpeg", "jpeg", {16, 12})));
        const QString path = dir.filePath("photo.jpeg");
        for (QString &text : fileUrls)
            text.replace("{url}", QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)).replace("{path}", path);

        RecordingLogger events;
        RunningInstance instance;
        QVERIFY(instance.registered);
        QSignalSpy finished(instance.provider.get(), &ServiceProvider::allTasksFinished);

        // A connection of its own makes the call arrive as one from another client on the bus.
        QDBusConnection client = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "other client");
        QDBusPendingCall reply = client.asyncCall(upscaleCall(fileUrls), timeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(reply.isFinished(), timeoutMs);
        QDBusConnection::disconnectFromBus("other client");
        // The caller is never told of anything, whatever it sent.
        QVERIFY2(!reply.isError(), qPrintable(reply.error().message()));

        if (enlarged) {
            // The signal may already have come while the reply was awaited, and wait() looks just
            // for a new one, so the count is checked first.
            QVERIFY(finished.count() == 1 || finished.wait(timeoutMs));
            QCOMPARE(events.names(), (QStringList{"import", "export"}));
            QCOMPARE(QImage(dir.filePath("photo - Upscaled.png")).size(), QSize(64, 48));
        } else {
            // The reply is already in, and a request that was taken would have its task counted by
            // then, so no further wait is needed.
            QCOMPARE(instance.provider->activeTaskCount(), 0);
            QVERIFY(events.names().isEmpty());
            QCOMPARE(listing(dir), QStringList{"photo.jpeg"});
        }
    }

    // The instance answers while its queue meets a named pipe that nobody writes to: this
    // thread, which stands for the window, never stalls, and the requests around the pipe
    // are served.
    void pipeAmongRequests()
    {
        const auto resources = fixtureResources();
        QTemporaryDir folder;
        const QDir dir(folder.path());
        QVERIFY(write(dir, image("before.png", "png", {16, 16})));
        QVERIFY(write(dir, fifo("pipe.png")));
        QVERIFY(write(dir, image("after.jpeg", "jpeg", {16, 12})));

        RecordingLogger events;
        RunningInstance instance;
        QVERIFY(instance.registered);

        // How late this thread's event loop was for a 5 ms timer, at worst.
        qint64 longestStall = 0;
        QElapsedTimer sinceTick;
        QTimer probe;
        probe.setInterval(5);
        // restart() returns the milliseconds since the last tick. A tick that comes after 42 ms
        // was 37 ms late, and the largest such value is kept.
        connect(&probe, &QTimer::timeout, this, [&] { longestStall = std::max(longestStall, sinceTick.restart() - 5); });
        sinceTick.start();
        probe.start();

        // A QProcess can be neither copied nor moved, so the vector holds pointers.
        std::vector<std::unique_ptr<QProcess>> clients;
        // The three clients are started without waiting for one another to end, so their requests
        // can meet in the instance's queue.
        for (const QString name : {"before.png", "pipe.png", "after.jpeg"}) {
            clients.push_back(std::make_unique<QProcess>());
            clients.back()->setWorkingDirectory(dir.path());
            clients.back()->start(TOLVERA_SERVICE_HOST, {name});
            QVERIFY(clients.back()->waitForStarted(timeoutMs));
        }
        const auto allEnded = [&] {
            return std::all_of(clients.begin(), clients.end(), [](const auto &c) { return c->state() == QProcess::NotRunning; });
        };
        QTRY_VERIFY_WITH_TIMEOUT(allEnded(), timeoutMs);
        for (const auto &client : clients) {
            QCOMPARE(client->exitCode(), 0);
            // Served by the instance, not by the caller.
            QCOMPARE(client->readAllStandardOutput(), QByteArray());
        }
        // Two exports are awaited, not three, because the pipe yields none. The task count is then
        // awaited as well, so that the pipe's request is over before the results are compared.
        QTRY_COMPARE_WITH_TIMEOUT(events.names().count("export"), 2, timeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(instance.provider->activeTaskCount(), 0, timeoutMs);
        probe.stop();

        QVERIFY2(longestStall < 200, qPrintable(QString("the event loop stalled for %1 ms").arg(longestStall)));
        // Import and export come in pairs, so the two pictures did not overlap, and the pipe
        // caused no event. Which picture came first is left open, as the clients' calls may arrive
        // in any order.
        QCOMPARE(events.names(), (QStringList{"import", "export", "import", "export"}));
        QCOMPARE(QImage(dir.filePath("before - Upscaled.png")).size(), QSize(64, 64));
        QCOMPARE(QImage(dir.filePath("after - Upscaled.png")).size(), QSize(64, 48));
        // The listing leaves the pipe out, as a system entry; it is still there, untouched.
        QCOMPARE(listing(dir), (QStringList{"after - Upscaled.png", "after.jpeg", "before - Upscaled.png", "before.png"}));
        // Asking whether the pipe exists does not open it, so this cannot block.
        QVERIFY(QFileInfo(dir.filePath("pipe.png")).exists());
    }

    // An instance too busy to answer in time: the caller serves the request itself, and the
    // instance, when it finally gets to the call, leaves it alone.
    void unansweredRequestIsServedOnce()
    {
        const auto resources = fixtureResources();
        QTemporaryDir folder;
        QTemporaryDir scratch;
        const QDir dir(folder.path());
        QVERIFY(write(dir, image("photo.jpeg", "jpeg", {16, 12})));

        RecordingLogger events;
        RunningInstance instance;
        QVERIFY(instance.registered);
        QProcess client;
        const QString eventLog = QDir(scratch.path()).filePath("events.jsonl");
        client.setProcessEnvironment(loggingEnvironment(eventLog));
        client.setWorkingDirectory(dir.path());
        QElapsedTimer clock;
        clock.start();
        client.start(TOLVERA_SERVICE_HOST, {"photo.jpeg"});
        QVERIFY(client.waitForStarted(timeoutMs));
        // This thread answers the bus; it is held up past the caller's patience.
        QVERIFY(client.waitForFinished(timeoutMs));
        // waitForFinished blocks without running this thread's event loop, unlike the QTRY waits
        // elsewhere, so the instance could not answer while the caller was waiting.
        const qint64 callerTook = clock.elapsed();
        QCOMPARE(client.exitCode(), 0);
        // Below timeoutMs, so the limit tests the caller's own patience and the time of its work,
        // not this test's wait.
        QVERIFY2(callerTook < 10000, qPrintable(QString("the caller waited %1 ms").arg(callerTook)));
        QCOMPARE(loggedEvents(eventLog), (QStringList{"import", "export"}));

        // Now the stale call is delivered.
        QTest::qWait(300);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(instance.provider->activeTaskCount(), 0);
        // Emptying the queue first makes the next check firm: a task that had been started after
        // all would have logged its events by now.
        QVERIFY(ServiceProvider::requestQueue().waitForDone(timeoutMs));
        QVERIFY(events.names().isEmpty());
        // One result beside the source, the one the caller wrote.
        QCOMPARE(listing(dir), (QStringList{"photo - Upscaled.png", "photo.jpeg"}));
    }

    // Drawing an SVG's text needs fonts, which a process without a GUI application cannot
    // ask for: it ended at the first such file.
    void windowlessProcessDrawsSvgText()
    {
        const auto resources = fixtureResources();
        QTemporaryDir folder;
        const QDir dir(folder.path());
        QFile svg(dir.filePath("label.svg"));
        QVERIFY(svg.open(QIODevice::WriteOnly));
        svg.write("<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'>"
                  "<rect width='16' height='8' fill='#ff0000'/><text x='1' y='15' font-size='7'>Ab</text></svg>");
        svg.close();
        // With nobody holding the name, the client has to do the drawing itself, which is the case
        // under test.
        QVERIFY(nameOwner().isEmpty());

        QProcess client;
        client.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        client.setWorkingDirectory(dir.path());
        client.start(TOLVERA_SERVICE_HOST, {"label.svg"});
        QVERIFY(client.waitForStarted(timeoutMs));
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QProcess::NotRunning, timeoutMs);
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
        const QImage output(dir.filePath("label - Upscaled.png"), "png");
        QCOMPARE(output.size(), QSize(64, 64));
        // Enlarged from 16 to 64, this pixel lies over source pixel (2, 2), inside the red upper
        // half and clear of the text, whose look depends on the fonts installed.
        QCOMPARE(output.pixelColor(10, 10), QColor(255, 0, 0));
    }

    // A windowless process holds the name while it works, so a call made meanwhile joins its
    // queue; it lets the name go once its queue is empty.
    void windowlessProcessTakesCallsMeanwhile()
    {
        // Here this process plays the windowless one: runUpscaleCommand is called directly, and
        // its event loop runs the timers set up below.
        const auto resources = fixtureResources();
        QTemporaryDir folder;
        const QDir dir(folder.path());
        QVERIFY(write(dir, image("first.png", "png", {16, 16})));
        QVERIFY(write(dir, image("second.jpeg", "jpeg", {16, 12})));
        QVERIFY(nameOwner().isEmpty());

        RecordingLogger events;
        // Keeps the queue busy, as a long first request would, until the call has been taken.
        QSemaphore hold;
        bool released = false;
        // Called from up to three places: when the call is answered, when the safety timer fires
        // and after the command returns. The flag lets the first one release the semaphore and
        // turns the others into no-ops.
        const auto release = [&] {
            if (!std::exchange(released, true))
                hold.release();
        };
        // Queued before the command runs, so that its own request has to wait behind this task.
        ServiceProvider::requestQueue().start([&hold] { hold.acquire(); });

        QString ownerMeanwhile;
        QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "meanwhile");
        std::unique_ptr<QDBusPendingCallWatcher> call;
        QTimer::singleShot(200, this, [&] {
            // Recorded now, while the command is still at work, and compared after it returns,
            // when the name has been let go.
            ownerMeanwhile = nameOwner();
            call = std::make_unique<QDBusPendingCallWatcher>(
                other.asyncCall(upscaleCall({QUrl::fromLocalFile(dir.filePath("second.jpeg")).toString()}), timeoutMs));
            // The queue is freed once the second call has been answered, so that call is known to
            // have arrived while the first request was still waiting.
            connect(call.get(), &QDBusPendingCallWatcher::finished, this, release);
        });
        // If the call is not answered, this frees the queue, so that the test fails at a check
        // below and does not hang.
        QTimer::singleShot(timeoutMs, this, release);

        // Returns once the queue is empty, the joined call included, so the results can be checked
        // without another wait.
        QCOMPARE(runUpscaleCommand({dir.filePath("first.png")}), 0);
        release();
        QCOMPARE(ownerMeanwhile, QDBusConnection::sessionBus().baseService());
        QVERIFY(call && call->isFinished());
        QVERIFY2(!call->isError(), qPrintable(call->error().message()));
        QVERIFY(nameOwner().isEmpty());
        QDBusConnection::disconnectFromBus("meanwhile");

        // Both requests logged their events in this process, which shows that the second one was
        // served by the queue it joined.
        QCOMPARE(events.names(), (QStringList{"import", "export", "import", "export"}));
        QCOMPARE(QImage(dir.filePath("first - Upscaled.png")).size(), QSize(64, 64));
        QCOMPARE(QImage(dir.filePath("second - Upscaled.png")).size(), QSize(64, 48));
    }
};

QTEST_GUILESS_MAIN(TestServiceBus)
#include "tst_servicebus.moc"
