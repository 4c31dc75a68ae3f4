// The one-page PDF preview: real Qt PDF documents and views, offscreen.

#include "views/preview/PDFBackedImageView.h"

#include "PrintCapture.h"

#include <QApplication>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfView>
#include <QTest>
#include <QVariantAnimation>

using namespace tolvera;

namespace {
// Fine detail that any resampling or lossy compression would change: one-pixel stripes of
// saturated colours over a gradient.
QImage stripes(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, (x + y) % 2 ? qRgb(255, 0, (x * 255) / w) : qRgb(0, (y * 255) / h, 255));
    return image;
}

void waitForAnimation(PDFBackedImageView &view)
{
    QTRY_VERIFY_WITH_TIMEOUT(view.scaleAnimation()->state() != QAbstractAnimation::Running, 5000);
}

// The view filling a window of this size, as the application shows it; the window is shown.
struct ShownView {
    ShownView(const QImage &image, qreal factor, QSize size) : view(new PDFBackedImageView(image, factor, &window))
    {
        window.resize(size);
        view->resize(size);
        window.show();
    }
    QWidget window;
    PDFBackedImageView *view;
};

// Pages are encoded on a worker thread and swapped in later.
void waitForPages(PDFBackedImageView &view, int pages)
{
    QTRY_COMPARE_WITH_TIMEOUT(view.coordinator().pagesBuilt(), pages, 10000);
    QVERIFY(!view.coordinator().pagePending());
}
} // namespace

class TestPDFBackedImageView : public QObject
{
    Q_OBJECT
private slots:
    void scaleFactorIsClamped_data()
    {
        QTest::addColumn<qreal>("factor");
        QTest::addColumn<qreal>("shown");
        QTest::newRow("zero gives the minimum") << 0.0 << 0.0001;
        QTest::newRow("below the minimum") << 0.00001 << 0.0001;
        QTest::newRow("within the limits") << 0.4 << 0.4;
        QTest::newRow("the maximum itself") << 2.0 << 2.0;
        QTest::newRow("above the maximum") << 3.0 << 2.0;
    }
    void scaleFactorIsClamped()
    {
        QFETCH(qreal, factor);
        QFETCH(qreal, shown);
        const QImage image = stripes(40, 30);
        PDFBackedImageView view(image, 1.0);
        view.update(image, factor);
        QCOMPARE(view.scaleFactor(), shown);
        waitForAnimation(view);
        // The PDF view counts in points; the factor is in device-independent pixels.
        const qreal pointsToPixels = QGuiApplication::primaryScreen()->logicalDotsPerInch() / 72.0;
        // The last step reaches the view once its picture is drawn.
        QTRY_VERIFY(qFuzzyCompare(view.coordinator().pdfView()->zoomFactor() * pointsToPixels, shown));
    }

    void scaleChangeIsAnimated()
    {
        const QImage image = stripes(40, 30);
        PDFBackedImageView view(image, 0.2);
        waitForPages(view, 1);
        QList<qreal> zooms;
        connect(view.coordinator().pdfView(), &QPdfView::zoomFactorChanged, [&](qreal zoom) { zooms << zoom; });
        view.update(image, 1.0);
        QCOMPARE(view.scaleAnimation()->state(), QAbstractAnimation::Running);
        waitForAnimation(view);
        // Several steps in between, rising, ending at the target; the page is not rebuilt.
        QVERIFY2(zooms.size() >= 3, qPrintable(QString::number(zooms.size())));
        QVERIFY(std::is_sorted(zooms.begin(), zooms.end()));
        QTRY_COMPARE(zooms.last(), view.pdfZoomFactor(1.0));
        QCOMPARE(view.coordinator().pagesBuilt(), 2); // made, then the first update
    }

    void sameImageBuildsOnePage()
    {
        const QImage image = stripes(64, 48);
        PDFBackedImageView view(image, 1.0);
        auto &coordinator = view.coordinator();
        waitForPages(view, 1);
        const int madeWith = coordinator.pagesBuilt();
        QVERIFY(!coordinator.lasthImageHash());

        PrintCapture capture;
        view.update(image, 0.2);
        // The first update builds the page once more and records the image, silently.
        QCOMPARE(coordinator.pagesBuilt(), madeWith + 1);
        QCOMPARE(coordinator.lasthImageHash(), std::optional<qint64>(image.cacheKey()));
        QVERIFY(capture.linesStartingWith("pdf: ").isEmpty());

        view.update(image, 0.4);
        QCOMPARE(coordinator.pagesBuilt(), madeWith + 1);
        QCOMPARE(capture.lines(), QStringList{"pdf: Not updating "});
        QCOMPARE(view.scaleFactor(), 0.4);
    }

    void differentImageRebuildsThePage()
    {
        const QImage first = stripes(64, 48);
        const QImage second = stripes(100, 50);
        PDFBackedImageView view(first, 1.0);
        waitForPages(view, 1);
        view.update(first, 1.0);
        const int before = view.coordinator().pagesBuilt();
        PrintCapture capture;
        view.update(second, 1.0);
        waitForPages(view, before + 1);
        QCOMPARE(view.coordinator().lasthImageHash(), std::optional<qint64>(second.cacheKey()));
        QCOMPARE(view.coordinator().document()->pagePointSize(0), QSizeF(100, 50));
        QVERIFY(capture.lines().isEmpty());
    }

