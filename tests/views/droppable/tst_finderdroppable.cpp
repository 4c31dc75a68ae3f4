/*
 * Drives FinderDroppable, which hands a dropped URL to its callback, and FinderImageDroppable,
 * which hands over the decoded image and also writes droppedUrl, through made-up drags on a plain
 * QWidget. makeMimeData turns a table row into a drag; the drop starts a load on the thread pool,
 * and the callback runs there, so a Recorder guards its calls with a mutex. waitForLoads() ends
 * the loads but runs no GUI events, so droppedUrl, written on the GUI thread, needs
 * processEvents() after it. The captured lines tell whether a drop was read as an image or as a
 * URL.
 */
#include "views/droppable/FinderDroppable.h"

#include "concurrency/TaskPools.h"

#include "DropEvents.h"
#include "PrintCapture.h"
#include "TestPaths.h"

#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QMutex>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QWidget>

#include <memory>

using namespace tolvera;
using namespace dropevents;

namespace {

const QString imageReading = QStringLiteral("returning the public.image reading");
const QString urlReading = QStringLiteral("returning the URL reading");
const QUrl webUrl(QStringLiteral("https://example.org/gallery/photo.png"));

bool onGuiThread()
{
    // Compares with the thread of qApp, so the application object has to exist by then; QTEST_MAIN
    // creates it first.
    return QThread::currentThread() == qApp->thread();
}

// What a callback received, from whichever thread called it.
template <typename T> struct Recorder {
    struct Call {
        T value;
        bool onGuiThread;
        bool fileExisted; // for a URL: whether it named an existing file at the time
    };
    // Mutable so that the const all() can lock it while a pool thread may be recording.
    mutable QMutex mutex;
    QList<Call> calls;

    // The caller works out fileExisted inside its callback, since a temporary file is gone soon
    // after the callback returns. The thread is noted here, so record() has to be called directly
    // from the callback.
    void record(const T &value, bool fileExisted = false)
    {
        QMutexLocker lock(&mutex);
        calls.append({value, onGuiThread(), fileExisted});
    }
    QList<Call> all() const
    {
        QMutexLocker lock(&mutex);
        return calls;
    }
};

// What the drag carries besides its URL list.
enum class Extra { none, pngData, imageObject, plainText };

struct DragContent {
    QList<QUrl> urls;
    Extra extra = Extra::none;
    QByteArray uriList; // a raw URL list, in place of urls
};

std::unique_ptr<QMimeData> makeMimeData(const DragContent &content)
{
    auto mime = std::make_unique<QMimeData>();
    // With both lists empty no text/uri-list format is set, which differs from a drag with an
    // empty list. The raw form can carry text that does not parse as a URL.
    if (!content.uriList.isEmpty())
        mime->setData("text/uri-list", content.uriList);
    else if (!content.urls.isEmpty())
        mime->setUrls(content.urls);
    switch (content.extra) {
    case Extra::none:
        break;
    case Extra::pngData:
        addPngData(*mime);
        break;
    case Extra::imageObject:
        addImageObject(*mime);
        break;
    case Extra::plainText:
        // Reads like a URL but is offered as text alone, so its refusal shows that the format
        // decides, not the wording.
        mime->setText(QStringLiteral("https://example.org/only-text"));
        break;
    }
    return mime;
}

// A whole drag over the target: enter, a move, and the drop. Returns whether the drop was taken.
bool dragAndDrop(QWidget *target, const QMimeData *mime)
{
    // A refused enter skips the move but not the drop, so the result also tells whether a drop
    // after a refused enter is turned down.
    if (sendEnter(target, mime)) {
        // QVERIFY cannot stand in a function that returns a value, so an unexpected answer is
        // reported as a warning.
        const auto [accepted, action] = sendMove(target, mime);
        if (!accepted || action != Qt::CopyAction)
            qWarning("an accepted drag's move was answered %d with %d", accepted, int(action));
    }
    return sendDrop(target, mime);
}

bool waitForLoads()
{
    // False after 10 seconds. What the loads queued for the GUI thread is still pending on return,
    // which lets a test look at the state before and after processEvents().
    return userInitiatedPool().waitForDone(10000);
}

bool isTemporaryDropFile(const QUrl &url)
{
    // Looks at the path alone, so it also works once the file is gone. The file has to lie
    // directly in the temporary directory: with /tmp, /tmp/tolvera-drop-1.png passes and
    // /tmp/sub/tolvera-drop-1.png does not.
    return url.isLocalFile() && QFileInfo(url.toLocalFile()).path() == QDir::tempPath() &&
           QFileInfo(url.toLocalFile()).fileName().startsWith("tolvera-drop-");
}

// For a URL column: the item's own URL, or the temporary file an image data item is written to.
const QUrl temporaryFile(QStringLiteral("tmp:drop"));

} // namespace

