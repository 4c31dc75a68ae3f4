#include "views/crop/CroppableImage.h"

#include "PrintCapture.h"

#include <QDir>
#include <QPainter>
#include <QTest>

#include <memory>
#include <optional>

using tolvera::CroppableImage;

Q_DECLARE_METATYPE(std::optional<QRectF>)

namespace {

// Left half white, right half black, so an inverting outline shows on both.
QImage halfWhiteHalfBlack(const QSize &size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.fillRect(QRect(0, 0, size.width() / 2, size.height()), Qt::white);
    return image;
}

// A croppable image as a child of a shown window, so that resizing it is delivered at once.
struct Fixture {
    Fixture(const QSize &imageSize, const QSize &viewSize)
    {
        host.resize(2000, 1200);
        view = new CroppableImage(
            halfWhiteHalfBlack(imageSize),
            [this](const std::optional<QRectF> &rect) {
                written << rect;
                events << QStringLiteral("cropRect");
            },
            [this] { events << QStringLiteral("didCrop"); }, &host);
        view->setGeometry(QRect(QPoint(0, 0), viewSize));
        host.show();
        if (!QTest::qWaitForWindowExposed(&host))
            qFatal("the window was not exposed");
    }

    // Image points to widget points.
    QPoint at(const QPointF &imagePoint) const
    {
        return (imagePoint + view->renderedImageRect().topLeft()).toPoint();
    }

    // Press, move in a few steps, release; the steps are what a real pointer would report.
    void drag(const QPointF &from, const QPointF &to)
    {
        QTest::mousePress(view, Qt::LeftButton, {}, at(from));
        for (int step = 1; step <= 4; ++step)
            QTest::mouseMove(view, at(from + (to - from) * step / 4.0));
        outlineBeforeRelease = view->drawnRect();
        writtenBeforeRelease = written.size();
        QTest::mouseRelease(view, Qt::LeftButton, {}, at(to));
    }

    QWidget host;
    CroppableImage *view;
    QList<std::optional<QRectF>> written;
    QStringList events;
    std::optional<QRectF> outlineBeforeRelease;
    qsizetype writtenBeforeRelease = 0;
};

} // namespace

class TestCroppableImage : public QObject
{
    Q_OBJECT

private slots:
    void drag_data();
    void drag();
    void clickKeepsTheLastSelection();
    void resizeClearsTheOutlineAndPrintsTheRenderedSize();
    void newImageOfAnotherShape();
    void outlineInvertsWhatLiesBeneath();
};

void TestCroppableImage::drag_data()
{
    QTest::addColumn<QSize>("imageSize");
    QTest::addColumn<QSize>("viewSize");
    QTest::addColumn<QPointF>("from");
    QTest::addColumn<QPointF>("to");
    QTest::addColumn<std::optional<QRectF>>("expected");

    const QSize large(4000, 3000);
    const auto none = std::optional<QRectF>();
    const auto factor5 = std::optional<QRectF>(QRectF(500, 250, 1000, 1000));

    QTest::newRow("4000 wide at 800 points") << large << QSize(800, 600) << QPointF(100, 50) << QPointF(300, 250) << factor5;
    QTest::newRow("reversed") << large << QSize(800, 600) << QPointF(300, 250) << QPointF(100, 50) << factor5;
    QTest::newRow("towards the top right") << large << QSize(800, 600) << QPointF(100, 250) << QPointF(300, 50) << factor5;
    // The margins that fitting leaves are not part of the image's coordinates.
    QTest::newRow("centred in a wider space") << large << QSize(1000, 600) << QPointF(100, 50) << QPointF(300, 250) << factor5;
    QTest::newRow("centred in a taller space") << large << QSize(800, 900) << QPointF(100, 50) << QPointF(300, 250) << factor5;
    QTest::newRow("leaves the image, unclipped")
        << large << QSize(800, 600) << QPointF(100, 50) << QPointF(-20, 250) << std::optional<QRectF>(QRectF(-100, 250, 600, 1000));
    QTest::newRow("one point per pixel")
        << QSize(400, 300) << QSize(400, 300) << QPointF(100, 50) << QPointF(300, 250) << std::optional<QRectF>(QRectF(100, 50, 200, 200));
    QTest::newRow("exactly 10 points")
        << large << QSize(800, 600) << QPointF(100, 50) << QPointF(110, 50) << std::optional<QRectF>(QRectF(500, 250, 50, 0));
    QTest::newRow("9 points across") << large << QSize(800, 600) << QPointF(100, 50) << QPointF(109, 50) << none;
    QTest::newRow("9 points down") << large << QSize(800, 600) << QPointF(100, 50) << QPointF(100, 59) << none;
    QTest::newRow("9.9 points diagonally") << large << QSize(800, 600) << QPointF(100, 50) << QPointF(107, 57) << none;
    QTest::newRow("click") << large << QSize(800, 600) << QPointF(100, 50) << QPointF(100, 50) << none;
}

