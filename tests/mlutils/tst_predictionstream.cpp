/*
 * Drives the stream operators that turn incoming feature providers into model predictions, and the
 * single prediction call beneath them, with a small classifier whose output reveals its input. A
 * test subscribes through an operator to a StreamSubject it owns, sends inputs by hand and reads
 * what its callbacks stored. Predictions run inside send, on the sending thread, so results can be
 * checked straight after it without waiting. The forms differ in what a failed prediction does: it
 * becomes a value, is skipped, or ends the stream.
 */
#include "ModelPrediction.h"
#include "PredictionStream.h"

#include "inference/InferenceError.h"

#include "TestPaths.h"

#include <QTest>

#include <atomic>
#include <thread>

using namespace tolvera;
using Provider = std::shared_ptr<FeatureProvider>;

namespace {
std::shared_ptr<InferenceModel> classifier()
{
    return InferenceModel::load(QUrl::fromLocalFile(testpaths::fixtureModel("classifier")));
}

// A 1×3×8×8 input whose channels are uniformly r, g and b; the classifier answers with the
// mean of each channel, so its output tells which element it came from.
Provider input(float r, float g, float b)
{
    const int sizes[] = {1, 3, 8, 8};
    cv::Mat blob(4, sizes, CV_32F);
    const float values[] = {r, g, b};
    // The 8×8 Mat is only a header over the blob's own memory at batch 0, channel c, so setTo
    // writes straight into the blob and nothing has to be copied back.
    for (int c = 0; c < 3; ++c)
        cv::Mat(8, 8, CV_32F, blob.ptr<float>(0, c)).setTo(values[c]);
    auto provider = std::make_shared<DictionaryFeatureProvider>();
    FeatureValue value;
    value.multiArray = blob;
    provider->setFeatureValue("input", value);
    return provider;
}

// Names no feature the model takes, so its prediction fails.
Provider failing()
{
    auto provider = std::make_shared<DictionaryFeatureProvider>();
    provider->setFeatureValue("unrelated", FeatureValue{});
    return provider;
}

// Element 0 is the mean of the first channel, so input(0.25, 0, 0) reads back as 0.25. A missing
// output gives -1, a value none of the inputs here lead to. The provider itself must not be null.
float firstOutput(const Provider &output)
{
    const auto value = output->featureValue("output");
    return value ? value->multiArray.at<float>(0) : -1.0f;
}

// The error must not be null, since rethrowing a null exception_ptr is undefined. A foreign
// exception type yields a fixed text, so the comparison in the test fails instead of the exception
// escaping.
std::string messageOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const InferenceError &e) {
        return e.what();
    } catch (...) {
        return "not an inference error";
    }
}

// Records how a stream ended: completed without an error is a normal finish, completed with one is
// a failure. The handler captures this, so the object must stay where it is and outlive the
// subscription; the tests therefore declare it first.
struct Completion {
    bool completed = false;
    std::exception_ptr error;
    auto handler()
    {
        return [this](std::exception_ptr e) {
            completed = true;
            error = e;
        };
    }
};
} // namespace

class TestPredictionStream : public QObject
{
    Q_OBJECT
private slots:
    void resultFormTurnsFailuresIntoValues()
    {
        StreamSubject<Provider> upstream;
        std::vector<PredictionResult> results;
        Completion completion;
        auto subscription =
            predictions(upstream, classifier())
                .subscribe([&](const PredictionResult &r) { results.push_back(r); }, completion.handler());
        upstream.send(input(0.25f, 0, 0));
        upstream.send(failing());
        upstream.send(input(0.75f, 0, 0));
        QCOMPARE(results.size(), size_t(3));
        QVERIFY(results[0].succeeded());
        QVERIFY(!results[1].succeeded());
        QVERIFY(results[2].succeeded());
        QCOMPARE(firstOutput(results[0].output), 0.25f);
        // A failed result carries an error and no output, yet keeps its place in the sequence, so
        // results[1] still belongs to the second send.
        QVERIFY(!results[1].output);
        QCOMPARE(messageOf(results[1].error), std::string("The input feature \"input\" is missing."));
        QCOMPARE(firstOutput(results[2].output), 0.75f);
        QVERIFY(!completion.completed);
        upstream.finish();
        QVERIFY(completion.completed);
        QVERIFY(!completion.error);
    }

    void droppingFormSkipsFailures()
    {
        StreamSubject<Provider> upstream;
        std::vector<float> outputs;
        Completion completion;
        auto subscription =
            predictionsDroppingFailures(upstream, classifier())
                .subscribe([&](const Provider &p) { outputs.push_back(firstOutput(p)); }, completion.handler());
        upstream.send(input(0.25f, 0, 0));
        upstream.send(failing());
        upstream.send(input(0.75f, 0, 0));
        // The failed send leaves no gap: three sends give two outputs, and the further send below
        // brings the count to three because the stream is still open.
        QCOMPARE(outputs, (std::vector<float>{0.25f, 0.75f}));
        QVERIFY(!completion.completed);
        upstream.send(input(0.5f, 0, 0));
        QCOMPARE(outputs.size(), size_t(3));
    }