// Needed for addColumn and QFETCH, and placed at global scope because the macros specialise a Qt
// template.
Q_DECLARE_METATYPE(Extra)
Q_DECLARE_METATYPE(std::optional<FinderDroppable::ContentType>)

class FinderDroppableTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void urlDrop_data();
    void urlDrop();
    void imageDrop_data();
    void imageDrop();
    void targeting_data();
    void targeting();
    void droppedUrlIsWrittenOnTheGuiThread();
    void imageDroppableGoneBeforeUrlIsWritten();

private:
    QTemporaryDir m_dir;
    QUrl m_coffee;
    QUrl m_astronaut;
    QUrl m_textFile;
    QUrl m_brokenImage;
    QUrl m_missingImage;
};

void FinderDroppableTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_coffee = QUrl::fromLocalFile(testpaths::sampleImage("coffee.png"));
    m_astronaut = QUrl::fromLocalFile(testpaths::sampleImage("astronaut.png"));
    QVERIFY(QFile::exists(m_coffee.toLocalFile()));
    QVERIFY(QFile::exists(m_astronaut.toLocalFile()));
    m_textFile = writeTextFile(m_dir);
    QVERIFY(!m_textFile.isEmpty());
    m_brokenImage = writeBrokenImage(m_dir);
    QVERIFY(!m_brokenImage.isEmpty());
    // Named like an image but never created.
    m_missingImage = QUrl::fromLocalFile(m_dir.filePath("gone.png"));
}

void FinderDroppableTest::urlDrop_data()
{
    using Type = FinderDroppable::ContentType;
    QTest::addColumn<QList<QUrl>>("urls");
    QTest::addColumn<Extra>("extra");
    QTest::addColumn<QByteArray>("uriList");
    QTest::addColumn<std::optional<Type>>("type"); // the first content type the drag carries
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QUrl>("delivered"); // handed to onDrop; empty: nothing
    QTest::addColumn<QStringList>("lines");

    const QList<QUrl> none;
    const QByteArray noList;
    const QStringList image{imageReading};
    const QStringList url{urlReading};

    QTest::newRow("image file and web URL: the file") << QList<QUrl>{m_coffee, webUrl} << Extra::none << noList
                                                      << std::optional(Type::fileUrl) << true << m_coffee << image;
    // An image file wins over a web URL whatever their order; among image files the first in the
    // list wins.
    QTest::newRow("web URL, then image file: still the file")
        << QList<QUrl>{webUrl, m_coffee} << Extra::none << noList << std::optional(Type::fileUrl) << true << m_coffee
        << image;
    QTest::newRow("web URL alone: the URL path")
        << QList<QUrl>{webUrl} << Extra::none << noList << std::optional(Type::url) << true << webUrl << url;
    QTest::newRow("two image files: the first") << QList<QUrl>{m_astronaut, m_coffee} << Extra::none << noList
                                                << std::optional(Type::fileUrl) << true << m_astronaut << image;
    QTest::newRow("text file, then image file: the image file")
        << QList<QUrl>{m_textFile, m_coffee} << Extra::none << noList << std::optional(Type::fileUrl) << true
        << m_coffee << image;
    // Not being an image does not lead to a refusal: text file, folder and missing file are each
    // delivered by URL.
    QTest::newRow("text file alone: the URL path") << QList<QUrl>{m_textFile} << Extra::none << noList
                                                   << std::optional(Type::fileUrl) << true << m_textFile << url;
    QTest::newRow("folder: the URL path")
        << QList<QUrl>{QUrl::fromLocalFile(m_dir.path())} << Extra::none << noList << std::optional(Type::fileUrl)
        << true << QUrl::fromLocalFile(m_dir.path()) << url;
    QTest::newRow("missing image file: the URL path") << QList<QUrl>{m_missingImage} << Extra::none << noList
                                                      << std::optional(Type::fileUrl) << true << m_missingImage << url;
    // The callback gets a URL, so content that does not decode is no obstacle; in imageDrop the
    // same file leads to no callback.
    QTest::newRow("unreadable image file: the image path")
        << QList<QUrl>{m_brokenImage} << Extra::none << noList << std::optional(Type::fileUrl) << true << m_brokenImage
        << image;
    QTest::newRow("image data: a temporary file")
        << none << Extra::pngData << noList << std::optional(Type::image) << true << temporaryFile << image;
    QTest::newRow("image object: a temporary file")
        << none << Extra::imageObject << noList << std::optional(Type::image) << true << temporaryFile << image;
    // firstContentType answers url, yet the image data is what gets delivered: having a type goes
    // with acceptance, but does not tell which item is used.
    QTest::newRow("web URL and image data: the data") << QList<QUrl>{webUrl} << Extra::pngData << noList
                                                      << std::optional(Type::url) << true << temporaryFile << image;
    // The bracket of the IPv6 host is never closed, so no URL comes out. The drop is still taken,
    // as a content type is found; the failure shows up as an error line instead of a callback.
    QTest::newRow("unparsable URL: an error line, nothing delivered")
        << none << Extra::none << QByteArray("http://[::1\r\n") << std::optional(Type::url) << true << QUrl()
        << QStringList{"error"};
    QTest::newRow("plain text: refused") << none << Extra::plainText << noList << std::optional<Type>() << false
                                         << QUrl() << QStringList();
    QTest::newRow("nothing: refused") << none << Extra::none << noList << std::optional<Type>() << false << QUrl()
                                      << QStringList();
}