void TestCroppableImage::drag()
{
    QFETCH(QSize, imageSize);
    QFETCH(QSize, viewSize);
    QFETCH(QPointF, from);
    QFETCH(QPointF, to);
    QFETCH(std::optional<QRectF>, expected);

    Fixture f(imageSize, viewSize);
    f.drag(from, to);

    if (!expected) {
        QVERIFY(f.written.isEmpty());
        QVERIFY(f.events.isEmpty());
        QVERIFY(!f.view->drawnRect());
        return;
    }
    // The outline follows the pointer; the crop waits for the release.
    QVERIFY(f.outlineBeforeRelease);
    QCOMPARE(f.writtenBeforeRelease, 0);
    QCOMPARE(f.written.size(), 1);
    QCOMPARE(f.written.first(), expected);
    // The crop rectangle is in place when the action runs.
    QCOMPARE(f.events, QStringList({"cropRect", "didCrop"}));
    // The outline stays, in view points, spanned by the press and the release.
    const QRectF drawn(QPointF(std::min(from.x(), to.x()), std::min(from.y(), to.y())),
                       QPointF(std::max(from.x(), to.x()), std::max(from.y(), to.y())));
    QCOMPARE(f.view->drawnRect(), std::optional<QRectF>(drawn));
}

void TestCroppableImage::clickKeepsTheLastSelection()
{
    Fixture f(QSize(4000, 3000), QSize(800, 600));
    f.drag(QPointF(100, 50), QPointF(300, 250));
    QCOMPARE(f.written.size(), 1);

    QTest::mouseClick(f.view, Qt::LeftButton, {}, f.at(QPointF(600, 400)));
    f.drag(QPointF(600, 400), QPointF(605, 404));

    QCOMPARE(f.written.size(), 1);
    QCOMPARE(f.events.count("didCrop"), 1);
    QCOMPARE(f.view->drawnRect(), std::optional<QRectF>(QRectF(100, 50, 200, 200)));
}

void TestCroppableImage::resizeClearsTheOutlineAndPrintsTheRenderedSize()
{
    PrintCapture capture;
    Fixture f(QSize(4000, 3000), QSize(800, 600));
    // The first measurement is no change.
    QCOMPARE(capture.linesStartingWith("Rendered image is "), QStringList());
    QCOMPARE(f.view->sizeOnScreen(), std::optional<QSizeF>(QSizeF(800, 600)));

    f.drag(QPointF(100, 50), QPointF(300, 250));
    const auto start = f.view->dragStart();
    const auto end = f.view->dragEnd();

    struct Step {
        QSize viewSize;
        QString line;   // empty: the rendered size did not change
    };
    const QList<Step> steps = {
        {QSize(400, 300), "Rendered image is  (400.0, 300.0)"},
        {QSize(400, 500), ""},   // taller space, same width: the image keeps its size
        {QSize(1000, 600), "Rendered image is  (800.0, 600.0)"},
        {QSize(333, 600), "Rendered image is  (333.0, 249.75)"},
    };
    QStringList expectedLines;
    for (const Step &step : steps) {
        f.view->resize(step.viewSize);
        if (!step.line.isEmpty())
            expectedLines << step.line;
        QCOMPARE(capture.linesStartingWith("Rendered image is "), expectedLines);
        QVERIFY(!f.view->drawnRect());
    }
    QCOMPARE(f.view->sizeOnScreen(), std::optional<QSizeF>(QSizeF(333, 249.75)));
    // The selection's points and the written crop rectangle are left alone.
    QCOMPARE(f.view->dragStart(), start);
    QCOMPARE(f.view->dragEnd(), end);
    QCOMPARE(f.written.size(), 1);

    // A drag at the new size uses the new factor, 4000 / 333. The image sits 175.125 points
    // down, so the widget's whole points land a fraction off the image's.
    f.drag(QPointF(1, 1), QPointF(101, 101));
    QCOMPARE(f.written.size(), 2);
    const QRectF second = *f.written.last();
    QCOMPARE(second.width(), 100 * 4000.0 / 333.0);
    QCOMPARE(second.height(), 100 * 4000.0 / 333.0);
    QCOMPARE(second.x(), 1 * 4000.0 / 333.0);
    QCOMPARE(second.y(), 0.875 * 4000.0 / 333.0);
}

