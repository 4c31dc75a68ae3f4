/*
 * Drives a DropHandler attached to a plain QWidget through made-up drag events and checks its
 * state, the lines it prints and what its completion receives. An accepted enter starts a preload
 * on the thread pool, and a drop starts a second load that ends in the completion. The tests call
 * settle() to let those loads end and to run what they queued for the GUI thread; where a check
 * must see the state before that, it stands ahead of settle(). Deliveries is shared between the
 * pool thread that writes it and the GUI thread that reads it.
 */
#include "views/drop/DropHandler.h"

#include "concurrency/TaskPools.h"

#include "DropEvents.h"
#include "PrintCapture.h"
#include "TestPaths.h"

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

const QString reading = QStringLiteral("returning the public.image reading");

// toEncoded() gives the percent-encoded form, so a path with a space is expected with %20 in the
// printed line.
QString readingLine(const QUrl &url)
{
    return reading + ' ' + QString::fromUtf8(url.toEncoded());
}

// What the completion received, from whichever thread called it.
struct Deliveries {
    struct Delivery {
        QImage image;
        QUrl url;
        bool onGuiThread;
        // Sampled inside the callback, because a temporary file is deleted once its load is over
        // and a later look would not find it.
        bool fileExisted;
    };
    // Mutable so that the const all() can lock it.
    mutable QMutex mutex;
    QList<Delivery> list;

    DropHandler::Completion completion()
    {
        // The lambda holds a bare pointer to this object, so the Deliveries has to outlive the
        // loads that may call it.
        return [this](const QImage &image, const QUrl &url) {
            QMutexLocker lock(&mutex);
            list.append({image, url, QThread::currentThread() == qApp->thread(), QFile::exists(url.toLocalFile())});
        };
    }
    QList<Delivery> all() const
    {
        QMutexLocker lock(&mutex);
        return list;
    }
};

enum class Content { fileUrls, pngData, imageObject };

// A drag's data as another application or the file manager would offer it.
std::unique_ptr<QMimeData> makeMimeData(Content content, const QList<QUrl> &urls)
{
    // The test keeps ownership and passes the raw pointer to the send helpers, so the object has
    // to live until the last event of the drag has been sent.
    auto mime = std::make_unique<QMimeData>();
    switch (content) {
    case Content::fileUrls:
        mime->setUrls(urls);
        break;
    case Content::pngData:
        addPngData(*mime);
        break;
    case Content::imageObject:
        addImageObject(*mime);
        break;
    }
    return mime;
}

// Every load the handler started has ended, and what it handed to the GUI thread has arrived.
void settle()
{
    // The pool has to be empty before the event queue runs: a load still working could queue its
    // result afterwards. On a timeout of 10 seconds QVERIFY records the failure and returns from
    // settle() alone, so the calling test goes on.
    QVERIFY(userInitiatedPool().waitForDone(10000));
    QCoreApplication::processEvents();
}

} // namespace

// Lets addColumn and QFETCH carry the enum in a QVariant; the macro specialises a Qt template, so
// it has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(Content)

class DropHandlerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void dragAndDrop_data();
    void dragAndDrop();
    void enterMoveAndLeave();
    void dropBeforePreloadEnds();
    void dropWithoutCompletion();
    void handlerGoneBeforePreloadEnds();

private:
    // Removed with its contents when the test object is destroyed, so the files stay for the whole
    // run.
    QTemporaryDir m_dir;
    QUrl m_textFile;
    QUrl m_brokenImage;
};

void DropHandlerTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QFile::exists(testpaths::sampleImage("coffee.png")));
    m_textFile = writeTextFile(m_dir);
    QVERIFY(!m_textFile.isEmpty());
    // Starts like a PNG, so its type is an image type by name and by content, but it ends there.
    m_brokenImage = writeBrokenImage(m_dir);
    QVERIFY(!m_brokenImage.isEmpty());
}

