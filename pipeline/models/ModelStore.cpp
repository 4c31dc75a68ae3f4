#include "ModelStore.h"

#include "concurrency/TaskPools.h"
#include "diagnostics/Print.h"

#include <QPromise>
#include <QThreadPool>

#include <chrono>

namespace tolvera {

std::shared_ptr<ModelStore> ModelStore::create(ModelStoreDelegate *delegate)
{
    std::shared_ptr<ModelStore> store(new ModelStore);
    store->delegate = delegate;
    // A plain promise rather than QtConcurrent::run: a waiter on a QtConcurrent future may
    // run the task itself, and loading must never happen on the caller's thread.
    auto done = std::make_shared<QPromise<void>>();
    store->m_loading = done->future();
    done->start();
    // The task keeps the store alive until it has ended.
    userInitiatedPool().start([store, done] {
        store->loadAllModels();
        done->finish();
    });
    return store;
}

std::shared_ptr<VisionModel> ModelStore::loadedModel(AvailableModel kind) const
{
    if (!hasLoaded())
        return nullptr;
    const auto it = models.find(kind);
    return it == models.end() ? nullptr : it->second;
}

void ModelStore::loadAllModels()
{
    const auto start = std::chrono::steady_clock::now();
    models.clear();
    print("ms: Adding models");
    const ModelConfiguration configuration = configuredModelConfiguration();
    for (AvailableModel kind : allCases) {
        print("adding", caseName(kind));
        try {
            models[kind] = loadModel(kind, configuration);
            const InferenceModel &model = *models[kind]->model();
            if (model.engineNote().empty())
                print("ms:", caseName(kind), "on", model.engineName(), model.precisionName());
            else
                print("ms:", caseName(kind), "on", model.engineName(), model.precisionName() + std::string(" (") +
                      model.engineNote() + ")");
        } catch (const std::exception &error) {
            print("couldn't store model", error.what());
            break;
        }
    }
    // Published before the delegate hears of it, so whoever it tells finds the map complete.
    m_loaded.store(true, std::memory_order_release);
    if (delegate)
        delegate->modelStoreDidLoadModels();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    print("modelstore init ms: ", uint64_t(elapsed.count()) / 1'000'000u);
}

} // namespace tolvera