void FinderDroppableTest::urlDrop()
{
    QFETCH(QList<QUrl>, urls);
    QFETCH(Extra, extra);
    QFETCH(QByteArray, uriList);
    QFETCH(std::optional<FinderDroppable::ContentType>, type);
    QFETCH(bool, taken);
    QFETCH(QUrl, delivered);
    QFETCH(QStringList, lines);

    QWidget target;
    Recorder<QUrl> drops;
    // The target is the parent and deletes the droppable. The callback refers to drops, so the
    // loads have to end before this function returns.
    auto *droppable = new FinderDroppable(&target, [&drops](const QUrl &url) {
        drops.record(url, url.isLocalFile() && QFileInfo::exists(url.toLocalFile()));
    });
    QVERIFY(target.acceptDrops());
    QCOMPARE(droppable->parent(), &target);
    PrintCapture printed;

    const std::unique_ptr<QMimeData> mime = makeMimeData({urls, extra, uriList});
    QCOMPARE(FinderDroppable::firstContentType(mime.get()), type);
    // A drag with some content type is accepted, one without is refused.
    QCOMPARE(sendEnter(&target, mime.get()), type.has_value());
    QCOMPARE(sendDrop(&target, mime.get()), taken);
    // No processEvents() is needed, since the callback runs on the pool thread before the load
    // ends.
    QVERIFY(waitForLoads());

    const QStringList got = printed.lines();
    // The counts are compared first, so that at(i) below stays in range.
    QCOMPARE(got.size(), lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // "error" stands for a line whose text after the prefix is not fixed: "error " has 6
        // characters, so a size above 6 means some message follows.
        if (lines.at(i) == "error")
            QVERIFY2(got.at(i).startsWith("error ") && got.at(i).size() > 6, qPrintable(got.at(i)));
        else
            QCOMPARE(got.at(i), lines.at(i));
    }

    const auto calls = drops.all();
    QCOMPARE(calls.size(), delivered.isEmpty() ? 0 : 1);
    if (calls.isEmpty())
        return;
    QVERIFY(!calls.first().onGuiThread);
    if (delivered == temporaryFile) {
        // It exists while onDrop runs and is gone afterwards.
        QVERIFY2(isTemporaryDropFile(calls.first().value), qPrintable(calls.first().value.toString()));
        QVERIFY(calls.first().fileExisted);
        QVERIFY(!QFile::exists(calls.first().value.toLocalFile()));
    } else {
        QCOMPARE(calls.first().value, delivered);
    }
}

