// One whole run of the store on the shipped models, as the window drives it.

#include "store/UpscaleStore.h"

#include "PrintCapture.h"
#include "TestPaths.h"

#include "concurrency/TaskPools.h"
#include "inference/InferenceError.h"

#include <QElapsedTimer>
#include <QTest>

#include <string>

using namespace tolvera;

class TestStoreRealModels : public QObject
{
    Q_OBJECT
private slots:
    void wholeRun()
    {
        UpscaleStore store;
        QTRY_VERIFY_WITH_TIMEOUT(store.modelsLoaded(), 30000);
        QCOMPARE(int(store.modelStore()->models.size()), 3);

        PrintCapture capture;
        const QImage photo = testpaths::loadSample("coffee.png");
        store.setUpscalerModel(AvailableModel::graphicUpscaler);
        store.process(photo, QUrl::fromLocalFile(testpaths::sampleImage("coffee.png")), true);
        QTRY_VERIFY_WITH_TIMEOUT(!store.isRunning(), 120000);

        QCOMPARE(store.outputImage().size(), QSize(2048, 1366));
        const QImage cutOut = store.outputImageNoBackground();
        QCOMPARE(cutOut.size(), store.outputImage().size());
        QCOMPARE(qAlpha(cutOut.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(cutOut.pixel(2047, 1365)), 0);
        QVERIFY(qAlpha(cutOut.pixel(2048 * 2 / 5, 683)) >= 200);   // the cup
        store.setRemoveBg(true);
        QCOMPARE(store.displayedOutputImage().cacheKey(), cutOut.cacheKey());

        const auto metadata = store.exportMetadata();
        QVERIFY(metadata);
        QCOMPARE(metadata->modelName, QString("Graphic"));
        QCOMPARE(metadata->ratioString, QString("1024:683"));
        QCOMPARE(store.suggestedFilename(), std::optional<QString>("coffee - Tolvera.png"));
        QVERIFY(capture.linesStartingWith("Could not upscale").isEmpty());
        QCOMPARE(capture.lines().count("ip: start maker"), 2);
    }

    // A new image while a run is in its forward pass, and another one before that got its
    // turn: the first run is cancelled, the second never runs its model, and the last
    // image's result comes no later than its own run's time plus what the engine needs to
    // let go of the first run.
    void supersededRunsDoNotPileUp()
    {
        UpscaleStore store;
        QTRY_VERIFY_WITH_TIMEOUT(store.modelsLoaded(), 30000);
        store.setUpscalerModel(AvailableModel::graphicUpscaler);
        const QImage first = testpaths::loadSample("coffee.png");
        const QImage second = testpaths::loadSample("astronaut.png");
        const QImage last = testpaths::loadSample("chelsea.png");

        // The last image alone, for its own run's time.
        QElapsedTimer clock;
        clock.start();
        store.process(last, {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(!store.outputImage().isNull(), 120000);
        const qint64 ownRun = clock.elapsed();
        const QSize ownSize = store.outputImage().size();
        QTRY_VERIFY_WITH_TIMEOUT(!store.isRunning(), 120000);

        PrintCapture capture;
        store.process(first, {}, true);
        QTRY_COMPARE_WITH_TIMEOUT(capture.lines().count("ip: start maker"), 1, 10000);
        QTest::qWait(500); // inside the first run's forward pass, which takes seconds
        store.process(second, {}, true);
        clock.restart();
        store.process(last, {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(!store.outputImage().isNull(), 120000);
        const qint64 lastRun = clock.elapsed();
        QCOMPARE(store.outputImage().size(), ownSize);
        QTRY_VERIFY_WITH_TIMEOUT(!store.isRunning(), 120000);
        QVERIFY(userInitiatedPool().waitForDone(120000));

        // Only the last image's enlargement ran to its end; the stale ones said nothing.
        QCOMPARE(capture.linesStartingWith("upscale took").size(), 1);
        QVERIFY(capture.linesStartingWith("Could not upscale").isEmpty());
        const std::string engine = store.modelStore()->models.at(AvailableModel::graphicUpscaler)->model()->engineName();
        qInfo("own run %lld ms; after two superseded runs %lld ms (%s engine)", ownRun, lastRun, engine.c_str());
        // Two runs of one image differ by a few percent on a shared machine, and the run after
        // a cancelled one touches its arena's pages afresh (up to a second on a busy machine).
        // The fault this guards, waiting behind a stale run, costs at least one more run.
        const qint64 noise = ownRun / 4;
        if (engine == "opencv") {
            // This engine cannot leave a forward pass: the last run waits for the first one's
            // end (up to one run more), but not for the second's (which would make three).
            QVERIFY2(lastRun <= 2 * ownRun + ownRun / 2, qPrintable(QString("%1 ms").arg(lastRun)));
        } else {
            QVERIFY2(lastRun <= ownRun + 100 + noise, qPrintable(QString("%1 ms").arg(lastRun)));
        }
    }

    // A cancelled run gives the engine back within 100 ms.
    void cancelledRunReleasesTheEngine()
    {
        const std::shared_ptr<VisionModel> model = loadModel(AvailableModel::graphicUpscaler);
        if (std::string(model->model()->engineName()) == "opencv")
            QSKIP("the OpenCV engine can only abandon a run inside its forward pass, not stop it");
        ImageProcessor processor;
        const CancellationToken cancel = CancellationToken::make();
        QFuture<QImage> run = processor.makeUpscale(testpaths::loadSample("coffee.png"), model, cancel);
        QTest::qWait(1000);
        QVERIFY(!run.isFinished());
        QElapsedTimer clock;
        clock.start();
        cancel.cancel();
        try {
            run.waitForFinished();   // rethrows the run's exception
        } catch (const InferenceCancelled &) {
        }
        const qint64 released = clock.elapsed();
        qInfo("released %lld ms after the cancel", released);
        QVERIFY_THROWS_EXCEPTION(InferenceCancelled, run.result());
        QVERIFY2(released <= 100, qPrintable(QString("%1 ms").arg(released)));
        // The model is ready for the next run.
        QCOMPARE(processor.makeUpscale(testpaths::loadSample("coffee.png"), model).result().size(), QSize(2048, 1366));
    }
};

QTEST_MAIN(TestStoreRealModels)
#include "tst_storerealmodels.moc"
