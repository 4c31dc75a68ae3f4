#pragma once

#include "InferenceError.h"
#include "OnnxModelInfo.h"

#include <QString>
#include <QUrl>

#include <opencv2/core.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace tolvera {

// Settings a model is loaded with. Nothing is set by default: every model runs on the CPU
// with all of its cores.
struct ModelConfiguration {
    int threadCount = 0;   // 0: all cores
};

// One neural network loaded from an ONNX file, ready to run. Loading reads the file anew;
// nothing is shared between two loads of the same file.
class InferenceModel
{
public:
    // Throws InferenceError with a readable description when the file is missing, is not
    // an ONNX model, or cannot be read by the engine.
    static std::shared_ptr<InferenceModel> load(const QUrl &url, const ModelConfiguration &configuration = {});

    ~InferenceModel();
    InferenceModel(const InferenceModel &) = delete;
    InferenceModel &operator=(const InferenceModel &) = delete;

    const QString &path() const { return m_path; }
    const OnnxModelInfo &description() const { return m_info; }

    // Runs the network on one NCHW float blob and gives its outputs in declaration order.
    // The engine is not reentrant, so concurrent calls on one model take turns.
    std::vector<cv::Mat> predict(const cv::Mat &inputBlob) const;

private:
    struct Engine;
    InferenceModel(QString path, OnnxModelInfo info, std::unique_ptr<Engine> engine);

    QString m_path;
    OnnxModelInfo m_info;
    std::unique_ptr<Engine> m_engine;
};

} // namespace tolvera