    // A large page is encoded off the GUI thread: the update returns at once, the previous page
    // stays until the new one is ready, and a newer image wins over one still being encoded.
    void largePageIsSwappedInWhenReady()
    {
        const QImage small = stripes(64, 48);
        PDFBackedImageView view(small, 1.0);
        waitForPages(view, 1);
        QImage large(3000, 2000, QImage::Format_RGB32);
        large.fill(Qt::darkGreen);
        QImage larger(3200, 2400, QImage::Format_RGB32);
        larger.fill(Qt::darkRed);

        view.update(large, 1.0);
        QVERIFY(view.coordinator().pagePending());
        QCOMPARE(view.coordinator().pagesBuilt(), 1);
        QCOMPARE(view.coordinator().document()->pagePointSize(0), QSizeF(64, 48));
        view.update(larger, 1.0);
        waitForPages(view, 2);
        QCOMPARE(view.coordinator().document()->pagePointSize(0), QSizeF(3200, 2400));
        // The dropped encoding never lands later over the newer page.
        QTest::qWait(300);
        QCOMPARE(view.coordinator().pagesBuilt(), 2);
        QCOMPARE(view.coordinator().document()->pagePointSize(0), QSizeF(3200, 2400));
    }

    void pageIsThePixelSizeInPoints_data()
    {
        QTest::addColumn<QSize>("pixels");
        QTest::newRow("1000 by 500") << QSize(1000, 500);
        QTest::newRow("one pixel") << QSize(1, 1);
        QTest::newRow("tall") << QSize(300, 2048);
    }
    void pageIsThePixelSizeInPoints()
    {
        QFETCH(QSize, pixels);
        QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::darkCyan);
        PDFBackedImageView view(image, 1.0);
        waitForPages(view, 1);
        QPdfDocument *document = view.coordinator().document();
        QCOMPARE(document->status(), QPdfDocument::Status::Ready);
        QCOMPARE(document->pageCount(), 1);
        QCOMPARE(document->pagePointSize(0), QSizeF(pixels));
    }

    void nullImageKeepsThePage()
    {
        const QImage image = stripes(64, 48);
        PDFBackedImageView view(image, 1.0);
        waitForPages(view, 1);
        view.update(image, 1.0);
        const int before = view.coordinator().pagesBuilt();
        view.update(QImage(), 1.0);
        QCOMPARE(view.coordinator().pagesBuilt(), before);
        QCOMPARE(view.coordinator().document()->pagePointSize(0), QSizeF(64, 48));
        // Recorded all the same, so it is not tried again.
        PrintCapture capture;
        view.update(QImage(), 1.0);
        QCOMPARE(capture.lines(), QStringList{"pdf: Not updating "});
    }

    // At factor 1 every image pixel lands on one screen pixel, unchanged.
    void pageIsSharpAtFactorOne()
    {
        const QImage image = stripes(120, 80);
        ShownView shown(image, 1.0, {300, 200});
        QVERIFY(QTest::qWaitForWindowExposed(&shown.window));
        PDFBackedImageView *view = shown.view;
        view->update(image, 1.0);
        const QRect at((300 - 120) / 2, (200 - 80) / 2, 120, 80);
        QImage grab;
        QTRY_VERIFY_WITH_TIMEOUT(
            (grab = view->grab().toImage().convertToFormat(QImage::Format_RGB32).copy(at)) == image, 5000);
        if (const QByteArray dir = qgetenv("TOLVERA_SCREENSHOTS"); !dir.isEmpty())
            view->grab().save(QString::fromLocal8Bit(dir) + "/pdf-factor-1.png");
    }

    // While zooming, every frame shows the picture (smoothly scaled until the renderer has the
    // new size), never an empty page.
    void zoomNeverShowsAnEmptyPage()
    {
        QImage image(400, 300, QImage::Format_RGB32);
        image.fill(QColor(30, 90, 160));
        ShownView shown(image, 0.1, {500, 400});
        QVERIFY(QTest::qWaitForWindowExposed(&shown.window));
        PDFBackedImageView *view = shown.view;
        view->update(image, 0.1);
        QTRY_COMPARE_WITH_TIMEOUT(view->grab().toImage().pixelColor(250, 200), QColor(30, 90, 160), 5000);
        const QByteArray dir = qgetenv("TOLVERA_SCREENSHOTS");
        view->update(image, 1.0);
        int frames = 0;
        while (view->scaleAnimation()->state() == QAbstractAnimation::Running) {
            const QImage frame = view->grab().toImage();
            QCOMPARE(frame.pixelColor(250, 200), QColor(30, 90, 160));
            if (!dir.isEmpty())
                frame.save(QString::fromLocal8Bit(dir) + QString("/pdf-zoom-%1.png").arg(frames));
            ++frames;
            QTest::qWait(20);
        }
        QVERIFY(frames >= 3);
    }

    // A page that arrives while the view is still drawing the last one waits for the drawing
    // (the document's lock is the renderer's meanwhile), then replaces it, as shown.
    void pageArrivingWhileDrawingIsShown()
    {
        QImage first(3000, 2000, QImage::Format_RGB32);
        first.fill(QColor(30, 90, 160));
        QImage second(2000, 3000, QImage::Format_RGB32);
        second.fill(QColor(200, 60, 20));
        ShownView shown(first, 1.0, {500, 400});
        QVERIFY(QTest::qWaitForWindowExposed(&shown.window));
        PDFBackedImageView *view = shown.view;
        waitForPages(*view, 1);
        view->update(first, 1.0);
        waitForPages(*view, 2);
        view->update(second, 1.0);
        waitForPages(*view, 3);
        QCOMPARE(view->coordinator().document()->pagePointSize(0), QSizeF(2000, 3000));
        QTRY_COMPARE_WITH_TIMEOUT(view->grab().toImage().pixelColor(250, 200), QColor(200, 60, 20), 5000);
    }
};

QTEST_MAIN(TestPDFBackedImageView)
#include "tst_pdfbackedimageview.moc"
