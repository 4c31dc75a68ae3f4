/*
 * Drives a real UpscaleStore through complete, failed, superseded and cropped runs, a paste and
 * its resets, and checks ProgressTicker by itself. The store tests create the fixture resources
 * before the store, so the store is destroyed first. Results reach the store through the event
 * loop: a check right after a call sees the state set synchronously, and a check behind a QTRY
 * macro lets the loop run until the result is in. Steps that leave no state behind are checked
 * through the lines PrintCapture collects, so the wording of those printed lines is part of what
 * these tests fix.
 */
#include "store/UpscaleStore.h"

#include "store/ProgressTicker.h"

#include "concurrency/TaskPools.h"

#include "PrintCapture.h"
#include "RecordingLogger.h"
#include "StoreFixtures.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>

using namespace tolvera;
using storefixtures::fixtureResources;
using storefixtures::solid;

namespace {
// Spins the event loop while it polls, which loading needs in order to report its end; a blocking
// wait here would never see modelsLoaded() turn true.
void waitUntilLoaded(UpscaleStore &store)
{
    QTRY_VERIFY_WITH_TIMEOUT(store.modelsLoaded(), 10000);
}

// A run ends by printing one of two lines, so successes and failures are added up: with runs = 1,
// either a single "upscale took" or a single "Could not upscale" is enough. The isRunning() test
// alone would also hold before a run has started.
bool finished(const UpscaleStore &store, const PrintCapture &capture, int runs)
{
    return !store.isRunning() &&
           capture.linesStartingWith("upscale took").size() + capture.linesStartingWith("Could not upscale").size() >=
               runs;
}
} // namespace

class TestUpscaleStore : public QObject
{
    Q_OBJECT
private slots:
    void defaults()
    {
        // Held in a named local so that it lasts until the end of the test; a discarded temporary
        // would be destroyed before the store is even created.
        const auto resources = fixtureResources();
        UpscaleStore store;
        QVERIFY(!store.modelsLoaded());
        QVERIFY(!store.isRunning());
        QVERIFY(!store.removeBg());
        QCOMPARE(store.upscalerModel(), AvailableModel::photoUpscaler);
        QVERIFY(store.inputImage().isNull() && store.outputImage().isNull() &&
                store.outputImageNoBackground().isNull());
        QVERIFY(!store.targetSize() && !store.rating() && !store.upscaleTookMS() && !store.progressScale() &&
                !store.inputImageCropRect());
        QVERIFY(!store.exportMetadata() && !store.suggestedFilename());
        // Lets loading finish while the store and the fixture resources still exist, although
        // nothing is checked afterwards.
        waitUntilLoaded(store);
    }

