/*
 * Checks how an image leaves the program as a temporary PNG: written by writeTemporaryPNG, dragged
 * from a widget by FinderDraggable, or opened through QDesktopServices by openTemporaryPNG.
 * ImageObjectDraggable is the variant that carries the image without a file. A successful file
 * drag writes the PNG, calls the perform callback and then hands a QDrag to the executor. The
 * tests replace that executor with recorder, which copies the drag's contents into m_drags instead
 * of starting a real drag. init gives each test an empty temporary directory through TMPDIR, so
 * tempEntries lists just what that test wrote.
 */
#include "views/dragout/FinderDraggable.h"

#include "PrintCapture.h"
#include "ReadPng.h"

#include <QDesktopServices>
#include <QDir>
#include <QDrag>
#include <QFile>
#include <QMimeData>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <memory>

using namespace tolvera;
using testpaths::readPng;

namespace {

// Anchored at both ends and limited to upper-case hex digits: "Upscaled Image 0A3F.png" matches,
// "Upscaled Image 0a3f.png" doesn't.
const QRegularExpression generatedName(QStringLiteral("^Upscaled Image [0-9A-F]{4}\\.png$"));

// Transparent corner, half-transparent band, opaque rest: alpha that a lossy or
// alpha-dropping write would change.
QImage imageWithAlpha(int width, int height)
{
    // Not premultiplied, so colours are stored as given even where alpha is 0. A write that went
    // through premultiplied pixels would lose them and fail the exact comparisons.
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Integer division sets the bands: at width 40 the limits are 13 and 26, so x 0 to 12
            // is transparent, 13 to 25 half transparent and 26 to 39 opaque. At width 1 both
            // limits are 0 and the only pixel is opaque.
            const int alpha = x < width / 3 ? 0 : (x < 2 * width / 3 ? 128 : 255);
            image.setPixel(x, y, qRgba((x * 7) % 256, (y * 13) % 256, (x + y) % 256, alpha));
        }
    }
    return image;
}

// A widget that takes its mouse events, like the views the drag sources sit on.
class Surface : public QWidget
{
public:
    // Large enough for the gestures below: with a drag distance of 10, dragAcross goes from x = 20
    // to x = 60.
    Surface() { resize(200, 120); }
    int presses = 0;
    int doubleClicks = 0;

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        // Counted in the widget's own handler, so the tests can tell that the draggable didn't
        // swallow the press.
        ++presses;
        event->accept();
    }
    void mouseDoubleClickEvent(QMouseEvent *event) override
    {
        ++doubleClicks;
        event->accept();
    }
    void mouseMoveEvent(QMouseEvent *event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent *event) override { event->accept(); }
};

// What each drag handed to the executor carried, seen while it ran.
struct DragRecord {
    QList<QUrl> urls;
    QStringList formats;
    QImage image;
    // The QByteArray as the mime data returned it, so a test can ask isSharedWith whether it is
    // the same buffer as the stored encoding.
    QByteArray png;
    bool fileExisted = false;
    QImage fileImage;
    // The perform count at the moment the executor ran; 1 on the first drag means that perform
    // came before the drag.
    int performsSoFar = 0;
    QObject *source = nullptr;
};

// Receives file URLs in place of the desktop. QDesktopServices calls the handler by its slot name,
// so open has to stay a slot that takes a QUrl.
class UrlOpener : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;
    QList<bool> existed;

public slots:
    void open(const QUrl &url)
    {
        opened << url;
        // Checked at the time of the call, because the file has to be there when the receiver is
        // told about it.
        existed << QFile::exists(url.toLocalFile());
    }
};

} // namespace

class FinderDraggableTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fileName_data();
    void fileName();
    void generatedNamesEachGetAFile();
    void existingFileIsReplaced();
    void pngReadsBack_data();
    void pngReadsBack();
    void nullImageWritesNothing();
    void writeFailurePrintsAndLeavesTheFolder();

    void performRunsOncePerDragStart();
    void dragCarriesFileAndImage();
    void noDragWithoutEnoughMovement();
    void notDraggableWritesNothing_data();
    void notDraggableWritesNothing();
    void writeFailureStartsNoDrag();
    void pngIsEncodedOnceWhenTheImageIsSet();
    void doubleClickReachesTheWidget();

    void openWritesFileAndOpensIt();
    void imageObjectDragCarriesNoFile();

private:
    QStringList tempEntries() const
    {
        // tempPath() is read on each call and so follows the TMPDIR set in init. Hidden entries
        // are included so that a leftover dot file is noticed as well.
        return QDir(QDir::tempPath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
    // Press, move past the drag distance in steps, release.
    void dragAcross(QWidget *widget)
    {
        // With a distance of 10 the moves go to x = 30, 40, 50 and 60. Moves go on after the
        // threshold is reached, so a gesture that started more than one drag would show up in the
        // counts.
        const int distance = QApplication::startDragDistance();
        const QPoint start(20, 60);
        QTest::mousePress(widget, Qt::LeftButton, {}, start);
        for (int step = 1; step <= 4; ++step)
            QTest::mouseMove(widget, start + QPoint(step * distance, 0));
        QTest::mouseRelease(widget, Qt::LeftButton, {}, start + QPoint(4 * distance, 0));
    }
    // Builds an executor that records the drag and reports a copy, as if a target had accepted it.
    // The performs pointer may be null, which records 0; otherwise the counter has to outlive the
    // executor.
    DragExecutor recorder(const int *performs)
    {
        return [this, performs](QDrag &drag) {
            DragRecord record;
            // QDrag owns its mime data, so everything the tests need later is copied out during
            // this call.
            const QMimeData *data = drag.mimeData();
            record.urls = data->urls();
            record.formats = data->formats();
            record.image = qvariant_cast<QImage>(data->imageData());
            record.png = data->data(QStringLiteral("image/png"));
            // An image object drag has no URLs, and first() must not be called on an empty list.
            if (!record.urls.isEmpty()) {
                record.fileExisted = QFile::exists(record.urls.first().toLocalFile());
                record.fileImage = readPng(record.urls.first().toLocalFile());
            }
            record.performsSoFar = performs ? *performs : 0;
            record.source = drag.source();
            m_drags << record;
            return Qt::CopyAction;
        };
    }

    // Counts the draggable's performs into `performs` and records its drags.
    void watch(FinderDraggable &draggable, int &performs)
    {
        // The counter is captured by reference, so callers declare it before the draggable, which
        // is then destroyed first.
        draggable.setPerform([&performs] { ++performs; });
        draggable.setDragExecutor(recorder(&performs));
    }
    // A small image to drag, watched as above.
    void arm(FinderDraggable &draggable, int &performs)
    {
        draggable.setImage(imageWithAlpha(10, 10));
        watch(draggable, performs);
    }
    // Neither a perform, nor a drag, nor a file.
    void verifyNothingDragged(int performs)
    {
        // A failed check here returns only from this helper; a test that goes on afterwards has to
        // ask QTest::currentTestFailed() itself.
        QCOMPARE(performs, 0);
        QVERIFY(m_drags.isEmpty());
        QVERIFY(tempEntries().isEmpty());
    }

    QString m_originalTmp;
    std::unique_ptr<QTemporaryDir> m_tmp;
    QList<DragRecord> m_drags;
};

void FinderDraggableTest::initTestCase()
{
    // Read before the first init redirects TMPDIR, so it is the directory that cleanup goes back
    // to.
    m_originalTmp = QDir::tempPath();
}

// Each test writes into a temporary directory of its own, so what it finds there is its own.
void FinderDraggableTest::init()
{
    qputenv("TMPDIR", m_originalTmp.toUtf8());
    // The template is built from the original path, so the test directories lie side by side
    // instead of inside one another.
    m_tmp = std::make_unique<QTemporaryDir>(QDir(m_originalTmp).filePath(QStringLiteral("dragout-XXXXXX")));
    QVERIFY(m_tmp->isValid());
    qputenv("TMPDIR", m_tmp->path().toUtf8());
    // Confirms that the redirection took effect. Canonical paths are compared because the
    // temporary directory may be reached through a symbolic link.
    QCOMPARE(QDir(QDir::tempPath()).canonicalPath(), QDir(m_tmp->path()).canonicalPath());
    QVERIFY(tempEntries().isEmpty());
    m_drags.clear();
}

void FinderDraggableTest::cleanup()
{
    // The variable is restored before the directory is deleted, so TMPDIR doesn't name a directory
    // that has gone.
    qputenv("TMPDIR", m_originalTmp.toUtf8());
    m_tmp.reset();
}

void FinderDraggableTest::fileName_data()
{
    QTest::addColumn<std::optional<QString>>("preferred");
    QTest::addColumn<QString>("expected"); // the exact name, or empty for a generated one

    QTest::newRow("suggested name") << std::optional<QString>(QStringLiteral("beach - Tolvera.png"))
                                    << QStringLiteral("beach - Tolvera.png");
    QTest::newRow("other extension kept")
        << std::optional<QString>(QStringLiteral("beach.jpg")) << QStringLiteral("beach.jpg");
    QTest::newRow("no extension, none added")
        << std::optional<QString>(QStringLiteral("scan")) << QStringLiteral("scan");
    QTest::newRow("non-ASCII") << std::optional<QString>(QStringLiteral("café – 2 - Tolvera.png"))
                               << QStringLiteral("café – 2 - Tolvera.png");
    QTest::newRow("no name") << std::optional<QString>() << QString();
}

void FinderDraggableTest::fileName()
{
    QFETCH(std::optional<QString>, preferred);
    QFETCH(QString, expected);

    const std::optional<QUrl> url = writeTemporaryPNG(imageWithAlpha(12, 8), preferred);
    QVERIFY(url);
    QVERIFY(url->isLocalFile());
    const QFileInfo file(url->toLocalFile());
    QCOMPARE(QDir(file.absolutePath()).canonicalPath(), QDir(m_tmp->path()).canonicalPath());
    if (expected.isEmpty())
        QVERIFY2(generatedName.match(file.fileName()).hasMatch(), qPrintable(file.fileName()));
    else
        QCOMPARE(file.fileName(), expected);
    // Exactly one entry: the finished file, with no helper file beside it.
    QCOMPARE(tempEntries(), QStringList{file.fileName()});
    QCOMPARE(readPng(file.filePath()).size(), QSize(12, 8));
}

void FinderDraggableTest::generatedNamesEachGetAFile()
{
    QSet<QString> names;
    // Six names are generated but only two have to differ, so a chance repeat doesn't fail the
    // test.
    for (int i = 0; i < 6; ++i) {
        const std::optional<QUrl> url = writeTemporaryPNG(imageWithAlpha(4, 4), std::nullopt);
        QVERIFY(url);
        const QString name = url->fileName();
        QVERIFY2(generatedName.match(name).hasMatch(), qPrintable(name));
        names.insert(name);
    }
    // A repeated suffix (one in 65536) replaces the older file, so files and names match.
    QVERIFY(names.size() > 1);
    const QStringList files = tempEntries();
    QCOMPARE(QSet<QString>(files.begin(), files.end()), names);
}

void FinderDraggableTest::existingFileIsReplaced()
{
    const QString path = QDir(m_tmp->path()).filePath(QStringLiteral("beach - Tolvera.png"));
    {
        // The inner scope closes the file, which puts the old bytes on disk before the write that
        // should replace them.
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("not a picture, and longer than nothing at all");
    }
    const QImage image = imageWithAlpha(30, 20);
    const std::optional<QUrl> url = writeTemporaryPNG(image, QStringLiteral("beach - Tolvera.png"));
    QVERIFY(url);
    QCOMPARE(QFileInfo(url->toLocalFile()).canonicalFilePath(), QFileInfo(path).canonicalFilePath());
    // An exact comparison, which includes the colours beneath fully transparent pixels.
    QCOMPARE(readPng(path), image);
    QCOMPARE(tempEntries(), QStringList{QStringLiteral("beach - Tolvera.png")}); // no stray temporary file
}

void FinderDraggableTest::pngReadsBack_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<bool>("alpha");

    QTest::newRow("with alpha") << imageWithAlpha(37, 23) << true;
    QImage opaque(64, 48, QImage::Format_RGB32);
    // RGB32 has no alpha channel, and the PNG read back must not have gained one.
    opaque.fill(qRgb(10, 200, 30));
    QTest::newRow("opaque") << opaque << false;
    // The single pixel is opaque, yet alpha is expected: the ARGB32 format decides, not the pixel
    // values.
    QTest::newRow("one pixel") << imageWithAlpha(1, 1) << true;
    QImage tall = imageWithAlpha(3, 2048);
    QTest::newRow("2048 tall") << tall << true;
}

