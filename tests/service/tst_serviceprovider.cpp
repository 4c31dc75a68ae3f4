/*
 * Sends upscale requests over files in temporary folders and checks what is left behind: the
 * folder listing, the logged events, the printed lines and the export count. A request is counted
 * as soon as upscaleImage returns, the work runs in the static requestQueue, and allTasksFinished
 * arrives through the event loop once the count is back at zero. Recorder, print capture and
 * signal spy are therefore set up before the request, and the wait comes after it. A shutdown
 * holds for the whole process, so the slot that tests it has to stay last.
 */
#include "shell/ServiceProvider.h"

#include "ServiceFixtures.h"

#include "PrintCapture.h"
#include "RecordingLogger.h"
#include "TestPaths.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QThreadPool>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>

using namespace tolvera;
using namespace servicefixtures;

namespace {
// An upper bound for one wait, in milliseconds. The waits end as soon as their condition holds, so
// a passing run does not spend it.
constexpr int taskTimeoutMs = 10000;

// The folder can still be written when the tests run as root, where permissions stop
// nobody; the caller then skips.
bool makeReadOnly(const QDir &dir)
{
    // The owner loses the write bit too, since the test process owns the folder. The execute bits
    // stay, because without them the source inside could not be opened by its path.
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                          QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
    // The mode bits do not tell whether they bind this user, so creating a file decides. A probe
    // that succeeds is removed again before the answer is given.
    QFile probe(dir.filePath(".probe"));
    if (probe.open(QIODevice::WriteOnly)) {
        probe.close();
        probe.remove();
        return false;
    }
    return true;
}

// A file size limit for this process while it lives: a write past it fails with EFBIG, as
// one on a full disk fails with ENOSPC, instead of raising the signal that would end the test.
class FileSizeLimit
{
public:
    // The signal is ignored before the limit is set: the default action of SIGXFSZ ends the
    // process, and another thread could write in between. The limit counts for all threads, so it
    // also reaches the queue's workers.
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_previous);
        // Starting from the current values keeps the hard limit. Only the soft one is lowered,
        // which an unprivileged process may raise again, so the destructor can restore it.
        rlimit limit = m_previous;
        limit.rlim_cur = bytes;
        m_active = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        // Undone in reverse: the limit goes first, so that no write can meet it with the old
        // signal handler back in place.
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_signal);
    }
    // False when setrlimit refused, for instance because the wanted size lies above the hard
    // limit. A test must check this, or it would run without any limit.
    bool isActive() const { return m_active; }

private:
    rlimit m_previous{};
    void (*m_signal)(int) = nullptr;
    bool m_active = false;
};
} // namespace

