/*
 * Turns a model kind into its names and into a freshly loaded, wrapped model. The one-argument
 * loadModel reads the configuration on each call and passes it to the two-argument one, which
 * picks the class to construct; a caller loading several kinds can read the configuration once and
 * reuse it.
 */
#include "ISNetGeneral.h"
#include "ModelStore.h"
#include "realesrgan512.h"
#include "realesrganAnime512.h"

#include "Configuration.h"

namespace tolvera {

const char *displayName(AvailableModel kind)
{
    switch (kind) {
    case AvailableModel::photoUpscaler:
        return "Photo";
    case AvailableModel::graphicUpscaler:
        return "Graphic";
    case AvailableModel::backgroundRemover:
        return "Background remover";
    }
    // Reached only by a value outside the enum, so callers get an empty string and not a null
    // pointer.
    return "";
}

const char *caseName(AvailableModel kind)
{
    switch (kind) {
    case AvailableModel::photoUpscaler:
        return "photoUpscaler";
    case AvailableModel::graphicUpscaler:
        return "graphicUpscaler";
    case AvailableModel::backgroundRemover:
        return "backgroundRemover";
    }
    return "";
}

ModelConfiguration configuredModelConfiguration()
{
    const Configuration config = Configuration::load();
    ModelConfiguration configuration;
    const QString engine = config.inferenceEngine();
    // A string that matches none of these leaves the default of ModelConfiguration in place and
    // raises no error; the precision below is treated likewise.
    if (engine == QLatin1String("onednn"))
        configuration.engine = InferenceEngineChoice::onednn;
    else if (engine == QLatin1String("opencv"))
        configuration.engine = InferenceEngineChoice::opencv;
    const QString precision = config.inferencePrecision();
    if (precision == QLatin1String("fp32"))
        configuration.precision = InferencePrecision::fp32;
    else if (precision == QLatin1String("bf16"))
        configuration.precision = InferencePrecision::bf16;
    configuration.threadCount = config.inferenceThreads();
    return configuration;
}

std::shared_ptr<VisionModel> loadModel(AvailableModel kind)
{
    return loadModel(kind, configuredModelConfiguration());
}

std::shared_ptr<VisionModel> loadModel(AvailableModel kind, const ModelConfiguration &configuration)
{
    switch (kind) {
    case AvailableModel::photoUpscaler:
        // The realesrgan512 object is a temporary that ends with this statement; shared ownership
        // of its model is what can outlast it.
        return VisionModel::make(realesrgan512(configuration).model);
    case AvailableModel::graphicUpscaler:
        return VisionModel::make(realesrganAnime512(configuration).model);
    case AvailableModel::backgroundRemover:
        return VisionModel::make(ISNetGeneral(configuration).model);
    }
    throw InferenceError("Unknown model kind.");
}

} // namespace tolvera