    // Follows one run with background removal from the call to the end of the size animation. The
    // 40 by 30 input comes out of the fixture model as 64 by 48, while the display size is fitted
    // to 2048 by 1536, so output pixels and target size are separate quantities here.
    void wholeRun()
    {
        const auto resources = fixtureResources();
        UpscaleStore store;
        waitUntilLoaded(store);
        PrintCapture capture;
        QList<QSizeF> sizes;
        // Connected before process() so that the first size is recorded too. A cleared target size
        // also emits the signal and has no value to read, hence the test before the dereference.
        connect(&store, &UpscaleStore::targetSizeChanged, this, [&] {
            if (store.targetSize())
                sizes << *store.targetSize();
        });
        QString firstStage;
        store.setRemoveBg(true);
        connect(&store, &UpscaleStore::outputImageChanged, this, [&] {
            // The enlargement is out before the background-free copy, and with the switch on
            // nothing is displayed yet. (The progress bar ends in the same turn of the event loop,
            // just after; it is checked once the run is over.)
            if (store.outputImage().isNull() || !firstStage.isEmpty())
                return;
            // The four flags are packed into one string so that a mismatch shows the whole state
            // at once. They have to be read inside the slot, because by the time the test function
            // continues the second image may already be there.
            firstStage = QString("no background %1, displayed %2, metadata %3, running %4")
                             .arg(!store.outputImageNoBackground().isNull())
                             .arg(!store.displayedOutputImage().isNull())
                             .arg(store.exportMetadata().has_value())
                             .arg(store.isRunning());
        });

        store.process(solid(40, 30, Qt::red), QUrl::fromLocalFile("/photos/beach.jpg"), true);
        QVERIFY(store.isRunning());
        // The animation starts from an empty size set synchronously by process(), so this has to
        // be read before the event loop runs again.
        QCOMPARE(store.targetSize(), std::optional<QSizeF>(QSizeF(0, 0)));
        QVERIFY(!store.exportMetadata());

        QTRY_VERIFY_WITH_TIMEOUT(!store.outputImageNoBackground().isNull() && !store.isRunning(), 10000);
        QCOMPARE(firstStage, QString("no background 0, displayed 0, metadata 1, running 1"));
        QVERIFY(!store.progressScale());
        QCOMPARE(store.outputImage().size(), QSize(64, 48));
        // Equal cache keys mean that both calls return the same shared image, which is stricter
        // than equal pixels: the displayed image is the background-free one itself, because the
        // switch is on.
        QCOMPARE(store.displayedOutputImage().cacheKey(), store.outputImageNoBackground().cacheKey());
        QVERIFY(store.upscaleTookMS().has_value());
        // The name comes from the URL given to process(), with ".jpg" dropped before the suffix is
        // added.
        QCOMPARE(store.suggestedFilename(), std::optional<QString>("beach - Tolvera.png"));
        QCOMPARE(store.exportMetadata()->inputWidth, 40);
        QCOMPARE(store.exportMetadata()->outputWidth, 64);
        QCOMPARE(store.exportMetadata()->modelName, QString("Photo"));

        // The size animation reaches the fitted size, and observers see the sizes on the way.
        QTRY_COMPARE_WITH_TIMEOUT(store.targetSize(), std::optional<QSizeF>(QSizeF(2048, 1536)), 5000);
        // A jump from (0, 0) straight to the final size would give two entries, so more than five
        // shows that steps in between were published.
        QVERIFY2(sizes.size() > 5, qPrintable(QString::number(sizes.size())));
        const QStringList lines = capture.lines();
        QCOMPARE(lines.first(), QString("reset - ev? true"));
        // The scale is the fitted width over the input width: 2048 / 40 = 51.2, and 30 * 51.2
        // gives the height of 1536.
        QVERIFY(lines.contains("anim: scale 51.2"));
        QCOMPARE(capture.linesStartingWith("upscale took ").size(), 1);
    }