void DropHandlerTest::dragAndDrop_data()
{
    QTest::addColumn<Content>("content");
    QTest::addColumn<QList<QUrl>>("urls");
    QTest::addColumn<bool>("taken");      // the drag activates the target and the drop is taken
    QTest::addColumn<int>("readings");    // "returning the public.image reading" lines
    QTest::addColumn<QSize>("delivered"); // the size of the image handed over; invalid: none
    QTest::addColumn<QUrl>("url");        // the URL handed over; empty: a temporary file

    const QUrl coffee = QUrl::fromLocalFile(testpaths::sampleImage("coffee.png"));
    const QUrl astronaut = QUrl::fromLocalFile(testpaths::sampleImage("astronaut.png"));
    const QList<QUrl> none;

    // Two readings per taken drag: one by the preload after the enter, one by the load after the
    // drop.
    QTest::newRow("photo file") << Content::fileUrls << QList<QUrl>{coffee} << true << 2 << QSize(600, 400) << coffee;
    QTest::newRow("two image files: the first")
        << Content::fileUrls << QList<QUrl>{astronaut, coffee} << true << 2 << QSize(512, 512) << astronaut;
    QTest::newRow("text file, then image file")
        << Content::fileUrls << QList<QUrl>{m_textFile, coffee} << true << 2 << QSize(600, 400) << coffee;
    QTest::newRow("image/png data") << Content::pngData << none << true << 2 << QSize(30, 20) << QUrl();
    QTest::newRow("image object") << Content::imageObject << none << true << 2 << QSize(24, 16) << QUrl();
    QTest::newRow("text file") << Content::fileUrls << QList<QUrl>{m_textFile} << false << 0 << QSize() << QUrl();
    QTest::newRow("remote image") << Content::fileUrls << QList<QUrl>{QUrl("https://example.org/photo.png")} << false
                                  << 0 << QSize() << QUrl();
    QTest::newRow("folder") << Content::fileUrls << QList<QUrl>{QUrl::fromLocalFile(m_dir.path())} << false << 0
                            << QSize() << QUrl();
    // Accepted by its type before anything is decoded, so both readings are printed, yet no image
    // comes out and the completion is not called.
    QTest::newRow("unreadable image file")
        << Content::fileUrls << QList<QUrl>{m_brokenImage} << true << 2 << QSize() << QUrl();
}

// A whole drag: enter, move, the preload's reading, drop, the drop's reading and delivery.
void DropHandlerTest::dragAndDrop()
{
    QFETCH(Content, content);
    QFETCH(QList<QUrl>, urls);
    QFETCH(bool, taken);
    QFETCH(int, readings);
    QFETCH(QSize, delivered);
    QFETCH(QUrl, url);

    QWidget target;
    target.resize(300, 200);
    DropHandler handler;
    handler.attachTo(&target);
    QVERIFY(target.acceptDrops());
    Deliveries deliveries;
    handler.setCompletion(deliveries.completion());
    QList<bool> activeValues;
    // Stores what the getter says while the signal is being emitted, which also shows that the
    // value is updated before the signal.
    connect(&handler, &DropHandler::isActiveChanged, this, [&] { activeValues << handler.isActive(); });
    PrintCapture printed;

    const std::unique_ptr<QMimeData> mime = makeMimeData(content, urls);
    QCOMPARE(sendEnter(&target, mime.get()), taken);
    QCOMPARE(handler.isActive(), taken);
    if (taken)
        QCOMPARE(sendMove(&target, mime.get(), {50, 60}).second, Qt::CopyAction);
    settle();
    // A null QImage has the size 0 x 0 while a default QSize is -1 x -1, so the table's "none" is
    // translated first.
    QCOMPARE(handler.pendingImage().size(), delivered.isValid() ? delivered : QSize(0, 0));

    QCOMPARE(sendDrop(&target, mime.get()), taken);
    settle();

    const QStringList lines = printed.lines();
    QCOMPARE(printed.linesStartingWith(reading).size(), readings);
    if (taken) {
        // The preload has ended before the drop, so the order is fixed.
        QCOMPARE(lines.size(), 3 + readings);
        QCOMPARE(lines.at(0), "validate");
        // Of 5 lines, mid(2, 2) takes indexes 2 and 3. That leaves index 1 for the preload's
        // reading and index 4 for the drop's, after "exited" and "HEJsa".
        QCOMPARE(lines.mid(lines.size() - 3, 2), (QStringList{"exited", "HEJsa"}));
        if (!url.isEmpty())
            QCOMPARE(printed.linesStartingWith(reading), (QStringList{readingLine(url), readingLine(url)}));
        QCOMPARE(activeValues, (QList<bool>{true, false}));
    } else {
        QCOMPARE(lines, QStringList());
        QCOMPARE(activeValues, QList<bool>());
    }
    QCOMPARE(handler.isActive(), false);
    QCOMPARE(handler.mousePoint(), std::nullopt);

    const auto got = deliveries.all();
    QCOMPARE(got.size(), delivered.isValid() ? 1 : 0);
    if (got.isEmpty())
        return;
    QCOMPARE(got.first().image.size(), delivered);
    QVERIFY(!got.first().onGuiThread);
    QCOMPARE(handler.droppedImage().size(), delivered); // the preload had delivered
    if (!url.isEmpty()) {
        QCOMPARE(got.first().url, url);
    } else {
        // Image data travels as a temporary file that is gone once decoded.
        QVERIFY(got.first().url.isLocalFile());
        QVERIFY(got.first().url.toLocalFile().startsWith(QDir::tempPath()));
        QVERIFY(!QFile::exists(got.first().url.toLocalFile()));
        QVERIFY(printed.linesStartingWith(reading).first().startsWith(reading + " file:///"));
    }
}

