/*
 * Runs whole images through the image processor with small fixture models and reads size, colour,
 * alpha or error from the future it returns. The image is fitted into the model's square input,
 * and the enlarged output is cut back to the image's shape, which is where the expected sizes come
 * from. Transparency travels beside the colours and is put back on the result. Several tests also
 * require pendingCount to be zero once the futures have ended, so a call must remove its own entry
 * on success, failure and cancellation alike.
 */
#include "processing/ImageProcessor.h"

#include "processing/MaskComposite.h"

#include "image/ImageLoader.h"
#include "inference/InferenceError.h"
#include "inference/InferenceModel.h"

#include "PrintCapture.h"
#include "TestPaths.h"

#include <QTemporaryDir>
#include <QTest>

using namespace tolvera;
using testpaths::fixtureModel;

namespace {
std::shared_ptr<VisionModel> fixture(const QString &name)
{
    return VisionModel::make(InferenceModel::load(QUrl::fromLocalFile(fixtureModel(name))));
}

// The colour is set in ARGB32 and converted afterwards, so the grey, 64-bit and premultiplied
// variants all start from the same pixels.
QImage solid(int w, int h, QColor colour, QImage::Format format = QImage::Format_RGB32)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(colour);
    return image.convertToFormat(format);
}

// Waiting on result() rethrows the call's exception here, and the check gets it as a pointer to
// rethrow and sort by type. A type that the check does not catch goes on out of the test. QFAIL
// returns from this helper only, not from its caller.
template <typename F> void expectError(QFuture<QImage> future, F &&check)
{
    try {
        future.result();
        QFAIL("the call should have failed");
    } catch (...) {
        check(std::current_exception());
    }
}
} // namespace

class TestImageProcessor : public QObject
{
    Q_OBJECT
private slots:
    void overlappingCallsGetTheirOwnResults()
    {
        ImageProcessor processor;
        const auto model = fixture("upscaler16x4");
        // The capture must stand before the calls are made, or their start lines would be missing
        // from the counts below.
        PrintCapture capture;
        QList<QFuture<QImage>> calls;
        // All six calls are started before any result is read, so they overlap, and a colour of
        // its own for each call exposes two exchanged results.
        const QList<QColor> colours{Qt::red, Qt::green, Qt::blue, Qt::yellow, Qt::cyan, Qt::magenta};
        for (const QColor &c : colours)
            calls << processor.makeUpscale(solid(16, 16, c), model);
        for (int i = 0; i < calls.size(); ++i) {
            const QImage out = calls[i].result();
            QCOMPARE(out.size(), QSize(64, 64));
            QCOMPARE(QColor(out.pixel(32, 32)), colours[i]);
        }
        QCOMPARE(processor.pendingCount(), size_t(0));
        QCOMPARE(capture.lines().count("ip: start maker"), colours.size());
        // Completions run on the perform threads, never on the main thread.
        QCOMPARE(capture.lines().count("vision request on  false"), colours.size());
    }

    void resultIsCutBackToTheInputsShape_data()
    {
        QTest::addColumn<QImage>("input");
        QTest::addColumn<QSize>("expected");
        QTest::addColumn<QColor>("centre");   // the colour the model saw, as RGB

        QImage indexed(30, 20, QImage::Format_Indexed8);
        // The palette has a single entry and every pixel is index 0, so the colour can only be
        // right if the table is applied.
        indexed.setColorTable({qRgb(10, 200, 30)});
        indexed.fill(0);
        QImage translucent(40, 40, QImage::Format_ARGB32);
        translucent.fill(QColor(255, 0, 0, 128));

        // The long side becomes 2048 and the short side follows in proportion, rounded up to an
        // even number. 1000×600 gives 2048 × 0.6 = 1228.8, so 1230; 300×200 gives 1365.3, so 1366;
        // 1×4000 gives about 0.5, so 2, which keeps the thinnest image from vanishing.
        QTest::newRow("square 512") << solid(512, 512, Qt::white) << QSize(2048, 2048) << QColor(Qt::white);
        QTest::newRow("landscape 1000x600") << solid(1000, 600, Qt::red) << QSize(2048, 1230) << QColor(Qt::red);
        QTest::newRow("portrait 600x1000") << solid(600, 1000, Qt::blue) << QSize(1230, 2048) << QColor(Qt::blue);
        QTest::newRow("1x1") << solid(1, 1, Qt::green) << QSize(2048, 2048) << QColor(Qt::green);
        QTest::newRow("1x4000") << solid(1, 4000, Qt::white) << QSize(2, 2048) << QColor(Qt::white);
        QTest::newRow("4000x1") << solid(4000, 1, Qt::white) << QSize(2048, 2) << QColor(Qt::white);
        QTest::newRow("grayscale") << solid(300, 200, QColor(128, 128, 128), QImage::Format_Grayscale8) << QSize(2048, 1366)
                                   << QColor(128, 128, 128);
        QTest::newRow("16-bit") << solid(64, 64, QColor(40, 80, 160), QImage::Format_RGBX64) << QSize(2048, 2048)
                                << QColor(40, 80, 160);
        QTest::newRow("indexed") << indexed << QSize(2048, 1366) << QColor(10, 200, 30);
        // The colour under transparency is the colour, not the colour over black.
        QTest::newRow("alpha") << translucent << QSize(2048, 2048) << QColor(255, 0, 0);
    }
    void resultIsCutBackToTheInputsShape()
    {
        QFETCH(QImage, input);
        QFETCH(QSize, expected);
        QFETCH(QColor, centre);
        ImageProcessor processor;
        const QImage out = processor.makeUpscale(input, fixture("upscaler64to2048")).result();
        QCOMPARE(out.size(), expected);
        const QColor got = out.pixelColor(out.width() / 2, out.height() / 2);
        // One step per channel is allowed for rounding on the way through the model and back to 8
        // bits.
        QVERIFY2(std::abs(got.red() - centre.red()) <= 1 && std::abs(got.green() - centre.green()) <= 1 &&
                     std::abs(got.blue() - centre.blue()) <= 1,
                 qPrintable(got.name()));
        // No line of the letterbox's zero fill survives the cut.
        for (const QPoint p : {QPoint(0, 0), QPoint(out.width() - 1, out.height() - 1)})
            QCOMPARE(out.pixelColor(p), got);
    }

