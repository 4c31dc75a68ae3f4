/*
 * Ties the background remover to its ONNX file, requiring input "x_1" and one output channel at
 * the input's size.
 */
#include "ISNetGeneral.h"

namespace tolvera {

QUrl ISNetGeneral::urlOfModelInThisBundle()
{
    return compiledModelUrl(QStringLiteral("ISNetGeneral"));
}

ISNetGeneral::ISNetGeneral(const ModelConfiguration &configuration)
    : model(loadCompiledModel(QStringLiteral("ISNetGeneral"), configuration, {"x_1", 1, 1, "a background remover"}))
{
}

} // namespace tolvera