void TestCroppableImage::newImageOfAnotherShape()
{
    PrintCapture capture;
    QWidget host;
    host.resize(1000, 700);
    // Built bare and filled in later, as a container that rebuilds its content would.
    auto *view = new CroppableImage(&host);
    QList<QRectF> written;
    int crops = 0;
    view->setImage(halfWhiteHalfBlack(QSize(4000, 3000)));
    view->setCropRect([&](const std::optional<QRectF> &rect) { written << *rect; });
    view->setDidCrop([&] { ++crops; });
    view->setGeometry(0, 0, 800, 600);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));

    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(100, 50));
    QTest::mouseMove(view, QPoint(300, 250));
    QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(300, 250));
    QCOMPARE(written, QList<QRectF>{QRectF(500, 250, 1000, 1000)});

    // Same proportions, same rendered size: the outline stays.
    view->setImage(halfWhiteHalfBlack(QSize(2000, 1500)));
    QVERIFY(view->drawnRect());
    QCOMPARE(capture.linesStartingWith("Rendered image is "), QStringList());

    // A square image renders 600 by 600 and takes the outline away.
    view->setImage(halfWhiteHalfBlack(QSize(3000, 3000)));
    QVERIFY(!view->drawnRect());
    QCOMPARE(capture.linesStartingWith("Rendered image is "), QStringList{"Rendered image is  (600.0, 600.0)"});

    // The factor follows the new image: 3000 pixels over 600 points, from its own corner at x 100.
    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(200, 100));
    QTest::mouseMove(view, QPoint(300, 200));
    QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(300, 200));
    QCOMPARE(written.last(), QRectF(500, 500, 500, 500));
    QCOMPARE(crops, 2);
}

void TestCroppableImage::outlineInvertsWhatLiesBeneath()
{
    Fixture f(QSize(4000, 3000), QSize(800, 600));
    // Across the border between the white and the black half, which lies at x = 400.
    f.drag(QPointF(300, 100), QPointF(500, 200));
    const QImage shot = f.view->grab().toImage();
    if (qEnvironmentVariableIsSet("TOLVERA_SCREENSHOT_DIR"))
        shot.save(QDir(qEnvironmentVariable("TOLVERA_SCREENSHOT_DIR")).filePath("croppable-image-outline.png"));

    QCOMPARE(shot.size(), QSize(800, 600));
    const auto at = [&](int x, int y) { return shot.pixelColor(x, y).rgb() & 0xffffff; };
    const QRgb white = 0xffffff, black = 0x000000;
    // Left edge over white, right edge over black; top and bottom edges over both.
    QCOMPARE(at(300, 150), black);
    QCOMPARE(at(500, 150), white);
    QCOMPARE(at(350, 100), black);
    QCOMPARE(at(450, 100), white);
    QCOMPARE(at(350, 200), black);
    QCOMPARE(at(450, 200), white);
    // One point wide: the neighbours on both sides keep the image's colours.
    QCOMPARE(at(299, 150), white);
    QCOMPARE(at(301, 150), white);
    QCOMPARE(at(499, 150), black);
    QCOMPARE(at(501, 150), black);
    QCOMPARE(at(350, 99), white);
    QCOMPARE(at(350, 101), white);
    // No fill and no dimming inside or outside.
    QCOMPARE(at(350, 150), white);
    QCOMPARE(at(450, 150), black);
    QCOMPARE(at(100, 400), white);
    QCOMPARE(at(700, 400), black);

    // After a resize the outline is gone: where its left edge was, the black half shows.
    f.view->resize(400, 300);
    const QImage after = f.view->grab().toImage();
    QCOMPARE(after.pixelColor(300, 150).rgb() & 0xffffff, black);
    QCOMPARE(after.pixelColor(350, 100).rgb() & 0xffffff, black);
    QCOMPARE(after.pixelColor(100, 150).rgb() & 0xffffff, white);
}

QTEST_MAIN(TestCroppableImage)
#include "tst_croppableimage.moc"