void FinderDraggableTest::pngReadsBack()
{
    QFETCH(QImage, image);
    QFETCH(bool, alpha);

    const std::optional<QUrl> url = writeTemporaryPNG(image, QStringLiteral("out.png"));
    QVERIFY(url);
    const QImage back = readPng(url->toLocalFile());
    QCOMPARE(back.size(), image.size());
    QCOMPARE(back.hasAlphaChannel(), alpha);
    // Both sides are brought to one format because images of different formats never compare
    // equal, and the reader may choose another than the source had.
    QCOMPARE(back.convertToFormat(QImage::Format_ARGB32), image.convertToFormat(QImage::Format_ARGB32));
}

void FinderDraggableTest::nullImageWritesNothing()
{
    // A null image is refused silently, unlike a failed write, which prints its reason.
    PrintCapture printed;
    QVERIFY(!writeTemporaryPNG(QImage(), QStringLiteral("out.png")));
    QVERIFY(!makeDragItemProvider(QImage(), std::nullopt));
    QVERIFY(tempEntries().isEmpty());
    QVERIFY(printed.lines().isEmpty());
}

void FinderDraggableTest::writeFailurePrintsAndLeavesTheFolder()
{
    // Creates a folder under the very name the file needs, with something inside it that has to
    // survive.
    QVERIFY(QDir(m_tmp->path()).mkpath(QStringLiteral("taken.png/inside")));
    PrintCapture printed;
    QVERIFY(!writeTemporaryPNG(imageWithAlpha(8, 8), QStringLiteral("taken.png")));
    QVERIFY(!makeDragItemProvider(imageWithAlpha(8, 8), QStringLiteral("taken.png")));
    // One line from each of the two calls, so a failure is printed once, also when it happens
    // inside makeDragItemProvider.
    QCOMPARE(printed.lines(), QStringList(2, QStringLiteral("Filename refers to a directory")));
    QVERIFY(QFileInfo(QDir(m_tmp->path()).filePath(QStringLiteral("taken.png/inside"))).isDir());
    QCOMPARE(tempEntries(), QStringList{QStringLiteral("taken.png")});
}

