// The oneDNN engine against the OpenCV engine on the shipped models, its precisions, and
// cancellation in the middle of a run.

#include "inference/InferenceModel.h"
#include "inference/onednn/OneDnnEngine.h"
#include "models/CompiledModel.h"

#include "TestPaths.h"

#include <QElapsedTimer>
#include <QTest>

#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <map>
#include <thread>

using namespace tolvera;

namespace {

// The sample photo as the model's NCHW input, RGB in 0..1, scaled to the model's side.
cv::Mat photoBlob(int side)
{
    const QImage image = testpaths::loadSample("astronaut.png").convertToFormat(QImage::Format_RGB888);
    // The matrix borrows the image's pixels, so image must outlive rgb; the cast only drops const,
    // as rgb is read and never written. The row stride is passed because QImage pads each scan
    // line to a multiple of 4 bytes: a row of 3 pixels holds 9 bytes but takes 12.
    cv::Mat rgb(image.height(), image.width(), CV_8UC3, const_cast<uchar *>(image.constBits()),
                size_t(image.bytesPerLine()));
    cv::Mat sized;
    cv::resize(rgb, sized, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
    const int dims[4] = {1, 3, side, side};
    cv::Mat blob(4, dims, CV_32F);
    float *out = blob.ptr<float>();
    // The blob is planar while the photo is interleaved, so the channel is the outer loop and out
    // simply advances through the freshly allocated, continuous blob. For side 512 the first green
    // value lands at element 512 × 512 = 262144.
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                *out++ = sized.at<cv::Vec3b>(y, x)[c] / 255.f;
    return blob;
}

// Peak signal-to-noise ratio in dB for a peak of 1.0, the top of the 0..1 range. An error of 1e-5
// on every element gives a mean square of 1e-10 and so 100 dB. Identical data gives infinity,
// which passes any threshold; a NaN in either input makes the result NaN, which fails every >=
// check.
double psnr(const cv::Mat &a, const cv::Mat &b)
{
    // A mismatch returns -1, below every threshold in use, so an empty output from a failed run
    // fails its test. Only the number of dimensions and of elements is compared here; a caller
    // that needs equal sides checks them itself.
    if (a.dims != b.dims || a.total() != b.total())
        return -1;
    double squares = 0;
    const float *p = a.ptr<float>();
    const float *q = b.ptr<float>();
    for (size_t i = 0; i < a.total(); ++i)
        squares += double(p[i] - q[i]) * double(p[i] - q[i]);
    const double mse = squares / double(a.total());
    return mse == 0 ? INFINITY : 10 * std::log10(1.0 / mse);
}

std::shared_ptr<InferenceModel> load(const QString &name, InferenceEngineChoice engine,
                                     InferencePrecision precision = InferencePrecision::fp32)
{
    ModelConfiguration configuration;
    configuration.engine = engine;
    configuration.precision = precision;
    return InferenceModel::load(compiledModelUrl(name), configuration);
}

// fp32 oneDNN results, kept for the tests that follow the comparison.
struct Run {
    cv::Mat output;
    qint64 milliseconds = 0;
};
// Shared by all test functions of the process and keyed by the model's name alone, so each test
// must use the same input side for a given name, as they do now.
std::map<QString, Run> &oneDnnRuns()
{
    static std::map<QString, Run> runs;
    return runs;
}

// Runs the model only when no result is stored under the name; otherwise model and blob are
// ignored. Any test can therefore run alone or after the others. The reference stays valid while
// further runs are added, since std::map does not move its elements.
const Run &oneDnnRun(const QString &name, const std::shared_ptr<InferenceModel> &model, const cv::Mat &blob)
{
    auto &runs = oneDnnRuns();
    if (!runs.count(name)) {
        // On a thread of its own, as the application runs models: a model must not depend
        // on the thread that loaded it.
        Run run;
        std::thread runner([&] {
            QElapsedTimer clock;
            clock.start();
            // An exception that left the thread's function would end the whole process through
            // std::terminate, so it is caught here.
            try {
                run.output = model->predict(blob).at(0);
            } catch (const std::exception &error) {
                qWarning("the run failed: %s", error.what());   // the empty output fails the caller
            }
            run.milliseconds = clock.elapsed();
        });
        runner.join();
        // A failed run is stored too, with its empty output, so later tests of the same model fail
        // without running it again.
        runs[name] = run;
    }
    return runs[name];
}

} // namespace

class TestInferenceEngines : public QObject
{
    Q_OBJECT
private slots:
    void oneDnnMatchesOpenCv_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("side");
        QTest::newRow("photo upscaler") << "realesrgan512" << 512;
        QTest::newRow("graphic upscaler") << "realesrganAnime512" << 512;
        QTest::newRow("background remover") << "ISNetGeneral" << 1024;
    }
    void oneDnnMatchesOpenCv()
    {
        QFETCH(QString, name);
        QFETCH(int, side);
        const cv::Mat blob = photoBlob(side);
        const auto onednn = load(name, InferenceEngineChoice::onednn);
        // Without this check a run served by OpenCV would be compared with itself and pass.
        QCOMPARE(QString(onednn->engineName()), QString("onednn"));
        QCOMPARE(QString(onednn->precisionName()), QString("fp32"));
        const cv::Mat ours = oneDnnRun(name, onednn, blob).output;

        const auto opencv = load(name, InferenceEngineChoice::opencv);
        QCOMPARE(QString(opencv->engineName()), QString("opencv"));
        const cv::Mat reference = opencv->predict(blob).at(0);
        QCOMPARE(ours.dims, 4);
        for (int i = 0; i < 4; ++i)
            QCOMPARE(ours.size[i], reference.size[i]);
        const double db = psnr(ours, reference);
        qInfo("%s: oneDNN fp32 against OpenCV %.1f dB", qPrintable(name), db);
        QVERIFY2(db >= 100, qPrintable(QString::number(db)));
    }

