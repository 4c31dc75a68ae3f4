/*
 * Reads a model file into memory, parses its interface, picks an engine for it and then lets one
 * run at a time through that engine. load() does the work in a fixed order: the interface comes
 * first, so bytes that are not a model are refused whatever engine was chosen, then oneDNN is
 * tried, and OpenCV takes over if no engine was made. The engine, the note on why it was picked
 * and the run mutex sit in one Engine object, which predict() and the getters reach through
 * m_engine.
 */
#include "InferenceModel.h"

#include "InferenceEngine.h"
#include "onednn/OneDnnEngine.h"
#include "onednn/OnnxGraph.h"
#include "opencv/OpenCvEngine.h"

#include <QFile>
#include <QFileInfo>

#include <omp.h>

#include <cstdlib>
#include <optional>

namespace tolvera {

namespace {

// Every engine is given its thread count, which for oneDNN's OpenMP threads overrides OpenMP's
// own variable: so that variable is read here. Its first number counts (a list sets nested
// levels); without it, every core the process may run on.
int defaultThreadCount()
{
    if (const char *variable = std::getenv("OMP_NUM_THREADS")) {
        char *end = nullptr;
        const long count = std::strtol(variable, &end, 10);
        // "8,4" gives 8, because strtol stops at the comma. "0", "abc", "8x" and numbers above the
        // maximum fall through to the processor count.
        if (end != variable && count > 0 && count <= ModelConfiguration::maximumThreadCount && (*end == '\0' || *end == ','))
            return int(count);
    }
    return omp_get_num_procs();
}

} // namespace

struct InferenceModel::Engine {
    std::unique_ptr<InferenceEngine> engine;
    std::string note;
    std::mutex runMutex;
};

InferenceModel::InferenceModel(QString path, OnnxModelInfo info, std::unique_ptr<Engine> engine)
    : m_path(std::move(path)), m_info(std::move(info)), m_engine(std::move(engine))
{
}

// Defaulted here because destroying the unique_ptr needs the complete Engine, which the header
// only declares.
InferenceModel::~InferenceModel() = default;

std::shared_ptr<InferenceModel> InferenceModel::load(const QUrl &url, const ModelConfiguration &requested)
{
    ModelConfiguration configuration = requested;
    if (configuration.threadCount <= 0)
        configuration.threadCount = defaultThreadCount();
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
    std::vector<uint8_t> bytes(size_t(handle.size()));
    // An empty file passes this check, 0 bytes read of 0, and is then refused by the parser.
    if (handle.read(reinterpret_cast<char *>(bytes.data()), handle.size()) != handle.size())
        throw InferenceError("The model file \"" + path.toStdString() + "\" could not be read: " +
                             handle.errorString().toStdString());
    const std::optional<OnnxModelInfo> info = parseOnnxModelInfo(bytes.data(), bytes.size());
    if (!info)
        throw InferenceError("The model file \"" + path.toStdString() + "\" is not a valid ONNX model.");

    auto engine = std::make_unique<Engine>();
    if (configuration.engine != InferenceEngineChoice::opencv) {
        try {
            engine->engine = onednn::makeOneDnnEngine(bytes.data(), bytes.size(), configuration, &engine->note);
        } catch (const onednn::GraphRefused &refused) {
            // A refused graph is final only when oneDNN was asked for by name. Under automatic,
            // engine->engine stays null and the OpenCV branch below fills it. An InferenceError
            // has no such fallback and ends the load.
            if (configuration.engine == InferenceEngineChoice::onednn)
                throw InferenceError("The model file \"" + path.toStdString() + "\" cannot run on oneDNN: " +
                                     refused.what());
            engine->note = std::string("oneDNN cannot run ") + refused.what();
        } catch (const InferenceError &error) {
            throw InferenceError("The model file \"" + path.toStdString() + "\" could not be read: " + error.what());
        }
    }
    if (!engine->engine) {
        std::vector<std::string> outputNames;
        for (const auto &output : info->outputs)
            outputNames.push_back(output.name);
        // Gives the file's bytes away, so this has to come after oneDNN's attempt, which reads
        // them.
        engine->engine = makeOpenCvEngine(std::move(bytes), std::move(outputNames), path.toStdString(),
                                          configuration.threadCount);
    }
    // The constructor is private, out of make_shared's reach.
    return std::shared_ptr<InferenceModel>(new InferenceModel(path, std::move(*info), std::move(engine)));
}

const char *InferenceModel::engineName() const
{
    return m_engine->engine->name();
}

const char *InferenceModel::precisionName() const
{
    return m_engine->engine->precision();
}

int InferenceModel::threadCount() const
{
    return m_engine->engine->threads();
}

const std::string &InferenceModel::engineNote() const
{
    return m_engine->note;
}

std::vector<cv::Mat> InferenceModel::predict(const cv::Mat &inputBlob, const CancellationToken &cancel) const
{
    // Held for the whole run and released when run() throws. A call waiting here looks at its
    // token only once its turn comes.
    std::lock_guard lock(m_engine->runMutex);
    return m_engine->engine->run(inputBlob, cancel);
}

} // namespace tolvera