void FinderDraggableTest::performRunsOncePerDragStart()
{
    Surface surface;
    surface.show();
    int performs = 0;
    FinderDraggable draggable(&surface);
    draggable.setImage(imageWithAlpha(40, 30));
    draggable.setPreferredFilename(QStringLiteral("beach - Tolvera.png"));
    const QString path = QDir(m_tmp->path()).filePath(QStringLiteral("beach - Tolvera.png"));
    // Set inside perform, so it records whether the file was already on disk when perform was
    // called.
    bool fileBeforePerform = false;
    draggable.setPerform([&] {
        ++performs;
        fileBeforePerform = QFile::exists(path);
    });
    // The recorder is installed directly, because watch would replace the perform callback set
    // just above.
    draggable.setDragExecutor(recorder(&performs));

    dragAcross(&surface);
    QCOMPARE(performs, 1);
    QCOMPARE(m_drags.size(), 1);
    QVERIFY(fileBeforePerform);            // the file, then perform ...
    QCOMPARE(m_drags[0].performsSoFar, 1); // ... then the drag
    QVERIFY(m_drags[0].fileExisted);

    // Without this removal the file from the first drag would still satisfy the check, even if the
    // second drag wrote nothing.
    QVERIFY(QFile::remove(path));
    fileBeforePerform = false;
    dragAcross(&surface);
    QCOMPARE(performs, 2);
    QCOMPARE(m_drags.size(), 2);
    QVERIFY(fileBeforePerform);
    QCOMPARE(surface.presses, 2); // the presses still reached the widget
}

