#pragma once

#include "InferenceError.h"
#include "OnnxModelInfo.h"
#include "concurrency/CancellationToken.h"

#include <QString>
#include <QUrl>

#include <opencv2/core.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvera {

// Which engine runs a model. automatic takes oneDNN where it can run the graph and falls
// back to OpenCV DNN otherwise.
enum class InferenceEngineChoice { automatic, onednn, opencv };

// Number format of weights and activations. automatic is bf16 where the CPU computes bf16
// natively, fp32 elsewhere; the OpenCV engine is always fp32.
enum class InferencePrecision { automatic, fp32, bf16 };

// Settings a model is loaded with. Nothing is set by default: every model runs on the CPU
// with all of its cores, on the engine and precision chosen for this machine.
struct ModelConfiguration {
    // More threads than any machine has cores, and fewer than thread creation would refuse.
    static constexpr int maximumThreadCount = 1024;
    int threadCount = 0;   // 0: OMP_NUM_THREADS when that is set, else all cores
    InferenceEngineChoice engine = InferenceEngineChoice::automatic;
    InferencePrecision precision = InferencePrecision::automatic;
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

    // The engine that runs this model ("onednn" or "opencv") and its precision ("fp32",
    // "bf16"), for diagnostics and the benchmark.
    const char *engineName() const;
    const char *precisionName() const;
    // Why the model did not get the engine or precision that automatic or the configuration
    // asked for ("" when it did), e.g. the operator that oneDNN refused.
    const std::string &engineNote() const;
    // Threads a run uses.
    int threadCount() const;

    // Runs the network on one NCHW float blob and gives its outputs in declaration order.
    // The engine is not reentrant, so concurrent calls on one model take turns. Throws
    // InferenceCancelled when the token is set before or during the run (the OpenCV engine
    // can only notice it before and after its forward pass).
    std::vector<cv::Mat> predict(const cv::Mat &inputBlob, const CancellationToken &cancel = {}) const;

private:
    struct Engine;
    InferenceModel(QString path, OnnxModelInfo info, std::unique_ptr<Engine> engine);

    QString m_path;
    OnnxModelInfo m_info;
    std::unique_ptr<Engine> m_engine;
};

} // namespace tolvera