// A slot ending in _data supplies the rows for the slot named before that suffix, which then runs
// once per row. Qt Test calls the slots in the order they are declared, so a new test that writes
// results belongs above shutdownDropsQueuedRequests.
class TestServiceProvider : public QObject
{
    Q_OBJECT

private slots:
    // The rule behind the rows: the name is cut at its last dot, unless that dot is the first or
    // the last character, and the suffix and .png are added. So "archive.tar.gz" loses ".gz" but
    // keeps ".tar".
    void upscaledNames_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("written");
        QTest::newRow("one extension") << "photo.jpeg" << "photo - Upscaled.png";
        QTest::newRow("only the last extension goes") << "archive.tar.gz" << "archive.tar - Upscaled.png";
        QTest::newRow("no extension") << "scan" << "scan - Upscaled.png";
        // An existing suffix gets no special treatment. Upscaling a result again gives a second
        // file and does not overwrite its own input.
        QTest::newRow("already upscaled") << "x - Upscaled.png" << "x - Upscaled - Upscaled.png";
        // A dot at the start belongs to the name. ".cover" has no other dot and stays whole, while
        // ".cover.png" in the next row has a second one and is cut there.
        QTest::newRow("hidden file") << ".cover" << ".cover - Upscaled.png";
        QTest::newRow("hidden file with extension") << ".cover.png" << ".cover - Upscaled.png";
        QTest::newRow("trailing dot") << "photo." << "photo. - Upscaled.png";
    }
    void upscaledNames()
    {
        QFETCH(QString, source);
        QFETCH(QString, written);
        QCOMPARE(upscaledFileName(source), written);
    }

    void writesTheEnlargementBesideTheSource_data()
    {
        QTest::addColumn<QList<SourceFile>>("files");
        QTest::addColumn<QStringList>("request");
        QTest::addColumn<QByteArray>("earlierResult"); // already at the destination, when not empty
        QTest::addColumn<QString>("written");
        // Four times the upright source in both directions: 16 by 12 gives 64 by 48.
        QTest::addColumn<QSize>("writtenSize");
        // What the import event has to report. It follows the name and not the content: the PNG
        // called "archive.tar.gz" is reported as "gz".
        QTest::addColumn<QString>("extension");

        const QList<SourceFile> photo{image("photo.jpeg", "jpeg", {16, 12})};
        QTest::newRow("jpeg") << photo << QStringList{"photo.jpeg"} << QByteArray() << "photo - Upscaled.png" << QSize(64, 48)
                              << "jpeg";
        QTest::newRow("png named like an archive")
            << QList<SourceFile>{image("archive.tar.gz", "png", {12, 16})} << QStringList{"archive.tar.gz"} << QByteArray()
            << "archive.tar - Upscaled.png" << QSize(48, 64) << "gz";
        QTest::newRow("no extension") << QList<SourceFile>{image("scan", "png", {16, 16})} << QStringList{"scan"} << QByteArray()
                                      << "scan - Upscaled.png" << QSize(64, 64) << "";
        QTest::newRow("already upscaled") << QList<SourceFile>{image("x - Upscaled.png", "png", {16, 8})}
                                          << QStringList{"x - Upscaled.png"} << QByteArray() << "x - Upscaled - Upscaled.png"
                                          << QSize(64, 32) << "png";
        QTest::newRow("space and hash in the name")
            << QList<SourceFile>{image("my photo #1.jpeg", "jpeg", {16, 12})} << QStringList{"my photo #1.jpeg"} << QByteArray()
            << "my photo #1 - Upscaled.png" << QSize(64, 48) << "jpeg";
        // Stored 16 by 8, tagged "turn a quarter clockwise": the model sees it upright, 8 by 16.
        QTest::newRow("orientation tag") << QList<SourceFile>{image("turned.jpeg", "jpeg", {16, 8}, 6)}
                                         << QStringList{"turned.jpeg"} << QByteArray() << "turned - Upscaled.png" << QSize(32, 64)
                                         << "jpeg";
        QTest::newRow("two files, the first counts")
            << QList<SourceFile>{image("photo.jpeg", "jpeg", {16, 12}), image("second.png", "png", {8, 8})}
            << QStringList{"photo.jpeg", "second.png"} << QByteArray() << "photo - Upscaled.png" << QSize(64, 48) << "jpeg";
        QTest::newRow("a remote URL before the file")
            << photo << QStringList{"https://example.com/remote.png", "photo.jpeg"} << QByteArray() << "photo - Upscaled.png"
            << QSize(64, 48) << "jpeg";
        // The name is already taken here, so the folder listing must stay the same while the
        // content changes to a real PNG.
        QTest::newRow("replaces an earlier result") << photo << QStringList{"photo.jpeg"} << QByteArray("stale bytes, not a PNG")
                                                    << "photo - Upscaled.png" << QSize(64, 48) << "jpeg";
    }
    // Runs one request to its end, then checks the folder, the pixels, the two events and the
    // export count against values taken before the request.
    void writesTheEnlargementBesideTheSource()
    {
        QFETCH(QList<SourceFile>, files);
        QFETCH(QStringList, request);
        QFETCH(QByteArray, earlierResult);
        QFETCH(QString, written);
        QFETCH(QSize, writtenSize);
        QFETCH(QString, extension);

        const auto resources = fixtureResources();
        QTemporaryDir folder;
        const QDir dir(folder.path());
        for (const SourceFile &file : files)
            QVERIFY(write(dir, file));
        if (!earlierResult.isEmpty()) {
            QFile earlier(dir.filePath(written));
            QVERIFY(earlier.open(QIODevice::WriteOnly) && earlier.write(earlierResult) == earlierResult.size());
        }
        // Taken after the sources and any earlier result are in place, so that whatever differs
        // later comes from the request.
        const QStringList before = listing(dir);
        const QImage source = decoded(dir.filePath(files.first().name));
        // The count is compared as a difference, so the test does not depend on where it stands at
        // the start.
        const int64_t exportsBefore = exportCount().value();

        RecordingLogger events;
        PrintCapture capture;
        ServiceProvider provider;
        QSignalSpy finished(&provider, &ServiceProvider::allTasksFinished);
        provider.upscaleImage(pasteboard(dir, request));
        // Checked before the event loop has run: the request must be counted by upscaleImage
        // itself, not later by the task.
        QCOMPARE(provider.activeTaskCount(), 1);
        QVERIFY(finished.wait(taskTimeoutMs));
        QCOMPARE(provider.activeTaskCount(), 0);
        QCOMPARE(finished.count(), 1);

        QStringList expectedListing = before;
        // An earlier result is already in the listing and must not be expected twice.
        if (!expectedListing.contains(written))
            expectedListing << written;
        expectedListing.sort();
        QCOMPARE(listing(dir), expectedListing); // nothing else written, no temporary left
        QImageReader reader(dir.filePath(written));
        // Asked before read(), because a reader that has consumed its image may no longer have a
        // format to report.
        QCOMPARE(reader.format(), QByteArray("png"));
        const QImage output = reader.read();
        QCOMPARE(output.size(), writtenSize);
        // An empty string means that the output agrees with the source; otherwise the text becomes
        // the failure message.
        const QString mismatch = nearestMismatch(output, source, 2);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        QVERIFY2(capture.linesStartingWith("Caught").isEmpty(), qPrintable(capture.lines().join('\n')));

        // This also guards the at(0) and at(1) below: on a mismatch QCOMPARE leaves the test
        // before they could run out of range.
        QCOMPARE(events.names(), (QStringList{"import", "export"}));
        const QVariantMap imported = events.events().at(0).second;
        QCOMPARE(imported.value("location").toString(), QString("macos service provider"));
        QCOMPARE(imported.value("width").toLongLong(), qlonglong(source.width()));
        QCOMPARE(imported.value("height").toLongLong(), qlonglong(source.height()));
        QCOMPARE(imported.value("pixels").toLongLong(), qlonglong(source.width()) * source.height());
        QCOMPARE(imported.value("is square").toBool(), source.width() == source.height());
        // Presence is checked on its own, because value() for a missing key turns into an empty
        // string and would look like a name without extension.
        QVERIFY(imported.contains("file extension"));
        QCOMPARE(imported.value("file extension").toString(), extension);

        const QVariantMap exported = events.events().at(1).second;
        QCOMPARE(exported.value("model name").toString(), QString("Photo"));
        // Compared as a QVariant: a missing key gives an invalid one and fails here, while
        // toBool() would turn it into false and pass.
        QCOMPARE(exported.value("remove background"), QVariant(false));
        QCOMPARE(exported.value("input width").toLongLong(), qlonglong(source.width()));
        QCOMPARE(exported.value("input height").toLongLong(), qlonglong(source.height()));
        QCOMPARE(exported.value("output width").toLongLong(), qlonglong(writtenSize.width()));
        QCOMPARE(exported.value("output height").toLongLong(), qlonglong(writtenSize.height()));
        // The type comes first, since a missing key would read as 0 and pass the next check. Zero
        // itself is allowed, for a run shorter than a millisecond.
        QCOMPARE(exported.value("upscale ms").typeId(), QMetaType::LongLong);
        QVERIFY(exported.value("upscale ms").toLongLong() >= 0);
        // Seven keys are checked by name above. The total makes the test fail when any key is
        // added to or dropped from the event.
        QCOMPARE(exported.size(), 12);
        QCOMPARE(exportCount().value(), exportsBefore + 1);
    }

    // The first two rows hold no local file and are turned away at once. The others are taken into
    // the queue and end there without event, message or output.
    void nothingToDo_data()
    {
        QTest::addColumn<QList<SourceFile>>("files");
        QTest::addColumn<QStringList>("request");
        QTest::newRow("empty pasteboard") << QList<SourceFile>{} << QStringList{};
        QTest::newRow("remote URL only") << QList<SourceFile>{} << QStringList{"https://example.com/photo.png"};
        QTest::newRow("text file") << QList<SourceFile>{text("notes.txt")} << QStringList{"notes.txt"};
        QTest::newRow("text file named like an image") << QList<SourceFile>{text("notes.png")} << QStringList{"notes.png"};
        // The first file decides. The image behind the text file could be upscaled, but must not
        // be tried in its place.
        QTest::newRow("text file before an image") << QList<SourceFile>{text("notes.txt"), image("photo.jpeg", "jpeg", {16, 12})}
                                                   << QStringList{"notes.txt", "photo.jpeg"};
        QTest::newRow("missing file") << QList<SourceFile>{} << QStringList{"gone.png"};
        QTest::newRow("folder") << QList<SourceFile>{folder("album.png")} << QStringList{"album.png"};
        QTest::newRow("jpeg cut in half") << QList<SourceFile>{truncated("half.jpeg", "jpeg", {128, 96})}
                                          << QStringList{"half.jpeg"};
        QTest::newRow("png cut in half") << QList<SourceFile>{truncated("half.png", "png", {128, 96})}
                                         << QStringList{"half.png"};
        // Opening a pipe for reading normally blocks until somebody writes to it. A task that
        // tried would hold up the queue, and the wait below would time out.
        QTest::newRow("named pipe") << QList<SourceFile>{fifo("stream.png")} << QStringList{"stream.png"};
    }
    void nothingToDo()
    {
        QFETCH(QList<SourceFile>, files);
        QFETCH(QStringList, request);

        const auto resources = fixtureResources();
        QTemporaryDir folder;
        const QDir dir(folder.path());
        for (const SourceFile &file : files)
            QVERIFY(write(dir, file));
        const QStringList before = listing(dir);
        const int64_t exportsBefore = exportCount().value();

        RecordingLogger events;
        PrintCapture capture;
        ServiceProvider provider;
        QSignalSpy finished(&provider, &ServiceProvider::allTasksFinished);
        QElapsedTimer answered;
        answered.start();
        provider.upscaleImage(pasteboard(dir, request));
        // The caller must get its answer without waiting for the file to be read, even when that
        // file is a pipe or cut short.
        QVERIFY(answered.elapsed() < 100);

        // Without a file URL nothing is taken; a file URL is looked at in the queue, which
        // then stops without a word.
        const bool taken = std::any_of(request.cbegin(), request.cend(), [](const QString &r) { return !r.contains("://"); });
        // "gone.png" counts as taken although it does not exist, since the file is looked at only
        // in the queue. A lone remote URL leaves the count at 0.
        QCOMPARE(provider.activeTaskCount(), taken ? 1 : 0);
        if (taken)
            QVERIFY(finished.wait(taskTimeoutMs));
        QCOMPARE(provider.activeTaskCount(), 0);
        QVERIFY(events.names().isEmpty());
        // Stricter than in the successful runs, where only lines starting with "Caught" are
        // refused: here nothing at all may be printed.
        QVERIFY2(capture.lines().isEmpty(), qPrintable(capture.lines().join('\n')));
        QCOMPARE(listing(dir), before);
        QCOMPARE(finished.count(), taken ? 1 : 0);
        QCOMPARE(exportCount().value(), exportsBefore);
    }

    // The first three rows fail at the model, the last three at the write. All of them use a good
    // source, so the import event is still logged.
    void failureIsCaught_data()
    {
        QTest::addColumn<QString>("model");   // fixture behind the photographic model; empty: none
        QTest::addColumn<QString>("blocker"); // what stands in the way of the write
        QTest::addColumn<QString>("description");

        QTest::newRow("no model") << "" << "" << "The model resource \"realesrgan512.onnx\" is not in";
        QTest::newRow("corrupt model") << "corrupt" << "" << "is not a valid ONNX model";
        QTest::newRow("model gives no image") << "classifier" << "" << "is not a 4x upscaler";
        QTest::newRow("a folder holds the name") << "upscaler16x4" << "folder" << "directory";
        QTest::newRow("read-only folder") << "upscaler16x4" << "read-only" << "";
        // The earlier result must survive a write that fails half-way.
        QTest::newRow("file size limit reached") << "upscaler16x4" << "size limit" << "Caught File too large";
    }
    // Sets up one obstacle, sends a request and expects exactly one "Caught" line, no export
    // event, an unchanged count and the folder as it was.
    void failureIsCaught()
    {
        QFETCH(QString, model);
        QFETCH(QString, blocker);
        QFETCH(QString, description);

        const auto resources = fixtureResources(model);
        QTemporaryDir folder;
        const QDir dir(folder.path());
        QVERIFY(write(dir, image("photo.jpeg", "jpeg", {16, 12})));
        if (blocker == "folder")
            QVERIFY(dir.mkdir("photo - Upscaled.png"));
        // The source has to be written before this, as the folder takes no new files afterwards.
        if (blocker == "read-only" && !makeReadOnly(dir))
            QSKIP("permissions do not stop this user from writing");
        const QByteArray earlier("an earlier result");
        if (blocker == "size limit") {
            QFile file(dir.filePath("photo - Upscaled.png"));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(earlier) == earlier.size());
        }
        // Includes the blocking folder or the earlier result, so the comparison at the end also
        // shows that neither has gone.
        const QStringList before = listing(dir);
        const int64_t exportsBefore = exportCount().value();

        RecordingLogger events;
        PrintCapture capture;
        ServiceProvider provider;
        QSignalSpy finished(&provider, &ServiceProvider::allTasksFinished);
        {
            // Far smaller than the PNG, which is written only once the model has run.
            std::optional<FileSizeLimit> limit;
            if (blocker == "size limit") {
                // Set only after the source and the earlier result are written. It covers every
                // file this process writes, a redirected test log included, so it ends with the
                // block, also when a check inside fails and returns early.
                limit.emplace(256);
                QVERIFY(limit->isActive());
            }
            provider.upscaleImage({QUrl::fromLocalFile(dir.filePath("photo.jpeg"))});
            QVERIFY(finished.wait(taskTimeoutMs));
        }
        // Gives the write bit back so that QTemporaryDir can delete the folder's contents.
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        const QStringList caught = capture.linesStartingWith("Caught");
        QVERIFY2(caught.size() == 1, qPrintable(capture.lines().join('\n')));
        // "Caught " is 7 characters long, so a longer line has some message after it.
        QVERIFY2(caught.first().startsWith("Caught ") && caught.first().size() > 7, qPrintable(caught.first()));
        QVERIFY2(caught.first().contains(description), qPrintable(caught.first()));
        QCOMPARE(events.names(), QStringList{"import"});
        QCOMPARE(exportCount().value(), exportsBefore);
        QCOMPARE(listing(dir), before);
        // The name must still belong to the folder, not to a file put in its place.
        if (blocker == "folder")
            QVERIFY(QFileInfo(dir.filePath("photo - Upscaled.png")).isDir());
        if (blocker == "size limit") {
            QFile file(dir.filePath("photo - Upscaled.png"));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), earlier);
        }
    }

    // One request at a time: the second file is not even read before the first is written.
    void requestsTakeTurns()
    {
        const auto resources = fixtureResources();
        QTemporaryDir folder;
        const QDir dir(folder.path());
        QVERIFY(write(dir, image("first.png", "png", {16, 16})));
        QVERIFY(write(dir, image("second.jpeg", "jpeg", {8, 16})));

        RecordingLogger events;
        ServiceProvider provider;
        QSignalSpy finished(&provider, &ServiceProvider::allTasksFinished);
        provider.upscaleImage({QUrl::fromLocalFile(dir.filePath("first.png"))});
        provider.upscaleImage({QUrl::fromLocalFile(dir.filePath("second.jpeg"))});
        // Both requests count from the start, although the second one is still waiting for its
        // turn.
        QCOMPARE(provider.activeTaskCount(), 2);
        QVERIFY(finished.wait(taskTimeoutMs));
        // One signal for both: it comes when the count falls to zero, not after each task.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(provider.activeTaskCount(), 0);

        QCOMPARE(QImage(dir.filePath("first - Upscaled.png")).size(), QSize(64, 64));
        QCOMPARE(QImage(dir.filePath("second - Upscaled.png")).size(), QSize(32, 64));
        // Overlapping tasks could log two imports in a row. The strict pairs show that the second
        // source was taken up after the first export.
        QCOMPARE(events.names(), (QStringList{"import", "export", "import", "export"}));
        QCOMPARE(events.events().at(0).second.value("file extension").toString(), QString("png"));
    }

    // The task owns all it needs: a provider that goes away does not stop it.
    void taskOutlivesItsProvider()
    {
        const auto resources = fixtureResources();
        QTemporaryDir folder;
        const QDir dir(folder.path());
        QVERIFY(write(dir, image("photo.jpeg", "jpeg", {16, 12})));

        RecordingLogger events;
        auto provider = std::make_unique<ServiceProvider>();
        provider->upscaleImage({QUrl::fromLocalFile(dir.filePath("photo.jpeg"))});
        // Destroyed right after the request, before the event loop had a chance to deliver
        // anything to it.
        provider.reset();
        // The sender of allTasksFinished is gone, so the recorded events are polled instead. The
        // result is read right afterwards, which relies on the file being in place before the
        // export event is logged.
        QTRY_COMPARE_WITH_TIMEOUT(events.names(), (QStringList{"import", "export"}), taskTimeoutMs);
        QCOMPARE(QImage(dir.filePath("photo - Upscaled.png")).size(), QSize(64, 48));
        // Its hand-back to the GUI thread then finds no provider and does nothing.
        QVERIFY(ServiceProvider::requestQueue().waitForDone(taskTimeoutMs));
        // The wait above makes sure that the task has ended. Delivering what it posted here keeps
        // a crash in the hand-back inside this test.
        QCoreApplication::sendPostedEvents();
    }

    // Quitting drops what is queued without touching it and writes nothing more. Last of
    // all: no result is written in this process afterwards.
    void shutdownDropsQueuedRequests()
    {
        const auto resources = fixtureResources();
        QTemporaryDir folder;
        const QDir dir(folder.path());
        QVERIFY(write(dir, image("first.png", "png", {16, 16})));
        QVERIFY(write(dir, image("second.png", "png", {16, 16})));
        const QStringList before = listing(dir);

        // Holds the queue, as a long request would, until the provider has been shut down.
        QSemaphore hold;
        // The lambda refers to the local semaphore, so the queue must be drained before this
        // function ends; the waitForDone after the release sees to that.
        ServiceProvider::requestQueue().start([&hold] { hold.acquire(); });
        RecordingLogger events;
        PrintCapture capture;
        ServiceProvider provider;
        provider.upscaleImage({QUrl::fromLocalFile(dir.filePath("first.png"))});
        provider.upscaleImage({QUrl::fromLocalFile(dir.filePath("second.png"))});
        QElapsedTimer shutdown;
        shutdown.start();
        // The queue is still held here and is released only afterwards, so a shutdown that waited
        // for running tasks would hang instead of returning.
        provider.shutdown();
        QVERIFY(shutdown.elapsed() < 100);
        hold.release();
        // With the hold gone, the queue runs through both dropped requests. Only then do the
        // unchanged folder and the missing events prove anything.
        QVERIFY(ServiceProvider::requestQueue().waitForDone(taskTimeoutMs));
        QCoreApplication::sendPostedEvents();

        QCOMPARE(listing(dir), before);
        QVERIFY(events.names().isEmpty());
        QVERIFY2(capture.lines().isEmpty(), qPrintable(capture.lines().join('\n')));

        // Not even a later request, which a quitting process could not finish.
        ServiceProvider other;
        // A provider that was never shut down itself is refused as well, which shows that the
        // state belongs to the process and not to the object.
        other.upscaleImage({QUrl::fromLocalFile(dir.filePath("first.png"))});
        QVERIFY(ServiceProvider::requestQueue().waitForDone(taskTimeoutMs));
        QCOMPARE(listing(dir), before);
    }
};

// Creates a QCoreApplication, which gives the waits their event loop without needing a display.
// The moc include after it is required because a class with Q_OBJECT is defined in this source
// file.
QTEST_GUILESS_MAIN(TestServiceProvider)
#include "tst_serviceprovider.moc"