    void transparencyIsKept()
    {
        // A drawing on a transparent ground: transparent corners, a half-transparent band
        // across the middle, as a PNG file read through the application's loader.
        const QColor ink(200, 120, 40);
        QImage drawing(120, 80, QImage::Format_ARGB32);
        drawing.fill(ink);
        for (int y = 0; y < 80; ++y) {
            for (int x = 0; x < 120; ++x) {
                // The corners are 20×20 pixels of transparent black, and the band covers rows 32
                // to 47 over the full width. The rest stays opaque ink, so all three levels of
                // alpha occur in one image.
                const bool corner = (x < 20 || x >= 100) && (y < 20 || y >= 60);
                if (corner)
                    drawing.setPixel(x, y, qRgba(0, 0, 0, 0));
                else if (y >= 32 && y < 48)
                    drawing.setPixel(x, y, qRgba(ink.red(), ink.green(), ink.blue(), 128));
            }
        }
        QTemporaryDir dir;
        const QString file = dir.filePath("drawing.png");
        QVERIFY(drawing.save(file, "PNG"));
        const LoadedImage loaded = loadImage(file);
        QVERIFY2(!loaded.isNull(), qPrintable(loaded.error));

        ImageProcessor processor;
        const QImage out = processor.makeUpscale(loaded.image, fixture("upscaler64to2048")).result();
        QCOMPARE(out.size(), QSize(2048, 1366));
        QVERIFY(out.hasAlphaChannel());
        const int w = out.width(), h = out.height();
        const auto near = [](QColor got, QColor want, int tolerance) {
            return std::abs(got.red() - want.red()) <= tolerance && std::abs(got.green() - want.green()) <= tolerance &&
                   std::abs(got.blue() - want.blue()) <= tolerance;
        };
        // The point (200, 200) lies 200 × 120 / 2048, about 11.7 pixels, into the drawing, still
        // inside the 20-pixel corner, so the inner part of a corner is checked as well as its tip.
        for (const QPoint corner : {QPoint(0, 0), QPoint(w - 1, 0), QPoint(0, h - 1), QPoint(w - 1, h - 1), QPoint(200, 200)}) {
            // Reading a colour where alpha is zero needs an unpremultiplied result, because
            // premultiplying would have turned it into black.
            const QColor got = out.pixelColor(corner);
            QCOMPARE(got.alpha(), 0);
            // What the model saw there is the drawing's own colour bled outwards, not black.
            QVERIFY2(near(got, ink, 40), qPrintable(got.name()));
        }
        for (const QPoint inBand : {QPoint(w / 2, h / 2), QPoint(5, h / 2), QPoint(w - 5, h / 2)}) {
            const QColor got = out.pixelColor(inBand);
            QVERIFY2(std::abs(got.alpha() - 128) <= 3, qPrintable(QString::number(got.alpha())));
            QVERIFY2(near(got, ink, 3), qPrintable(got.name()));
        }
        // Row h / 6 is 227, about row 13 of the drawing: above the band and, at mid-width, between
        // the corners, so fully opaque.
        QCOMPARE(out.pixelColor(w / 2, h / 6).alpha(), 255);
        QVERIFY(near(out.pixelColor(w / 2, h / 6), ink, 2));

        // The background remover's mask multiplies that alpha.
        QImage halfMask(16, 16, QImage::Format_Grayscale8);
        // A mask of 128 halves the alpha: the corners stay 0, the band goes from 128 to 128 × 128
        // / 255, about 64, and the opaque part from 255 to 128.
        halfMask.fill(128);
        const QImage composite = blendWithMask(out, halfMask);
        QCOMPARE(qAlpha(composite.pixel(0, 0)), 0);
        QVERIFY(std::abs(qAlpha(composite.pixel(w / 2, h / 2)) - 64) <= 3);
        QVERIFY(std::abs(qAlpha(composite.pixel(w / 2, h / 6)) - 128) <= 2);

        // A mask result of a transparent input stays a plain mask.
        const QImage mask = processor.makeUpscale(out, fixture("segmenter16")).result();
        // The input still has transparency here, so putting it back on a mask would show as a
        // format other than 8-bit grey.
        QCOMPARE(mask.format(), QImage::Format_Grayscale8);
    }

