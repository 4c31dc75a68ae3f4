/*
 * Locates and loads one compiled model; both members name the same resource, so change the two
 * strings together.
 */
#include "realesrgan512.h"

namespace tolvera {

QUrl realesrgan512::urlOfModelInThisBundle()
{
    return compiledModelUrl(QStringLiteral("realesrgan512"));
}

realesrgan512::realesrgan512(const ModelConfiguration &configuration)
    : model(loadCompiledModel(QStringLiteral("realesrgan512"), configuration, {"input", 3, 4, "a 4x upscaler"}))
{
}

} // namespace tolvera