void FinderDroppableTest::imageDrop_data()
{
    QTest::addColumn<QList<QUrl>>("urls");
    QTest::addColumn<Extra>("extra");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QUrl>("droppedUrl"); // empty: never written
    QTest::addColumn<QSize>("image");     // handed to onDrop; invalid: not called
    QTest::addColumn<QStringList>("lines");

    const QList<QUrl> none;
    QTest::newRow("image file and web URL: the file's image")
        << QList<QUrl>{m_coffee, webUrl} << Extra::none << true << m_coffee << QSize(600, 400)
        << QStringList{imageReading};
    // The two results are independent: droppedUrl is written even where no image is obtained and
    // the callback stays silent.
    QTest::newRow("web URL alone: the URL, no image, nothing fetched")
        << QList<QUrl>{webUrl} << Extra::none << true << webUrl << QSize() << QStringList{urlReading};
    QTest::newRow("unreadable image file: the URL, no image")
        << QList<QUrl>{m_brokenImage} << Extra::none << true << m_brokenImage << QSize() << QStringList{imageReading};
    QTest::newRow("text file: the URL, no image")
        << QList<QUrl>{m_textFile} << Extra::none << true << m_textFile << QSize() << QStringList{urlReading};
    QTest::newRow("image data: the temporary file and its image")
        << none << Extra::pngData << true << temporaryFile << QSize(30, 20) << QStringList{imageReading};
    QTest::newRow("plain text: refused") << none << Extra::plainText << false << QUrl() << QSize() << QStringList();
}

void FinderDroppableTest::imageDrop()
{
    QFETCH(QList<QUrl>, urls);
    QFETCH(Extra, extra);
    QFETCH(bool, taken);
    QFETCH(QUrl, droppedUrl);
    QFETCH(QSize, image);
    QFETCH(QStringList, lines);

    QWidget target;
    Recorder<QImage> drops;
    // Declared after target, so it is destroyed first and leaves its parent before the target
    // deletes its children.
    FinderImageDroppable droppable(&target, QSizeF(64, 48), [&drops](const QImage &image) { drops.record(image); });
    QVERIFY(target.acceptDrops());
    QSignalSpy urlChanges(&droppable, &FinderImageDroppable::droppedUrlChanged);
    PrintCapture printed;

    const std::unique_ptr<QMimeData> mime = makeMimeData({urls, extra, {}});
    QCOMPARE(dragAndDrop(&target, mime.get()), taken);
    QVERIFY(waitForLoads());
    // Runs the write of droppedUrl that the load queued; it has to follow the wait, or the write
    // might not be queued yet.
    QCoreApplication::processEvents();

    QCOMPARE(printed.lines(), lines);
    // The name of a temporary file is not known beforehand, so its place and prefix are checked
    // instead.
    if (droppedUrl == temporaryFile)
        QVERIFY2(isTemporaryDropFile(droppable.droppedUrl()), qPrintable(droppable.droppedUrl().toString()));
    else
        QCOMPARE(droppable.droppedUrl(), droppedUrl);
    QCOMPARE(urlChanges.size(), droppedUrl.isEmpty() ? 0 : 1);

    const auto calls = drops.all();
    QCOMPARE(calls.size(), image.isValid() ? 1 : 0);
    if (calls.isEmpty())
        return;
    QCOMPARE(calls.first().value.size(), image);
    QVERIFY(!calls.first().onGuiThread);
    QCOMPARE(droppable.forceSize(), std::optional(QSizeF(64, 48))); // handed in, left as it was
}

void FinderDroppableTest::targeting_data()
{
    QTest::addColumn<bool>("imageDroppable");
    QTest::addColumn<QList<QUrl>>("urls");
    QTest::addColumn<Extra>("extra");
    QTest::addColumn<bool>("drop"); // ends with a drop, else with a leave
    // The expected isTargeted changes; an empty list also means that the enter is refused.
    QTest::addColumn<QList<bool>>("values");

    const QList<bool> onAndOff{true, false};
    // Runs the four cases against both classes, with the class in the row name to keep the names
    // distinct.
    for (bool image : {false, true}) {
        const QByteArray kind = image ? "image droppable, " : "droppable, ";
        QTest::newRow(kind + "file, left") << image << QList<QUrl>{m_coffee} << Extra::none << false << onAndOff;
        QTest::newRow(kind + "web URL, dropped") << image << QList<QUrl>{webUrl} << Extra::none << true << onAndOff;
        QTest::newRow(kind + "image data, dropped") << image << QList<QUrl>() << Extra::pngData << true << onAndOff;
        QTest::newRow(kind + "plain text, dropped")
            << image << QList<QUrl>() << Extra::plainText << true << QList<bool>();
    }
}

