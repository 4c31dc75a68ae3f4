#include "OpenCvEngine.h"

#include "inference/InferenceError.h"
#include "system/FreedMemory.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

#include <optional>

namespace tolvera {

namespace {

// The engine keeps every intermediate tensor of a run alive until the next one: gigabytes
// for an upscaler at 512². So the network is dropped after each run and rebuilt from the
// model bytes, kept in memory, when the next run starts; that costs a fraction of a second
// against a run of seconds.
class OpenCvEngine : public InferenceEngine
{
public:
    OpenCvEngine(std::vector<uint8_t> bytes, std::vector<std::string> outputNames, std::string path)
        : m_bytes(std::move(bytes)), m_outputNames(std::move(outputNames)), m_path(std::move(path))
    {
    }

    const char *name() const override { return "opencv"; }
    const char *precision() const override { return "fp32"; }
    // OpenCV has one thread count for the whole process: the last model's.
    int threads() const override { return cv::getNumThreads(); }

    cv::dnn::Net &ready()
    {
        if (!m_net) {
            m_net = cv::dnn::readNetFromONNX(m_bytes);
            m_net->setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
            m_net->setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
            if (m_outputNames.empty())
                m_outputNames = m_net->getUnconnectedOutLayersNames();
        }
        return *m_net;
    }

    std::vector<cv::Mat> run(const cv::Mat &inputBlob, const CancellationToken &cancel) override
    {
        if (cancel.isCancelled())
            throw InferenceCancelled();
        std::vector<cv::Mat> outputs;
        try {
            cv::dnn::Net &net = ready();
            net.setInput(inputBlob);
            net.forward(outputs, m_outputNames);
        } catch (const cv::Exception &e) {
            m_net.reset();
            throw InferenceError("The model \"" + m_path + "\" failed to run: " + e.msg);
        }
        // The outputs live in the engine's buffers, which go with the network.
        for (auto &output : outputs)
            output = output.clone();
        m_net.reset();
        releaseFreedMemory();
        if (cancel.isCancelled())
            throw InferenceCancelled();
        return outputs;
    }

private:
    std::vector<uint8_t> m_bytes;
    std::vector<std::string> m_outputNames;
    std::string m_path;
    std::optional<cv::dnn::Net> m_net;
};

} // namespace

std::unique_ptr<InferenceEngine> makeOpenCvEngine(std::vector<uint8_t> bytes, std::vector<std::string> outputNames,
                                                  const std::string &path, int threadCount)
{
    auto engine = std::make_unique<OpenCvEngine>(std::move(bytes), std::move(outputNames), path);
    // Building the network once here proves the file runs, so a broken model fails at load
    // and not at the first image.
    try {
        if (engine->ready().empty())
            throw InferenceError("The model file \"" + path + "\" holds no network.");
    } catch (const cv::Exception &e) {
        throw InferenceError("The model file \"" + path + "\" could not be read: " + e.msg);
    }
    if (threadCount > 0)
        cv::setNumThreads(threadCount);
    return engine;
}

} // namespace tolvera
