#include "InferenceModel.h"

#include <QFile>
#include <QFileInfo>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

#include <optional>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolvera {

namespace {
// The engine's worker threads allocate in arenas of their own, and glibc keeps what they free
// there; without this the resident size grows by hundreds of megabytes from run to run.
void releaseFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}
} // namespace

// The engine keeps every intermediate tensor of a run alive until the next one: gigabytes
// for an upscaler at 512². So the network is dropped after each run and rebuilt from the
// model bytes, kept in memory, when the next run starts; that costs a fraction of a second
// against a run of seconds.
struct InferenceModel::Engine {
    std::vector<uchar> bytes;
    std::optional<cv::dnn::Net> net;
    std::vector<std::string> outputNames;
    std::mutex runMutex;

    cv::dnn::Net &ready()
    {
        if (!net) {
            net = cv::dnn::readNetFromONNX(bytes);
            net->setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
            net->setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        }
        return *net;
    }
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
    auto engine = std::make_unique<Engine>();
    engine->bytes.resize(size_t(handle.size()));
    if (handle.read(reinterpret_cast<char *>(engine->bytes.data()), handle.size()) != handle.size())
        throw InferenceError("The model file \"" + path.toStdString() + "\" could not be read: " +
                             handle.errorString().toStdString());
    const std::optional<OnnxModelInfo> info = parseOnnxModelInfo(engine->bytes.data(), engine->bytes.size());
    if (!info)
        throw InferenceError("The model file \"" + path.toStdString() + "\" is not a valid ONNX model.");

    // Building the network once here proves the file runs, so a broken model fails at load
    // and not at the first image.
    try {
        if (engine->ready().empty())
            throw InferenceError("The model file \"" + path.toStdString() + "\" holds no network.");
    } catch (const cv::Exception &e) {
        throw InferenceError("The model file \"" + path.toStdString() + "\" could not be read: " + e.msg);
    }
    if (configuration.threadCount > 0)
        cv::setNumThreads(configuration.threadCount);
    for (const auto &output : info->outputs)
        engine->outputNames.push_back(output.name);
    if (engine->outputNames.empty())
        engine->outputNames = engine->net->getUnconnectedOutLayersNames();

    return std::shared_ptr<InferenceModel>(new InferenceModel(path, std::move(*info), std::move(engine)));
}

const char *InferenceModel::engineName() const
{
    return "opencv";
}

const char *InferenceModel::precisionName() const
{
    return "fp32";
}

std::vector<cv::Mat> InferenceModel::predict(const cv::Mat &inputBlob, const CancellationToken &cancel) const
{
    std::lock_guard lock(m_engine->runMutex);
    if (cancel.isCancelled())
        throw InferenceCancelled();
    std::vector<cv::Mat> outputs;
    try {
        cv::dnn::Net &net = m_engine->ready();
        net.setInput(inputBlob);
        net.forward(outputs, m_engine->outputNames);
    } catch (const cv::Exception &e) {
        m_engine->net.reset();
        throw InferenceError("The model \"" + m_path.toStdString() + "\" failed to run: " + e.msg);
    }
    // The outputs live in the engine's buffers, which go with the network.
    for (auto &output : outputs)
        output = output.clone();
    m_engine->net.reset();
    releaseFreedMemory();
    if (cancel.isCancelled())
        throw InferenceCancelled();
    return outputs;
}

} // namespace tolvera