// isTargeted is on from an accepted enter until the leave or the drop.
void FinderDroppableTest::targeting()
{
    QFETCH(bool, imageDroppable);
    QFETCH(QList<QUrl>, urls);
    QFETCH(Extra, extra);
    QFETCH(bool, drop);
    QFETCH(QList<bool>, values);

    QWidget target;
    // Held as QObject so that property("isTargeted") serves both classes; connecting needs the
    // concrete type, hence the casts below.
    std::unique_ptr<QObject> droppable;
    if (imageDroppable)
        droppable = std::make_unique<FinderImageDroppable>(&target);
    else
        droppable = std::make_unique<FinderDroppable>(&target);
    QList<bool> seen;
    QList<bool> reported;
    // Notes the signal's argument and the property at that moment. Equal lists mean that the
    // property already had its new value when the signal went out.
    auto watch = [&](bool value) {
        seen << value;
        reported << droppable->property("isTargeted").toBool();
    };
    if (imageDroppable)
        connect(static_cast<FinderImageDroppable *>(droppable.get()), &FinderImageDroppable::isTargetedChanged, watch);
    else
        connect(static_cast<FinderDroppable *>(droppable.get()), &FinderDroppable::isTargetedChanged, watch);

    const std::unique_ptr<QMimeData> mime = makeMimeData({urls, extra, {}});
    const bool accepted = sendEnter(&target, mime.get());
    QCOMPARE(accepted, !values.isEmpty());
    QCOMPARE(droppable->property("isTargeted").toBool(), accepted);
    if (accepted)
        QCOMPARE(sendMove(&target, mime.get()), std::make_pair(true, Qt::CopyAction));
    if (drop)
        QCOMPARE(sendDrop(&target, mime.get()), accepted);
    else
        sendLeave(&target);
    QVERIFY(waitForLoads());
    QCoreApplication::processEvents();

    QCOMPARE(seen, values);
    QCOMPARE(reported, values);
    QCOMPARE(droppable->property("isTargeted").toBool(), false);
}

// droppedUrl is handed to the GUI thread, so right after the load it is not yet written, while
// onDrop, called on the pool thread, already has the image.
void FinderDroppableTest::droppedUrlIsWrittenOnTheGuiThread()
{
    QWidget target;
    Recorder<QImage> drops;
    FinderImageDroppable droppable(&target, std::nullopt, [&drops](const QImage &image) { drops.record(image); });
    QList<bool> writtenOnGuiThread;
    connect(&droppable, &FinderImageDroppable::droppedUrlChanged, this,
            [&](const QUrl &) { writtenOnGuiThread << onGuiThread(); });

    const std::unique_ptr<QMimeData> mime = makeMimeData({{m_coffee}, Extra::none, {}});
    QVERIFY(dragAndDrop(&target, mime.get()));
    // Waiting blocks the GUI thread without running its events, so the write stays queued and
    // droppedUrl is still empty in the check below.
    QVERIFY(waitForLoads());
    QCOMPARE(drops.all().size(), 1);
    QCOMPARE(droppable.droppedUrl(), QUrl());

    QCoreApplication::processEvents();
    QCOMPARE(droppable.droppedUrl(), m_coffee);
    QCOMPARE(writtenOnGuiThread, QList<bool>{true});
}

// The load keeps what it took at the drop; the write of droppedUrl finds the object gone and
// does nothing.
void FinderDroppableTest::imageDroppableGoneBeforeUrlIsWritten()
{
    // Held by pointer so that it can be destroyed between the drop and the end of the wait for the
    // load.
    auto target = std::make_unique<QWidget>();
    Recorder<QImage> drops;
    new FinderImageDroppable(target.get(), std::nullopt, [&drops](const QImage &image) { drops.record(image); });

    const std::unique_ptr<QMimeData> mime = makeMimeData({{m_astronaut}, Extra::none, {}});
    QVERIFY(dragAndDrop(target.get(), mime.get()));
    target.reset();
    QVERIFY(waitForLoads());
    // Runs the queued write now that the object is deleted, so the test covers that step and not
    // the load alone.
    QCoreApplication::processEvents();

    const auto calls = drops.all();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.first().value.size(), QSize(512, 512));
}

QTEST_MAIN(FinderDroppableTest)
#include "tst_finderdroppable.moc"