void DropHandlerTest::enterMoveAndLeave()
{
    QWidget target;
    DropHandler handler;
    handler.attachTo(&target);
    Deliveries deliveries;
    handler.setCompletion(deliveries.completion());
    QSignalSpy pointChanges(&handler, &DropHandler::mousePointChanged);
    PrintCapture printed;
    const QUrl coffee = QUrl::fromLocalFile(testpaths::sampleImage("coffee.png"));
    const std::unique_ptr<QMimeData> mime = makeMimeData(Content::fileUrls, {coffee});

    QVERIFY(sendEnter(&target, mime.get()));
    // Runs the event loop until the preload's image has arrived, so its reading is printed before
    // the lines that follow the leave.
    QTRY_VERIFY(!handler.pendingImage().isNull());
    for (QPoint position : {QPoint(5, 6), QPoint(70, 80)}) {
        const auto [accepted, action] = sendMove(&target, mime.get(), position);
        QVERIFY(accepted);
        QCOMPARE(action, Qt::CopyAction);
        QCOMPARE(handler.mousePoint(), QPointF(position));
    }
    QVERIFY(handler.isActive());
    sendLeave(&target);
    settle();

    // One reading, since a leave starts no second load.
    QCOMPARE(printed.lines(), (QStringList{"validate", readingLine(coffee), "exited", "HEJsa"}));
    QVERIFY(!handler.isActive());
    QCOMPARE(handler.mousePoint(), std::nullopt);
    QVERIFY(handler.pendingImage().isNull());
    QCOMPARE(pointChanges.size(), 3); // two moves and the reset
    QVERIFY(deliveries.all().isEmpty());
}

void DropHandlerTest::dropBeforePreloadEnds()
{
    QWidget target;
    DropHandler handler;
    handler.attachTo(&target);
    Deliveries deliveries;
    handler.setCompletion(deliveries.completion());
    const QUrl coffee = QUrl::fromLocalFile(testpaths::sampleImage("coffee.png"));
    const std::unique_ptr<QMimeData> mime = makeMimeData(Content::fileUrls, {coffee});

    // No events run between the two, so the preload cannot have handed its image over.
    QVERIFY(sendEnter(&target, mime.get()));
    QVERIFY(sendDrop(&target, mime.get()));
    // Looked at before settle() runs the queue: the drop goes ahead without the preload's image,
    // and the completion still gets one from the drop's own load.
    QVERIFY(handler.droppedImage().isNull());
    settle();
    const auto got = deliveries.all();
    QCOMPARE(got.size(), 1);
    QCOMPARE(got.first().image.size(), QSize(600, 400));
    QCOMPARE(got.first().url, coffee);
    QVERIFY(got.first().fileExisted);
}

void DropHandlerTest::dropWithoutCompletion()
{
    QWidget target;
    DropHandler handler;
    handler.attachTo(&target);
    PrintCapture printed;
    const QUrl coffee = QUrl::fromLocalFile(testpaths::sampleImage("coffee.png"));
    const std::unique_ptr<QMimeData> mime = makeMimeData(Content::fileUrls, {coffee});
    QVERIFY(sendEnter(&target, mime.get()));
    QVERIFY(sendDrop(&target, mime.get()));
    settle();
    // Decoded twice, delivered nowhere.
    QCOMPARE(printed.linesStartingWith(reading), (QStringList{readingLine(coffee), readingLine(coffee)}));
    QVERIFY(!handler.isActive());
}

void DropHandlerTest::handlerGoneBeforePreloadEnds()
{
    QWidget target;
    // Held by pointer so that it can be destroyed while its preload may still be running.
    auto handler = std::make_unique<DropHandler>();
    handler->attachTo(&target);
    const std::unique_ptr<QMimeData> mime =
        makeMimeData(Content::fileUrls, {QUrl::fromLocalFile(testpaths::sampleImage("coffee.png"))});
    QVERIFY(sendEnter(&target, mime.get()));
    handler.reset();
    settle();                                 // the preload's hand-over finds no handler and does nothing
    QVERIFY(!sendEnter(&target, mime.get())); // nothing is attached any more
}

// The Q_OBJECT class is defined in this .cpp, so its moc output is included right after.
QTEST_MAIN(DropHandlerTest)
#include "tst_drophandler.moc"
