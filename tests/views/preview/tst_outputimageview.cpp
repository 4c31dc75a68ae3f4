// The preview pane over a real store running the tiny fixture models, offscreen: what it shows
// follows the store at each step of a run.

#include "views/preview/CountingSizeLabel.h"
#include "views/preview/OutputImageView.h"
#include "views/preview/PDFBackedImageView.h"

#include "image/ImageCrop.h"
#include "store/UpscaleStore.h"

#include "StoreFixtures.h"

#include <QPdfDocument>
#include <QTest>

using namespace tolvera;
using storefixtures::fixtureResources;

namespace {

// Every pixel its own colour, so that a crop or a copy never passes for the original.
QImage photo(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(x % 256, y % 256, (x * y) % 256));
    return image;
}

struct Pane {
    Pane() : view(store)
    {
        view.resize(700, 600);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTRY_VERIFY_WITH_TIMEOUT(store.modelsLoaded(), 10000);
    }
    void waitUntilIdle() { QTRY_VERIFY_WITH_TIMEOUT(!store.isRunning(), 10000); }
    // The image the pane last gave its page view.
    std::optional<qint64> shownKey() const
    {
        return view.imageView() ? view.imageView()->coordinator().lasthImageHash() : std::nullopt;
    }

    testpaths::ScopedResourceDir resources = fixtureResources();
    UpscaleStore store;
    OutputImageView view;
};

} // namespace

class TestOutputImageView : public QObject
{
    Q_OBJECT
private slots:
    // No input: no page view; no target size: no label. Both come with a run and go with Reset.
    void pageAndLabelFollowInputAndTargetSize()
    {
        Pane p;
        QVERIFY(!p.view.imageView());
        QVERIFY(!p.view.sizeLabel());

        const QImage input = photo(120, 80);
        p.store.process(input, {}, true);
        QVERIFY(p.view.imageView());
        QVERIFY(p.view.sizeLabel());
        QCOMPARE(p.view.sizeLabel()->size(), QSizeF(0, 0)); // counts up from zero
        p.waitUntilIdle();
        QTRY_COMPARE(p.view.sizeLabel()->size(), QSizeF(2048, 2048.0 * 80 / 120));

        p.store.reset(true);
        QVERIFY(!p.view.imageView());
        QVERIFY(!p.view.sizeLabel());
    }

    // "Remove background" on while only the plain enlargement exists: nothing is displayed yet,
    // so the input stays and the label offers nothing to drag; then the background-free copy.
    void removeBackgroundWaitsForItsCopy()
    {
        Pane p;
        p.store.setRemoveBg(true);
        const QImage input = photo(120, 80);
        std::optional<qint64> shownWithPlainOnly;
        QImage dragWithPlainOnly;
        bool seen = false;
        // Connected after the pane, so the pane has taken each change when this runs.
        connect(&p.store, &UpscaleStore::outputImageChanged, &p.view, [&] {
            if (p.store.outputImage().isNull() || seen)
                return;
            seen = true;
            shownWithPlainOnly = p.shownKey();
            dragWithPlainOnly = p.view.sizeLabel()->dragImage();
        });
        p.store.process(input, {}, true);
        p.waitUntilIdle();
        QVERIFY(seen);
        QCOMPARE(shownWithPlainOnly, std::optional<qint64>(p.store.inputImage().cacheKey()));
        QVERIFY(dragWithPlainOnly.isNull());
        QCOMPARE(p.shownKey(), std::optional<qint64>(p.store.outputImageNoBackground().cacheKey()));
        QCOMPARE(p.view.sizeLabel()->dragImage().cacheKey(), p.store.outputImageNoBackground().cacheKey());
        // The page that arrives is the result's.
        QTRY_COMPARE_WITH_TIMEOUT(p.view.imageView()->coordinator().document()->pagePointSize(0),
                                  QSizeF(p.store.outputImage().size()), 10000);
    }

    // While the model runs the factor is the store's progress; without one it is 1.
    void factorFollowsTheProgress()
    {
        Pane p;
        QList<std::pair<std::optional<double>, qreal>> seen;
        connect(&p.store, &UpscaleStore::progressScaleChanged, &p.view, [&] {
            if (p.view.imageView())
                seen << std::pair{p.store.progressScale(), p.view.imageView()->scaleFactor()};
        });
        p.store.process(photo(1024, 768), {}, true);
        p.waitUntilIdle();
        QVERIFY(!p.store.progressScale());
        QCOMPARE(p.view.imageView()->scaleFactor(), 1.0);
        for (const auto &[progress, factor] : seen) {
            const qreal wanted = progress ? std::clamp(*progress, PDFBackedImageView::minScaleFactor,
                                                       PDFBackedImageView::maxScaleFactor)
                                          : 1.0;
            QCOMPARE(factor, wanted);
        }
    }

    // A crop run shows the store's whole input until its result replaces it, whatever cut the
    // content view hands over.
    void cropRunShowsTheWholeInput()
    {
        Pane p;
        const QImage input = photo(200, 100);
        p.store.process(input, {}, true);
        p.waitUntilIdle();

        const QRectF rect(20, 10, 80, 60);
        p.store.setInputImageCropRect(rect);
        const QImage cut = cropImageInRect(input, rect);
        p.view.setInputImage(cut);
        std::optional<qint64> shownWhileRunning;
        connect(&p.store, &UpscaleStore::isRunningChanged, &p.view, [&] {
            if (p.store.isRunning())
                shownWhileRunning = p.shownKey();
        });
        p.store.process(cut, {}, false);
        QCOMPARE(p.store.inputImage().cacheKey(), input.cacheKey());
        QCOMPARE(shownWhileRunning, std::optional<qint64>(input.cacheKey()));
        p.waitUntilIdle();
        // Then the crop's result, with the crop's shape.
        const QImage result = p.store.displayedOutputImage();
        QCOMPARE(p.shownKey(), std::optional<qint64>(result.cacheKey()));
        QVERIFY(std::abs(qreal(result.width()) / result.height() - 80.0 / 60.0) < 0.05);
        QTRY_COMPARE_WITH_TIMEOUT(p.view.imageView()->coordinator().document()->pagePointSize(0),
                                  QSizeF(result.size()), 10000);
    }
};

QTEST_MAIN(TestOutputImageView)
#include "tst_outputimageview.moc"
