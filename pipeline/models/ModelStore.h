#pragma once

#include "inference/VisionModel.h"

#include <QFuture>

#include <array>
#include <atomic>
#include <map>
#include <memory>

namespace tolvera {

// Told once, on the loading thread, when the model store has tried all its models.
class ModelStoreDelegate
{
public:
    virtual ~ModelStoreDelegate() = default;
    virtual void modelStoreDidLoadModels() = 0;
};

// Loads the three models once, in the background, and keeps them until exit.
class ModelStore : public std::enable_shared_from_this<ModelStore>
{
public:
    enum class AvailableModel { photoUpscaler, graphicUpscaler, backgroundRemover };

    // Records the delegate, then starts loading; the delegate may be null.
    static std::shared_ptr<ModelStore> create(ModelStoreDelegate *delegate);

    // Written only by the loading task before the delegate is told; read it only after that.
    std::map<AvailableModel, std::shared_ptr<VisionModel>> models;

    // Not owned: the delegate owns the model store and waits for loading() before it goes.
    ModelStoreDelegate *delegate = nullptr;

    // Finishes when the loading task has ended, the delegate call included.
    QFuture<void> loading() const { return m_loading; }

    // True from the moment the map is complete, just before the delegate is told.
    bool hasLoaded() const { return m_loaded.load(std::memory_order_acquire); }

    // The loaded model of a kind; null while loading goes on and for a kind that failed to
    // load. Looks into the map only after loading has ended, never while the loader writes.
    std::shared_ptr<VisionModel> loadedModel(AvailableModel kind) const;

private:
    ModelStore() = default;
    void loadAllModels();

    QFuture<void> m_loading;
    std::atomic<bool> m_loaded{false};
};

using AvailableModel = ModelStore::AvailableModel;

inline constexpr std::array<AvailableModel, 3> allCases{AvailableModel::photoUpscaler, AvailableModel::graphicUpscaler,
                                                         AvailableModel::backgroundRemover};

// "Photo", "Graphic", "Background remover".
const char *displayName(AvailableModel kind);

// The case name, as diagnostics print a kind.
const char *caseName(AvailableModel kind);

// Loads the kind's model afresh and wraps it for vision requests. Throws InferenceError.
std::shared_ptr<VisionModel> loadModel(AvailableModel kind);
// The engine and precision the configuration and environment ask for (automatic by default).
ModelConfiguration configuredModelConfiguration();

// The same with the engine, precision and thread count given, for comparing them.
std::shared_ptr<VisionModel> loadModel(AvailableModel kind, const ModelConfiguration &configuration);

} // namespace tolvera
