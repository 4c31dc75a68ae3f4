/*
 * Turns a stream of model inputs into a stream of results, with three ways of treating a failed
 * prediction. The shared attach step subscribes to the upstream, runs the model and hands each
 * outcome to a callback that sends, drops or ends. The downstream core owns the upstream
 * subscription, while the handlers refer back to it only weakly.
 */
#include "PredictionStream.h"

#include "ModelPrediction.h"

#include "inference/InferenceError.h"

namespace tolvera {
namespace {

using ProviderStream = Stream<std::shared_ptr<FeatureProvider>>;

// Exceptions become values here, so a failing model does not unwind through the upstream's send
// and cut off its other subscribers.
PredictionResult predictOne(const InferenceModel &model, const std::shared_ptr<FeatureProvider> &input)
{
    try {
        if (!input)
            throw InferenceError("No feature provider was given to predict from.");
        return {prediction(model, *input), nullptr};
    } catch (...) {
        return {nullptr, std::current_exception()};
    }
}

// Attaches one operator: `onResult` sees each prediction's outcome and the downstream stream.
template <typename U, typename OnResult>
Stream<U> attach(const ProviderStream &upstream, std::shared_ptr<const InferenceModel> model, OnResult onResult)
{
    auto downstream = std::make_shared<detail::StreamCore<U>>();
    // Weak, so that the upstream does not keep the operator alive once nobody listens.
    std::weak_ptr<detail::StreamCore<U>> weak = downstream;
    // An upstream that has already ended calls the completion handler inside subscribe, so the
    // downstream is complete before it is returned.
    downstream->addUpstream(upstream.subscribe(
        [weak, model, onResult](const std::shared_ptr<FeatureProvider> &element) {
            // Checking for completion first avoids running the model for a stream that has ended.
            // The locked pointer keeps the core alive through the call.
            if (auto core = weak.lock(); core && !core->isCompleted())
                onResult(*core, predictOne(*model, element));
        },
        [weak](std::exception_ptr error) {
            if (auto core = weak.lock())
                core->complete(error);
        }));
    return Stream<U>(std::move(downstream));
}

} // namespace

Stream<PredictionResult> predictions(const ProviderStream &upstream, std::shared_ptr<const InferenceModel> model)
{
    // Failures are sent as ordinary elements, so only the upstream's completion ends this stream.
    return attach<PredictionResult>(
        upstream, std::move(model),
        [](detail::StreamCore<PredictionResult> &out, PredictionResult result) { out.send(result); });
}

ProviderStream predictionsDroppingFailures(const ProviderStream &upstream, std::shared_ptr<const InferenceModel> model)
{
    return attach<std::shared_ptr<FeatureProvider>>(
        upstream, std::move(model),
        [](detail::StreamCore<std::shared_ptr<FeatureProvider>> &out, PredictionResult result) {
            if (result.succeeded())
                out.send(result.output);
        });
}

ProviderStream predictionsEndingAtFirstError(const ProviderStream &upstream,
                                             std::shared_ptr<const InferenceModel> model)
{
    return attach<std::shared_ptr<FeatureProvider>>(
        upstream, std::move(model),
        [](detail::StreamCore<std::shared_ptr<FeatureProvider>> &out, PredictionResult result) {
            // Completing also cancels the upstream subscription while the upstream is still
            // sending, which its recursive lock and copied handler list allow.
            if (result.succeeded())
                out.send(result.output);
            else
                out.complete(result.error);
        });
}

} // namespace tolvera