    // Starts a run while the models are still missing. The run has to fail with a message naming
    // the model, leave the input in place and produce no output.
    void runBeforeLoadingEnds()
    {
        const auto resources = fixtureResources();
        RecordingLogger events;
        UpscaleStore store;
        PrintCapture capture;
        // Loading is reported through the event loop, so it cannot have ended yet.
        store.process(solid(512, 256, Qt::blue), {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(finished(store, capture, 1), 10000);
        QCOMPARE(capture.linesStartingWith("Could not upscale").size(), 1);
        QVERIFY2(capture.linesStartingWith("Could not upscale").first().contains("photoUpscaler"),
                 qPrintable(capture.linesStartingWith("Could not upscale").first()));
        // Background removal works on the enlargement, so without one its step must not even
        // start.
        QVERIFY(capture.linesStartingWith("ip: start maker").isEmpty());
        QCOMPARE(store.inputImage().size(), QSize(512, 256));
        QVERIFY(store.outputImage().isNull());

        // With no result to end it, the zoom runs through all six values and stays at the last.
        QTRY_COMPARE_WITH_TIMEOUT(capture.linesStartingWith("anim: progresscale").size(), 6, 3000);
        // The zoom is four times the progress, for example 0.2 * 4 = 0.8, and ends at 4.0.
        QCOMPARE(
            capture.linesStartingWith("anim: progresscale"),
            QStringList(
                {"anim: progresscale Optional(0.0) progress: 0.0", "anim: progresscale Optional(0.8) progress: 0.2",
                 "anim: progresscale Optional(1.6) progress: 0.4", "anim: progresscale Optional(2.4) progress: 0.6",
                 "anim: progresscale Optional(3.2) progress: 0.8", "anim: progresscale Optional(4.0) progress: 1.0"}));
        QCOMPARE(store.progressScale(), std::optional<double>(4.0));
        QVERIFY(!store.isRunning());
        waitUntilLoaded(store);
    }

    void staleRunsPublishNothing_data()
    {
        QTest::addColumn<bool>("thenReset");
        QTest::newRow("a new image during a run") << false;
        QTest::newRow("reset during a run") << true;
    }
    // Starts a red run and overtakes it at once, with a green run or with a reset. The colour of
    // the published pixel tells which run a result belongs to.
    void staleRunsPublishNothing()
    {
        QFETCH(bool, thenReset);
        const auto resources = fixtureResources();
        UpscaleStore store;
        waitUntilLoaded(store);
        PrintCapture capture;
        QList<QColor> published;
        connect(&store, &UpscaleStore::outputImageChanged, this, [&] {
            // Clearing the output emits the same signal with a null image, which has no pixel to
            // read and is not a published result.
            if (!store.outputImage().isNull())
                published << store.outputImage().pixelColor(0, 0);
        });
        QList<bool> running;
        connect(&store, &UpscaleStore::isRunningChanged, this, [&] { running << store.isRunning(); });

        // Both calls happen before the event loop runs, so the first run's hand-overs can
        // only arrive after it went stale.
        store.process(solid(16, 16, Qt::red), {}, true);
        if (thenReset)
            store.reset(true);
        else
            store.process(solid(16, 16, Qt::green), {}, true);

        // The stale run is cancelled and may stop before or after its model ran; either way
        // its task ends, and only the current run's result is ever published.
        QVERIFY(userInitiatedPool().waitForDone(10000));
        // After a reset there is no result to wait for, so the condition holds at once and the
        // wait below does the work.
        QTRY_VERIFY_WITH_TIMEOUT(thenReset || !store.outputImageNoBackground().isNull(), 10000);
        QTest::qWait(200); // let any late hand-over of the stale run arrive
        if (thenReset) {
            QVERIFY(published.isEmpty());
            QVERIFY(store.inputImage().isNull() && store.outputImage().isNull());
            QVERIFY(!store.isRunning());
            QCOMPARE(running, QList<bool>({true, false}));
        } else {
            // Comparing the whole list also catches a green result that is published twice, not
            // just a red one.
            QCOMPARE(published, QList<QColor>({QColor(Qt::green)}));
            // The running state never dropped between the two runs.
            QCOMPARE(running.last(), false);
            QCOMPARE(running.count(false), 2); // the second run's reset, then its end
        }
    }

    // Runs a full image first and then a cut of it, to show what a run with `false` as its last
    // argument keeps: the input image, the crop rectangle and the name taken from the first URL,
    // although the second call passes an empty one.
    void cropRunsOnTheCut()
    {
        const auto resources = fixtureResources();
        UpscaleStore store;
        waitUntilLoaded(store);
        const QImage whole = solid(4000, 3000, Qt::white);
        store.process(whole, QUrl::fromLocalFile("/photos/notes"), true);
        QTRY_VERIFY_WITH_TIMEOUT(!store.isRunning(), 10000);

        // Created after the first run, so that the first captured line belongs to the second run.
        PrintCapture capture;
        store.setInputImageCropRect(QRectF(100, 200, 1000, 500));
        const QImage cut = store.croppedInputImage();
        QCOMPARE(cut.size(), QSize(1000, 500));
        store.process(cut, {}, false);
        QCOMPARE(capture.lines().first(), QString("reset - ev? false"));
        QTRY_VERIFY_WITH_TIMEOUT(!store.isRunning() && !store.outputImageNoBackground().isNull(), 10000);
        QCOMPARE(store.inputImage().size(), QSize(4000, 3000));
        QCOMPARE(store.inputImageCropRect(), std::optional<QRectF>(QRectF(100, 200, 1000, 500)));
        QCOMPARE(store.suggestedFilename(), std::optional<QString>("notes - Tolvera.png"));
        // The scale is worked out from the cut, not from the whole input: 2048 / 1000 = 2.048, and
        // 500 * 2.048 = 1024 for the height.
        QVERIFY(capture.lines().contains("anim: scale 2.048"));
        QTRY_COMPARE_WITH_TIMEOUT(store.targetSize(), std::optional<QSizeF>(QSizeF(2048, 1024)), 5000);
        // Metadata describes the whole input, not the cut.
        QCOMPARE(store.exportMetadata()->inputWidth, 4000);

        // Cuts that miss the input, or reach past it.
        store.setInputImageCropRect(QRectF(5000, 5000, 10, 10));
        QVERIFY(store.croppedInputImage().isNull());
        // The rectangle is clipped to the image: from 3900 to the edge at 4000 and from 2900 to
        // 3000 leaves 100 by 100.
        store.setInputImageCropRect(QRectF(3900, 2900, 500, 500));
        QCOMPARE(store.croppedInputImage().size(), QSize(100, 100));

        // Reset keeps the switch, the model and the zoom factor.
        store.setRemoveBg(true);
        // Set to something other than the default, since a reset that restored the default model
        // would otherwise pass unnoticed.
        store.setUpscalerModel(AvailableModel::graphicUpscaler);
        store.reset(true);
        QVERIFY(store.inputImage().isNull() && !store.inputImageCropRect() && store.droppedURL().isEmpty());
        QVERIFY(store.removeBg());
        QCOMPARE(store.upscalerModel(), AvailableModel::graphicUpscaler);
    }

    // A null image is turned away before the reset, as the missing "reset" line shows, so such a
    // call cannot wipe an earlier result.
    void noImageDoesNothing()
    {
        const auto resources = fixtureResources();
        UpscaleStore store;
        waitUntilLoaded(store);
        PrintCapture capture;
        store.process(QImage(), {}, false);
        QVERIFY(capture.lines().isEmpty());
        QVERIFY(!store.isRunning() && !store.targetSize());
    }

    void paste()
    {
        const auto resources = fixtureResources();
        UpscaleStore store;
        waitUntilLoaded(store);
        RecordingLogger events;
        PrintCapture capture;

        // Text alone must leave no trace: no printed line, no event and no input.
        QGuiApplication::clipboard()->setText("just words");
        store.pasteImage();
        QVERIFY(capture.lines().isEmpty());
        QVERIFY(events.events().isEmpty());
        QVERIFY(store.inputImage().isNull());

        auto *data = new QMimeData;
        data->setImageData(solid(24, 24, Qt::yellow));
        // The clipboard takes ownership of the data, so the test must not delete it.
        QGuiApplication::clipboard()->setMimeData(data);
        store.pasteImage();
        QCOMPARE(store.inputImage().size(), QSize(24, 24));
        QCOMPARE(events.names(), QStringList({"import"}));
        QCOMPARE(events.events().first().second.value("location").toString(), QString("paste"));
        // A pasted image has no URL, so the extension key is absent rather than empty, and there
        // is no name to suggest.
        QVERIFY(!events.events().first().second.contains("file extension"));
        QVERIFY(!store.suggestedFilename());
        QTRY_VERIFY_WITH_TIMEOUT(!store.isRunning(), 10000);
    }

    void tickerYieldsSixValues()
    {
        ProgressTicker ticker;
        QSignalSpy values(&ticker, &ProgressTicker::value);
        QSignalSpy done(&ticker, &ProgressTicker::finished);
        ticker.start();
        // The spy runs the event loop while it waits and notices only a signal emitted during that
        // wait, so the ticker has to finish after start() has returned.
        QVERIFY(done.wait(3000));
        QList<double> got;
        for (const auto &args : values)
            got << args.at(0).toDouble();
        QCOMPARE(got, QList<double>({0.0, 0.2, 0.4, 0.6, 0.8, 1.0}));
    }
};

// The clipboard in paste() needs a GUI application object, which this macro creates. The moc file
// is included below because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestUpscaleStore)
#include "tst_upscalestore.moc"
