#pragma once

#include "Stream.h"

#include "inference/FeatureProvider.h"
#include "inference/InferenceModel.h"

#include <exception>
#include <memory>

namespace tolvera {

// The outcome of one prediction: the model's outputs, or the error it failed with.
struct PredictionResult {
    std::shared_ptr<FeatureProvider> output;
    std::exception_ptr error;
    bool succeeded() const { return !error; }
};

// Each runs the model on every element of the upstream, one at a time, synchronously on the
// thread that delivered the element, and keeps the model while the returned stream or a
// subscription to it lives. The upstream's own completion is passed on. They differ in what a
// failed prediction does:

// it becomes a failure value and the stream goes on;
Stream<PredictionResult> predictions(const Stream<std::shared_ptr<FeatureProvider>> &upstream,
                                     std::shared_ptr<const InferenceModel> model);

// it yields nothing and the stream goes on;
Stream<std::shared_ptr<FeatureProvider>>
predictionsDroppingFailures(const Stream<std::shared_ptr<FeatureProvider>> &upstream,
                            std::shared_ptr<const InferenceModel> model);

// it ends the stream with its error, and the upstream is let go.
Stream<std::shared_ptr<FeatureProvider>>
predictionsEndingAtFirstError(const Stream<std::shared_ptr<FeatureProvider>> &upstream,
                              std::shared_ptr<const InferenceModel> model);

} // namespace tolvera