    void bf16()
    {
        const QString name = "realesrganAnime512";
        const cv::Mat blob = photoBlob(512);
        const auto model = load(name, InferenceEngineChoice::onednn, InferencePrecision::bf16);
        QCOMPARE(QString(model->engineName()), QString("onednn"));
        const cv::Mat fp32 = oneDnnRun(name, load(name, InferenceEngineChoice::onednn), blob).output;
        const cv::Mat out = model->predict(blob).at(0);
        const double db = psnr(out, fp32);
        if (onednn::hasNativeBf16()) {
            QCOMPARE(QString(model->precisionName()), QString("bf16"));
            QVERIFY2(model->engineNote().empty(), model->engineNote().c_str());
            qInfo("bf16 against fp32 %.1f dB", db);
            // 50 dB allows a root mean square error of about 0.003 on the 0..1 range, room for the
            // shorter mantissa of bf16. The fp32 branch below has no such excuse and keeps the 100
            // dB limit.
            QVERIFY2(db >= 50, qPrintable(QString::number(db)));
        } else {
            // Without native bf16 the request is served in fp32, and says why.
            qInfo("no native bf16 here: %s", model->engineNote().c_str());
            QCOMPARE(QString(model->precisionName()), QString("fp32"));
            QVERIFY2(QString::fromStdString(model->engineNote()).startsWith("bf16 is not available on this CPU"),
                     model->engineNote().c_str());
            QVERIFY2(db >= 100, qPrintable(QString::number(db)));
        }
    }

    void cancelledRunLeavesModelReady()
    {
        const QString name = "realesrgan512";
        const cv::Mat blob = photoBlob(512);
        const auto model = load(name, InferenceEngineChoice::onednn);
        // The uninterrupted run serves twice: its output is the reference for the run after the
        // cancellation, and its duration sets when to cancel. A run of 3000 ms is cancelled after
        // about 1200 ms.
        const Run &whole = oneDnnRun(name, model, blob);

        const CancellationToken token = CancellationToken::make();
        QElapsedTimer clock;
        clock.start();
        std::atomic<qint64> stoppedAt{-1};
        std::atomic<bool> cancelled{false};
        std::thread runner([&] {
            try {
                model->predict(blob, token);
            } catch (const InferenceCancelled &) {
                cancelled = true;
            } catch (...) {
            }
            stoppedAt = clock.nsecsElapsed();
        });
        // Well inside the run, wherever the machine's speed puts its middle.
        QTest::qSleep(int(std::clamp<qint64>(whole.milliseconds * 2 / 5, 200, 20000)));
        // Read before the request is made, so the latency covers the cancel call itself as well as
        // the unwinding of predict.
        const qint64 cancelAt = clock.nsecsElapsed();
        token.cancel();
        // The join must come before the first check: a failing QVERIFY2 returns from the function,
        // and destroying a thread that is still joinable ends the process.
        runner.join();
        // The flag stays false if predict finished before the request or threw anything other than
        // InferenceCancelled; both count as failures.
        QVERIFY2(cancelled, "the run was not cancelled");
        const double latency = double(stoppedAt - cancelAt) / 1e6;
        qInfo("cancelled after %.0f ms of a %lld ms run; stopped %.1f ms after the request",
              double(cancelAt) / 1e6, whole.milliseconds, latency);
        QVERIFY2(latency <= 100, qPrintable(QString::number(latency)));

        // The next run on the same model is whole and right.
        const cv::Mat again = model->predict(blob).at(0);
        const double db = psnr(again, whole.output);
        QVERIFY2(db >= 100, qPrintable(QString::number(db)));
    }
};

QTEST_GUILESS_MAIN(TestInferenceEngines)
#include "tst_inferenceengines.moc"
