#include "InferenceModel.h"

#include <QFile>
#include <QFileInfo>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

namespace tolvera {

struct InferenceModel::Engine {
    cv::dnn::Net net;
    std::vector<std::string> outputNames;
    std::mutex runMutex;
};

InferenceModel::InferenceModel(QString path, OnnxModelInfo info, std::unique_ptr<Engine> engine)
    : m_path(std::move(path)), m_info(std::move(info)), m_engine(std::move(engine))
{
}

InferenceModel::~InferenceModel() = default;

std::shared_ptr<InferenceModel> InferenceModel::load(const QUrl &url, const ModelConfiguration &configuration)
{
    const QString path = url.isLocalFile() ? url.toLocalFile() : url.toString();
    if (url.isEmpty() || !url.isLocalFile())
        throw InferenceError("The model could not be found: no model file was given.");
    const QFileInfo file(path);
    if (!file.exists())
        throw InferenceError("The model file \"" + path.toStdString() + "\" does not exist.");

    QFile handle(path);
    if (!handle.open(QIODevice::ReadOnly))
        throw InferenceError("The model file \"" + path.toStdString() + "\" could not be opened: " +
                             handle.errorString().toStdString());
    std::optional<OnnxModelInfo> info;
    if (handle.size() > 0) {
        // Mapped, not read: the weights are large and only the graph's interface is wanted.
        if (uchar *bytes = handle.map(0, handle.size())) {
            info = parseOnnxModelInfo(bytes, size_t(handle.size()));
            handle.unmap(bytes);
        }
    }
    if (!info)
        throw InferenceError("The model file \"" + path.toStdString() + "\" is not a valid ONNX model.");

    auto engine = std::make_unique<Engine>();
    try {
        engine->net = cv::dnn::readNetFromONNX(path.toStdString());
    } catch (const cv::Exception &e) {
        throw InferenceError("The model file \"" + path.toStdString() + "\" could not be read: " + e.msg);
    }
    if (engine->net.empty())
        throw InferenceError("The model file \"" + path.toStdString() + "\" holds no network.");
    engine->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    engine->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    if (configuration.threadCount > 0)
        cv::setNumThreads(configuration.threadCount);
    for (const auto &output : info->outputs)
        engine->outputNames.push_back(output.name);
    if (engine->outputNames.empty())
        engine->outputNames = engine->net.getUnconnectedOutLayersNames();

    return std::shared_ptr<InferenceModel>(new InferenceModel(path, std::move(*info), std::move(engine)));
}

std::vector<cv::Mat> InferenceModel::predict(const cv::Mat &inputBlob) const
{
    std::lock_guard lock(m_engine->runMutex);
    std::vector<cv::Mat> outputs;
    try {
        m_engine->net.setInput(inputBlob);
        m_engine->net.forward(outputs, m_engine->outputNames);
    } catch (const cv::Exception &e) {
        throw InferenceError("The model \"" + m_path.toStdString() + "\" failed to run: " + e.msg);
    }
    // The engine reuses its output buffers on the next run.
    for (auto &output : outputs)
        output = output.clone();
    return outputs;
}

} // namespace tolvera
