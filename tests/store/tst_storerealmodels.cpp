// One whole run of the store on the shipped models, as the window drives it.

#include "store/UpscaleStore.h"

#include "PrintCapture.h"
#include "TestPaths.h"

#include <QTest>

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
};

QTEST_MAIN(TestStoreRealModels)
#include "tst_storerealmodels.moc"