void FinderDraggableTest::dragCarriesFileAndImage()
{
    Surface surface;
    surface.show();
    const QImage image = imageWithAlpha(40, 30);
    FinderDraggable draggable(&surface);
    draggable.setImage(image);
    // No perform is set in this test, so there is no counter to pass.
    draggable.setDragExecutor(recorder(nullptr));

    dragAcross(&surface);
    QCOMPARE(m_drags.size(), 1);
    const DragRecord &drag = m_drags[0];
    QCOMPARE(drag.source, &surface);
    QCOMPARE(drag.urls.size(), 1);
    QVERIFY(drag.urls[0].isLocalFile());
    QVERIFY2(generatedName.match(drag.urls[0].fileName()).hasMatch(), qPrintable(drag.urls[0].fileName()));
    QVERIFY(drag.formats.contains(QStringLiteral("text/uri-list")));
    QVERIFY(drag.formats.contains(QStringLiteral("image/png")));
    QCOMPARE(drag.fileImage, image);
    // The same picture is offered three ways: as a file, as image data and as PNG bytes, and all
    // three have to match the source exactly.
    QCOMPARE(drag.image, image);
    QImage fromPng;
    QVERIFY(fromPng.loadFromData(drag.png, "png"));
    QCOMPARE(fromPng, image);
    QCOMPARE(tempEntries(), QStringList{drag.urls[0].fileName()});
}

void FinderDraggableTest::noDragWithoutEnoughMovement()
{
    Surface surface;
    surface.show();
    int performs = 0;
    FinderDraggable draggable(&surface);
    arm(draggable, performs);

    const QPoint start(50, 50);
    QTest::mousePress(&surface, Qt::LeftButton, {}, start);
    // One pixel short of the threshold: with a distance of 10 the pointer goes from x = 50 to x =
    // 59.
    QTest::mouseMove(&surface, start + QPoint(QApplication::startDragDistance() - 1, 0));
    QTest::mouseRelease(&surface, Qt::LeftButton, {}, start + QPoint(QApplication::startDragDistance() - 1, 0));
    QTest::mouseClick(&surface, Qt::LeftButton, {}, start);
    // The right button drags nothing.
    QTest::mousePress(&surface, Qt::RightButton, {}, start);
    // Far beyond the threshold, so only the choice of button can hold the drag back.
    QTest::mouseMove(&surface, start + QPoint(5 * QApplication::startDragDistance(), 0));
    QTest::mouseRelease(&surface, Qt::RightButton, {}, start + QPoint(5 * QApplication::startDragDistance(), 0));

    verifyNothingDragged(performs);
}

void FinderDraggableTest::notDraggableWritesNothing_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("widgetEnabled");
    QTest::addColumn<bool>("hasImage");

    QTest::newRow("draggable disabled") << false << true << true;
    QTest::newRow("widget disabled") << true << false << true;
    QTest::newRow("no image") << true << true << false;
}

