/*
 * Locates and loads one compiled model by a resource name that both members repeat and that must
 * stay identical.
 */
#include "realesrganAnime512.h"

namespace tolvera {

QUrl realesrganAnime512::urlOfModelInThisBundle()
{
    return compiledModelUrl(QStringLiteral("realesrganAnime512"));
}

realesrganAnime512::realesrganAnime512(const ModelConfiguration &configuration)
    : model(loadCompiledModel(QStringLiteral("realesrganAnime512"), configuration, {"input", 3, 4, "a 4x upscaler"}))
{
}

} // namespace tolvera
