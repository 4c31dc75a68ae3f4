// Runs on a private session bus (dbus-run-session), with the request sent by a real client
// process, as the desktop entry's action sends it.
#include "shell/ServiceBus.h"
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
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace tolvera;
using namespace servicefixtures;

namespace {
constexpr int timeoutMs = 15000;

QString nameOwner()
{
    return QDBusConnection::sessionBus().interface()->serviceOwner(QString::fromLatin1(serviceBusName)).value();
}

// The event names a client process wrote to its log.
QStringList loggedEvents(const QString &path, QList<QVariantMap> *properties = nullptr)
{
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
    RunningInstance() : provider(std::make_unique<ServiceProvider>()) { registered = registerServiceProvider(provider.get()); }
    ~RunningInstance() { unregisterServiceProvider(); }
    std::unique_ptr<ServiceProvider> provider;
    bool registered = false;
};

QDBusMessage upscaleCall(const QStringList &fileUrls)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(serviceBusName), QString::fromLatin1(serviceObjectPath),
                                                       QString::fromLatin1(serviceInterfaceName),
                                                       QString::fromLatin1(upscaleImageMethod));
    call << fileUrls;
    return call;
}
} // namespace

class TestServiceBus : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run under dbus-run-session");
        QVERIFY(nameOwner().isEmpty());
    }

    void registration()
    {
        RunningInstance instance;
        QVERIFY(instance.registered);
        QCOMPARE(nameOwner(), QDBusConnection::sessionBus().baseService());

        // A second instance cannot take the name over and leaves nothing behind.
        QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "second instance");
        QVERIFY(other.isConnected());
        ServiceProvider second;
        QVERIFY(!registerServiceProvider(&second, other));
        QVERIFY(other.objectRegisteredAt(QString::fromLatin1(serviceObjectPath)) == nullptr);
        QCOMPARE(nameOwner(), QDBusConnection::sessionBus().baseService());

        // What a client finds behind the name.
        QDBusMessage introspect = QDBusMessage::createMethodCall(QString::fromLatin1(serviceBusName), QString::fromLatin1(serviceObjectPath),
                                                                 "org.freedesktop.DBus.Introspectable", "Introspect");
        QDBusPendingReply<QString> reply = other.asyncCall(introspect, timeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(reply.isFinished(), timeoutMs);
        QVERIFY2(!reply.isError(), qPrintable(reply.error().message()));
        const QString xml = reply.value();
        QVERIFY2(xml.contains("<interface name=\"org.tolvera.Tolvera.Service\">"), qPrintable(xml));
        const QRegularExpressionMatch method =
            QRegularExpression("<method name=\"UpscaleImage\">(.*?)</method>", QRegularExpression::DotMatchesEverythingOption).match(xml);
        QVERIFY2(method.hasMatch(), qPrintable(xml));
        const QString arguments = method.captured(1);
        QCOMPARE(arguments.count("<arg "), 1);
        QVERIFY2(arguments.contains("type=\"as\"") && arguments.contains("direction=\"in\""), qPrintable(arguments));
        QDBusConnection::disconnectFromBus("second instance");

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

        const QList<SourceFile> photo{image("photo.jpeg", "jpeg", {16, 12})};
        const QList<SourceFile> archive{image("archive.tar.gz", "png", {16, 16})};
        const QList<SourceFile> two{image("photo.jpeg", "jpeg", {16, 12}), image("second.png", "png", {8, 8})};
        const QList<SourceFile> note{text("notes.txt")};
        const QList<SourceFile> odd{image("my photo #1.jpeg", "jpeg", {12, 16})};

        for (const QString server : {"instance", "windowless"}) {
            const QByteArray s = server.toLatin1();
            QTest::newRow((s + ": photo").constData()) << server << photo << QStringList{"photo.jpeg"} << "" << "photo - Upscaled.png"
                                         << QSize(64, 48) << false;
            QTest::newRow((s + ": png named like an archive").constData()) << server << archive << QStringList{"archive.tar.gz"} << ""
                                                             << "archive.tar - Upscaled.png" << QSize(64, 64) << false;
            QTest::newRow((s + ": two files").constData()) << server << two << QStringList{"photo.jpeg", "second.png"} << ""
                                             << "photo - Upscaled.png" << QSize(64, 48) << false;
            QTest::newRow((s + ": text file").constData()) << server << note << QStringList{"notes.txt"} << "" << "" << QSize() << false;
            QTest::newRow((s + ": file URL with space and hash").constData()) << server << odd << QStringList{"{url:my photo #1.jpeg}"} << ""
                                                                << "my photo #1 - Upscaled.png" << QSize(48, 64) << false;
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
    }
    void upscaleCommand()
    {
        QFETCH(QString, server);
        QFETCH(QList<SourceFile>, files);
        QFETCH(QStringList, arguments);
        QFETCH(QString, obstacle);
        QFETCH(QString, written);
        QFETCH(QSize, writtenSize);
        QFETCH(bool, caught);

        const auto resources = fixtureResources();
        QTemporaryDir folder;
        QTemporaryDir scratch;
        const QDir dir(folder.path());
        for (const SourceFile &file : files)
            QVERIFY(write(dir, file));
        const QString destination = dir.filePath(written.isEmpty() ? "photo - Upscaled.png" : written);
        if (obstacle == "folder")
            QVERIFY(dir.mkdir(QFileInfo(destination).fileName()));
        if (obstacle == "stale file") {
            QFile stale(destination);
            QVERIFY(stale.open(QIODevice::WriteOnly) && stale.write("stale") == 5);
        }
        for (QString &argument : arguments) {
            if (argument.startsWith("{url:"))
                argument = QUrl::fromLocalFile(dir.filePath(argument.mid(5).chopped(1))).toString(QUrl::FullyEncoded);
        }
        QStringList expectedListing = listing(dir);
        if (!written.isEmpty() && !expectedListing.contains(written))
            expectedListing << written;
        expectedListing.sort();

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
        std::unique_ptr<QSignalSpy> finished;
        if (server == "instance")
            finished = std::make_unique<QSignalSpy>(instance->provider.get(), &ServiceProvider::allTasksFinished);

        QProcess client;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString eventLog = QDir(scratch.path()).filePath("events.jsonl");
        environment.insert("TOLVERA_TEST_EVENT_LOG", eventLog);
        if (server == "no bus")
            environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QDir(scratch.path()).filePath("no-bus-here"));
        client.setProcessEnvironment(environment);
        client.setWorkingDirectory(dir.path());
        client.start(TOLVERA_SERVICE_HOST, arguments);
        QVERIFY(client.waitForStarted(timeoutMs));
        // The instance answers on this thread's event loop, so wait while spinning it.
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QProcess::NotRunning, timeoutMs);
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
        const QString clientOutput = QString::fromUtf8(client.readAllStandardOutput());
        const QStringList clientLines = clientOutput.split('\n', Qt::SkipEmptyParts);

        QList<QVariantMap> properties;
        QStringList names;
        QStringList serverLines = clientLines;
        if (server == "instance") {
            // The instance started its task before it answered; the client served nothing.
            QVERIFY2(clientOutput.isEmpty(), qPrintable(clientOutput));
            QVERIFY(loggedEvents(eventLog).isEmpty());
            QTRY_COMPARE_WITH_TIMEOUT(instance->provider->activeTaskCount(), 0, timeoutMs);
            // A text file too is taken at once and looked at only in the queue.
            QTRY_COMPARE_WITH_TIMEOUT(finished->count(), 1, timeoutMs);
            serverLines = capture.lines();
            for (const auto &event : events.events()) {
                names << event.first;
                properties << event.second;
            }
        } else {
            QVERIFY(events.names().isEmpty());
            names = loggedEvents(eventLog, &properties);
        }

        QCOMPARE(listing(dir), expectedListing);
        const bool imageFirst = !files.first().format.isEmpty();
        if (!imageFirst) {
            // Nothing to do: no event, no model loaded, no line printed.
            QVERIFY(names.isEmpty());
            QVERIFY2(clientOutput.isEmpty(), qPrintable(clientOutput));
            return;
        }
        QCOMPARE(names.value(0), QString("import"));
        QCOMPARE(properties.value(0).value("location").toString(), QString("macos service provider"));
        QCOMPARE(properties.value(0).value("file extension").toString(), QFileInfo(files.first().name).suffix());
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
        const QString mismatch = nearestMismatch(output, decoded(dir.filePath(files.first().name)), 2);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    // Whatever another process on the bus sends, only local file URLs reach the provider.
    void onlyLocalFileUrlsAreTaken_data()
    {
        QTest::addColumn<QStringList>("fileUrls"); // {url} and {path} stand for photo.jpeg's
        QTest::addColumn<bool>("enlarged");
        QTest::newRow("file URL") << QStringList{"{url}"} << true;
        QTest::newRow("localhost") << QStringList{"file://localhost{path}"} << true;
        QTest::newRow("dropped ones do not count as first") << QStringList{"https://example.com/photo.jpeg", "", "{url}"} << true;
        QTest::newRow("nothing") << QStringList{} << false;
        QTest::newRow("remote URL") << QStringList{"https://example.com/photo.jpeg"} << false;
        QTest::newRow("another host") << QStringList{"file://elsewhere{path}"} << false;
        QTest::newRow("bare path") << QStringList{"{path}"} << false;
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

        QDBusConnection client = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "other client");
        QDBusPendingCall reply = client.asyncCall(upscaleCall(fileUrls), timeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(reply.isFinished(), timeoutMs);
        QDBusConnection::disconnectFromBus("other client");
        // The caller is never told of anything, whatever it sent.
        QVERIFY2(!reply.isError(), qPrintable(reply.error().message()));

        if (enlarged) {
            QVERIFY(finished.count() == 1 || finished.wait(timeoutMs));
            QCOMPARE(events.names(), (QStringList{"import", "export"}));
            QCOMPARE(QImage(dir.filePath("photo - Upscaled.png")).size(), QSize(64, 48));
        } else {
            QCOMPARE(instance.provider->activeTaskCount(), 0);
            QVERIFY(events.names().isEmpty());
            QCOMPARE(listing(dir), QStringList{"photo.jpeg"});
        }
    }
};

QTEST_GUILESS_MAIN(TestServiceBus)
#include "tst_servicebus.moc"