void FinderDraggableTest::notDraggableWritesNothing()
{
    QFETCH(bool, enabled);
    QFETCH(bool, widgetEnabled);
    QFETCH(bool, hasImage);

    QWidget parent;
    // Owned by the parent once setParent has run. The draggable is declared after the parent and
    // so is destroyed before the surface it refers to.
    auto *surface = new Surface;
    surface->setParent(&parent);
    // Disabling the parent disables the surface too, so this covers a widget that is disabled only
    // through its parent.
    parent.setEnabled(widgetEnabled);
    parent.show();
    int performs = 0;
    FinderDraggable draggable(surface);
    draggable.setEnabled(enabled);
    if (hasImage)
        draggable.setImage(imageWithAlpha(10, 10));
    draggable.setPreferredFilename(QStringLiteral("beach - Tolvera.png"));
    watch(draggable, performs);

    QVERIFY(!draggable.canDrag());
    // Qt hands no mouse event to a disabled widget's handlers: a press, four moves, a release.
    if (!widgetEnabled) {
        // The 6 is tied to dragAcross: one press, four moves and one release. ignoreMessage fails
        // the test if an expected message doesn't come, so a change to the steps there has to be
        // made here as well.
        for (int i = 0; i < 6; ++i)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("not accepted by receiving widget")));
    }
    dragAcross(surface);
    // Starting the drag directly has to be refused as well, not just the mouse gesture.
    QVERIFY(!draggable.startDrag());
    verifyNothingDragged(performs);
    // The failed checks in verifyNothingDragged don't end this function, and the counts below only
    // make sense if nothing was dragged so far.
    if (QTest::currentTestFailed())
        return;

    // Turned on again, the same widget drags.
    draggable.setEnabled(true);
    parent.setEnabled(true);
    draggable.setImage(imageWithAlpha(10, 10));
    dragAcross(surface);
    QCOMPARE(performs, 1);
    QCOMPARE(m_drags.size(), 1);
}

void FinderDraggableTest::writeFailureStartsNoDrag()
{
    // A folder already holds the preferred name, so the write at the start of the drag has to
    // fail.
    QVERIFY(QDir(m_tmp->path()).mkdir(QStringLiteral("beach - Tolvera.png")));
    Surface surface;
    surface.show();
    int performs = 0;
    FinderDraggable draggable(&surface);
    arm(draggable, performs);
    draggable.setPreferredFilename(QStringLiteral("beach - Tolvera.png"));

    PrintCapture printed;
    dragAcross(&surface);
    // A single line, although dragAcross sends four moves past the threshold: after a failed
    // start, the rest of the gesture doesn't try again.
    QCOMPARE(printed.lines(), QStringList{QStringLiteral("Filename refers to a directory")});
    QVERIFY(m_drags.isEmpty());
    QCOMPARE(performs, 0); // no file, so no export is reported
    QVERIFY(QFileInfo(QDir(m_tmp->path()).filePath(QStringLiteral("beach - Tolvera.png"))).isDir());
}

// The drag writes the PNG made when the image was set, and hands targets that same data: the
// drag start encodes nothing.
void FinderDraggableTest::pngIsEncodedOnceWhenTheImageIsSet()
{
    Surface surface;
    surface.show();
    const QImage image = imageWithAlpha(300, 200);
    FinderDraggable draggable(&surface);
    draggable.setDragExecutor(recorder(nullptr));
    draggable.setImage(image);
    // The encoding may still be running when setImage returns. QTRY_VERIFY processes events while
    // it waits and fails the test after its time limit.
    QTRY_VERIFY(!draggable.encodingPending());
    // Holding this copy keeps the buffer alive, so a later encoding can't land at the same address
    // and pass for a shared one.
    const QByteArray encoded = draggable.pngData(image);
    QVERIFY(!encoded.isEmpty());
    // Setting the same image again keeps its encoding.
    draggable.setImage(image);
    QVERIFY(draggable.pngData(image).isSharedWith(encoded));

    dragAcross(&surface);
    dragAcross(&surface);
    QCOMPARE(m_drags.size(), 2);
    for (const DragRecord &drag : m_drags) {
        QVERIFY(drag.fileExisted);
        // The same buffer, not merely equal bytes, which rules out a new encoding for either drag.
        QVERIFY(drag.png.isSharedWith(encoded));
    }
    QCOMPARE(readPng(m_drags[0].urls[0].toLocalFile()), image);
    // Another image gets its own encoding.
    const QImage other = imageWithAlpha(30, 20);
    draggable.setImage(other);
    QTRY_VERIFY(!draggable.encodingPending());
    QVERIFY(!draggable.pngData(other).isSharedWith(encoded));
}

