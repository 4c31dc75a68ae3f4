#include "CompiledModel.h"

#include "resources/ResourceLocator.h"

#include <QDir>

namespace tolvera {

QUrl compiledModelUrl(const QString &resourceName)
{
    return urlForResource(resourceName, QStringLiteral("onnx"));
}

std::shared_ptr<InferenceModel> loadCompiledModel(const QString &resourceName, const ModelConfiguration &configuration)
{
    const QUrl url = compiledModelUrl(resourceName);
    if (url.isEmpty())
        throw InferenceError("The model resource \"" + resourceName.toStdString() + ".onnx\" is not in " +
                             QDir::toNativeSeparators(resourceDirectory()).toStdString() + ".");
    return InferenceModel::load(url, configuration);
}

} // namespace tolvera