    void throwingFormEndsAtTheFirstError()
    {
        StreamSubject<Provider> upstream;
        std::vector<float> outputs;
        Completion completion;
        // Kept in a variable because the stream is asked for its state and subscribed to again
        // after it has ended.
        auto stream = predictionsEndingAtFirstError(upstream, classifier());
        auto subscription =
            stream.subscribe([&](const Provider &p) { outputs.push_back(firstOutput(p)); }, completion.handler());
        upstream.send(input(0.25f, 0, 0));
        upstream.send(failing());
        upstream.send(input(0.75f, 0, 0));
        // The third input is valid, but nothing arrives for it, since the failure before it closed
        // the stream.
        QCOMPARE(outputs, (std::vector<float>{0.25f}));
        QVERIFY(completion.completed);
        QCOMPARE(messageOf(completion.error), std::string("The input feature \"input\" is missing."));
        QVERIFY(stream.isCompleted());
        // A late subscriber hears the same ending at once.
        Completion late;
        auto lateSubscription = stream.subscribe([](const Provider &) {}, late.handler());
        QVERIFY(late.completed);
        QCOMPARE(messageOf(late.error), messageOf(completion.error));
    }

    void upstreamEndingIsPassedOn()
    {
        StreamSubject<Provider> upstream;
        Completion results, dropping, throwing;
        auto a = predictions(upstream, classifier()).subscribe([](const PredictionResult &) {}, results.handler());
        auto b =
            predictionsDroppingFailures(upstream, classifier()).subscribe([](const Provider &) {}, dropping.handler());
        auto c = predictionsEndingAtFirstError(upstream, classifier())
                     .subscribe([](const Provider &) {}, throwing.handler());
        // One failure reaches all three operators. It is the upstream's own ending and not a
        // failed prediction, so even the forms that wrap or skip failures must end with it.
        upstream.fail(std::make_exception_ptr(InferenceError("upstream broke")));
        for (const Completion *completion : {&results, &dropping, &throwing}) {
            QVERIFY(completion->completed);
            QCOMPARE(messageOf(completion->error), std::string("upstream broke"));
        }
    }

    void predictionsRunOnTheDeliveringThread()
    {
        StreamSubject<Provider> upstream;
        std::atomic<bool> sendReturned = false;
        std::vector<std::thread::id> threads;
        std::vector<bool> beforeReturn;
        auto subscription = predictions(upstream, classifier()).subscribe([&](const PredictionResult &r) {
            // QVERIFY returns from the lambda only, not from the test. A failed prediction then
            // adds no entry, and the comparisons at the end fail too.
            QVERIFY(r.succeeded());
            threads.push_back(std::this_thread::get_id());
            // The flag is set only after the worker's send has returned, so reading false here
            // proves that the callback ran inside that send. The main thread's send comes later
            // and finds it true, hence the expected pair of true, false.
            beforeReturn.push_back(!sendReturned.load());
        });
        std::thread::id worker;
        std::thread thread([&] {
            worker = std::this_thread::get_id();
            upstream.send(input(0.5f, 0, 0));
            sendReturned = true;
        });
        // Joining before the second send keeps the two sends from overlapping and makes the
        // worker's writes visible here, so the plain vectors need no lock.
        thread.join();
        upstream.send(input(0.5f, 0, 0));
        QCOMPARE(threads, (std::vector<std::thread::id>{worker, std::this_thread::get_id()}));
        QCOMPARE(beforeReturn, (std::vector<bool>{true, false}));
    }

    void theModelLivesAsLongAsTheOperator()
    {
        StreamSubject<Provider> upstream;
        auto model = classifier();
        const std::weak_ptr<InferenceModel> watch = model;
        int outputs = 0;
        // The model is moved in, so the test keeps no strong reference and the weak pointer shows
        // whether the operator still holds one.
        auto subscription =
            predictionsDroppingFailures(upstream, std::move(model)).subscribe([&](const Provider &) { ++outputs; });
        QVERIFY(!watch.expired());
        upstream.send(input(0.1f, 0.2f, 0.3f));
        QCOMPARE(outputs, 1);
        // Cancelling must release the model at once, although the subscription object itself still
        // exists.
        subscription.cancel();
        QVERIFY(watch.expired());
        upstream.send(input(0.1f, 0.2f, 0.3f));
        QCOMPARE(outputs, 1);
    }

    void predictionChecksItsInput()
    {
        const auto model = classifier();
        DictionaryFeatureProvider wrongShape;
        FeatureValue value;
        // The feature name is right and only the shape differs from 1×3×8×8, so the shape must be
        // what is refused.
        value.multiArray = cv::Mat(1, 3, CV_32F, cv::Scalar(1));
        wrongShape.setFeatureValue("input", value);
        QVERIFY_THROWS_EXCEPTION(InferenceError, prediction(*model, wrongShape));
        // The loading stands outside the macro: this file loads well, and the throw must come from
        // predicting with only one of its inputs given.
        const auto twoInputs = InferenceModel::load(QUrl::fromLocalFile(testpaths::fixtureModel("twoInputs")));
        QVERIFY_THROWS_EXCEPTION(InferenceError, prediction(*twoInputs, *input(0, 0, 0)));

        // An image input given as a pixel buffer, and an image output given as one too.
        const auto upscaler = InferenceModel::load(QUrl::fromLocalFile(testpaths::fixtureModel("upscaler16x4")));
        DictionaryFeatureProvider image;
        image.setFeatureValue("input", FeatureValue::withPixelBuffer(
                                           PixelBuffer{cv::Mat(16, 16, CV_32FC3, cv::Scalar(0.0f, 0.5f, 1.0f))}));
        const auto output = prediction(*upscaler, image)->featureValue("output");
        QVERIFY(output);
        QCOMPARE(output->pixelBuffer.width(), 64);
        // The indexes are row 40, column 7. The input has one colour, so the enlargement from 16
        // to 64 must show it at any place, and three unequal channels reveal a swapped order.
        QCOMPARE(output->pixelBuffer.samples.at<cv::Vec3f>(40, 7), cv::Vec3f(0.0f, 0.5f, 1.0f));
    }
};

QTEST_GUILESS_MAIN(TestPredictionStream)
#include "tst_predictionstream.moc"