void FinderDraggableTest::doubleClickReachesTheWidget()
{
    Surface surface;
    surface.show();
    int performs = 0;
    FinderDraggable draggable(&surface);
    arm(draggable, performs);

    // The double click includes presses and releases but no movement, so it must reach the widget
    // without starting a drag.
    QTest::mouseDClick(&surface, Qt::LeftButton, {}, QPoint(30, 30));
    QCOMPARE(surface.doubleClicks, 1);
    verifyNothingDragged(performs);
}

void FinderDraggableTest::openWritesFileAndOpensIt()
{
    UrlOpener opener;
    // Sends file URLs to the opener, so no outside program is started.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");
    const QImage image = imageWithAlpha(20, 10);

    QVERIFY(openTemporaryPNG(image, QStringLiteral("beach - Tolvera.png")));
    // The same name again replaces the file and opens the same URL, which opened[0] and opened[1]
    // confirm below.
    QVERIFY(openTemporaryPNG(image, QStringLiteral("beach - Tolvera.png")));
    QVERIFY(openTemporaryPNG(image, std::nullopt));
    QVERIFY(QDir(m_tmp->path()).mkdir(QStringLiteral("taken.png")));
    PrintCapture printed;
    QVERIFY(!openTemporaryPNG(image, QStringLiteral("taken.png")));
    // The handler applies to the whole process and refers to a local object, so it is removed
    // before the opener goes out of scope.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));

    QCOMPARE(printed.lines(), QStringList{QStringLiteral("Filename refers to a directory")});
    // Two calls with the given name and one with a generated name; the failed call must not open
    // anything.
    QCOMPARE(opener.opened.size(), 3);
    QCOMPARE(opener.existed, (QList<bool>{true, true, true}));
    QCOMPARE(opener.opened[0], opener.opened[1]);
    QCOMPARE(opener.opened[0].fileName(), QStringLiteral("beach - Tolvera.png"));
    QVERIFY(generatedName.match(opener.opened[2].fileName()).hasMatch());
    QCOMPARE(readPng(opener.opened[0].toLocalFile()), image);
}

void FinderDraggableTest::imageObjectDragCarriesNoFile()
{
    Surface surface;
    surface.show();
    const QImage image = imageWithAlpha(33, 17);
    ImageObjectDraggable draggable(&surface);
    draggable.setImage(image);
    draggable.setDragExecutor(recorder(nullptr));

    dragAcross(&surface);
    // The action returned is the executor's own result, here the recorder's CopyAction.
    QCOMPARE(startImageObjectDrag(&surface, image, recorder(nullptr)), Qt::CopyAction);
    // A null image gives IgnoreAction without calling the executor, so the count below stays at 2:
    // one drag by mouse and one by direct call.
    QCOMPARE(startImageObjectDrag(&surface, QImage(), recorder(nullptr)), Qt::IgnoreAction);

    QCOMPARE(m_drags.size(), 2);
    for (const DragRecord &drag : m_drags) {
        QVERIFY(drag.urls.isEmpty());
        QVERIFY(!drag.formats.contains(QStringLiteral("text/uri-list")));
        QCOMPARE(drag.image, image);
        QImage fromPng;
        QVERIFY(fromPng.loadFromData(drag.png, "png"));
        QCOMPARE(fromPng, image);
    }
    // Neither drag may write to the temporary directory, since the image travels only in the mime
    // data.
    QVERIFY(tempEntries().isEmpty());
}

// Two Q_OBJECT classes are declared in this source file, so the moc output has to be included
// after them.
QTEST_MAIN(FinderDraggableTest)
#include "tst_finderdraggable.moc"
