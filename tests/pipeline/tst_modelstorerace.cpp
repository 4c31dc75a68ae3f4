// Built with -fsanitize=thread: runs ask the model store for their models from the moment
// it is made, while its loading task still fills the map. A look into the map before
// loading is known to have ended is a data race, which the sanitizer reports, and a report
// fails the test (the sanitizer's exit code).
#include "models/ModelStore.h"

#include "TestPaths.h"

#include <QElapsedTimer>
#include <QTest>

#include <thread>
#include <vector>

using namespace tolvera;
using testpaths::fixtureModel;

class TestModelStoreRace : public QObject
{
    Q_OBJECT
private slots:
    void runsBeforeLoadingEnds()
    {
        const testpaths::ScopedResourceDir resources({{"realesrgan512.onnx", fixtureModel("upscaler16x4")},
                                                      {"realesrganAnime512.onnx", fixtureModel("upscaler16x4")},
                                                      {"ISNetGeneral.onnx", fixtureModel("segmenter16")}});
        const std::shared_ptr<ModelStore> store = ModelStore::create(nullptr);
        // Several runs at once, as a drop, a paste and a crop may start them, each asking for
        // its upscaler and the background remover until loading has ended.
        std::vector<std::thread> runs;
        std::atomic<int> missing{0};
        for (int i = 0; i < 3; ++i) {
            runs.emplace_back([&store, &missing] {
                QElapsedTimer clock;
                clock.start();
                while (!store->hasLoaded() && clock.elapsed() < 30000) {
                    if (!store->loadedModel(AvailableModel::photoUpscaler) ||
                        !store->loadedModel(AvailableModel::backgroundRemover))
                        missing.fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
        for (std::thread &run : runs)
            run.join();
        QVERIFY(store->hasLoaded());
        QVERIFY(missing.load() > 0); // the runs did start before loading had ended
        for (AvailableModel kind : allCases)
            QVERIFY(store->loadedModel(kind));
        store->loading().waitForFinished();
    }
};

QTEST_GUILESS_MAIN(TestModelStoreRace)
#include "tst_modelstorerace.moc"