    void opaqueInputGivesAnOpaqueResult_data()
    {
        QTest::addColumn<QImage>("input");
        QTest::newRow("no alpha channel") << solid(120, 80, QColor(30, 90, 200));
        // An alpha channel that is opaque everywhere is no transparency.
        QTest::newRow("opaque alpha channel") << solid(120, 80, QColor(30, 90, 200), QImage::Format_ARGB32_Premultiplied);
    }
    void opaqueInputGivesAnOpaqueResult()
    {
        QFETCH(QImage, input);
        ImageProcessor processor;
        const QImage out = processor.makeUpscale(input, fixture("upscaler64to2048")).result();
        QCOMPARE(out.format(), QImage::Format_RGB32);
        QCOMPARE(out.size(), QSize(2048, 1366));
        QCOMPARE(out.pixelColor(0, 0), QColor(30, 90, 200));
        // This is the last pixel of the 2048×1366 result. An exact match shows that none of the
        // letterbox fill was mixed into the edge.
        QCOMPARE(out.pixelColor(2047, 1365), QColor(30, 90, 200));
    }

    void modelWithoutImageOutput()
    {
        ImageProcessor processor;
        // The classifier runs without trouble but answers with three numbers, so the error is
        // about the result and not about the run.
        expectError(processor.makeUpscale(solid(8, 8, Qt::red), fixture("classifier")), [](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const ImageProcessor::ImageProcessorError &error) {
                QVERIFY(error == ImageProcessor::ImageProcessorError::invalidResult);
                QCOMPARE(QString(error.what()), QString("invalidResult"));
            }
        });
        QCOMPARE(processor.pendingCount(), size_t(0));
    }

    void performFailurePassesTheEnginesError()
    {
        // An empty bitmap cannot be performed at all; the caller gets the layer's own error.
        ImageProcessor processor;
        expectError(processor.makeUpscale(QImage(), fixture("upscaler16x4")), [](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const InferenceError &error) {
                QVERIFY(QString(error.what()).contains("empty"));
            }
        });
        QCOMPARE(processor.pendingCount(), size_t(0));
    }

    // A cancelled call ends as cancelled, not as a failed model, and others go on.
    void cancelledCallEndsCancelled()
    {
        ImageProcessor processor;
        const auto model = fixture("upscaler16x4");
        const CancellationToken cancel = CancellationToken::make();
        // Cancelled before the call is made, so the outcome does not depend on how fast the model
        // runs. The other call shares the model but has its own token and must be untouched.
        cancel.cancel();
        QFuture<QImage> cancelled = processor.makeUpscale(solid(16, 16, Qt::red), model, cancel);
        QFuture<QImage> other = processor.makeUpscale(solid(16, 16, Qt::blue), model, CancellationToken::make());
        expectError(cancelled, [](std::exception_ptr e) {
            // The empty handler is the expected ending. It comes before the general one because
            // handlers are tried in order and the general one reports a failure.
            try {
                std::rethrow_exception(e);
            } catch (const InferenceCancelled &) {
            } catch (const std::exception &error) {
                QFAIL(qPrintable(QString("ended with: ") + error.what()));
            }
        });
        QCOMPARE(QColor(other.result().pixel(32, 32)), QColor(Qt::blue));
        QCOMPARE(processor.pendingCount(), size_t(0));
    }

    void callsOutliveTheirRunner()
    {
        // Declared outside the block, so it outlives the processor, which may be destroyed while
        // the call is still running. The work must therefore not depend on the processor to
        // deliver its result.
        QFuture<QImage> pending;
        {
            ImageProcessor processor;
            pending = processor.makeUpscale(solid(16, 16, Qt::red), fixture("upscaler16x4"));
        }
        QCOMPARE(pending.result().size(), QSize(64, 64));
    }
};

QTEST_GUILESS_MAIN(TestImageProcessor)
#include "tst_imageprocessor.moc"
