/*
 * Checks how the three models are found, loaded and refused. A ScopedResourceDir puts fixture
 * files under the names the loader looks for, ModelStore::create starts loading on another thread,
 * and waitForLoading must return before the models, the delegate or the printed lines are read.
 * The store takes the kinds in a fixed order and stops at the first that fails, so the position of
 * a bad file decides how many models are there. loadModel is the direct way for a single kind and
 * throws instead of printing. Fallback to another engine, thread counts and input names are
 * covered as well.
 */
#include "models/ISNetGeneral.h"
#include "models/ModelStore.h"
#include "models/realesrgan512.h"
#include "models/realesrganAnime512.h"

#include "PrintCapture.h"
#include "TestPaths.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <atomic>

#include <sched.h>

using namespace tolvera;
using testpaths::fixtureModel;
using testpaths::ScopedResourceDir;

namespace {
// Notes the store's callback, which arrives on the loading thread while the test lives on the main
// one, hence the atomics. onMainThread starts as true, so the check for false can pass only if the
// callback really ran.
class RecordingDelegate : public ModelStoreDelegate
{
public:
    void modelStoreDidLoadModels() override
    {
        calls.fetch_add(1);
        onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    }
    std::atomic<int> calls{0};
    std::atomic<bool> onMainThread{true};
};

// Each pair is the file name the loader looks for and the fixture put in its place. Both upscalers
// can share a fixture because both need a fourfold enlargement.
const std::pair<QString, QString> photo{"realesrgan512.onnx", fixtureModel("upscaler16x4")};
const std::pair<QString, QString> graphic{"realesrganAnime512.onnx", fixtureModel("upscaler16x4")};
const std::pair<QString, QString> remover{"ISNetGeneral.onnx", fixtureModel("segmenter16")};

// The tests read the models and the delegate's count straight after this, so the future must not
// finish before both are settled.
void waitForLoading(const std::shared_ptr<ModelStore> &store)
{
    QFuture<void> loading = store->loading();
    loading.waitForFinished();
}
} // namespace

class TestModelStore : public QObject
{
    Q_OBJECT
private slots:
    void kinds()
    {
        // The order counts as much as the number: loading follows it, and the loading test expects
        // exactly the first loadedCount entries to be present.
        QCOMPARE(allCases.size(), size_t(3));
        QCOMPARE(allCases.front(), AvailableModel::photoUpscaler);
        QCOMPARE(allCases.back(), AvailableModel::backgroundRemover);
        QCOMPARE(QString(displayName(AvailableModel::photoUpscaler)), QString("Photo"));
        QCOMPARE(QString(displayName(AvailableModel::graphicUpscaler)), QString("Graphic"));
        QCOMPARE(QString(displayName(AvailableModel::backgroundRemover)), QString("Background remover"));
    }

    void loading_data()
    {
        QTest::addColumn<QString>("present");   // which of photo, graphic, remover are in the folder
        QTest::addColumn<QString>("corruptOne"); // a kind whose file is there but broken
        QTest::addColumn<QStringList>("expectedLines");
        QTest::addColumn<int>("loadedCount");

        // "on" stands for the line that says which engine and precision a loaded model got.
        const QString on = "on";
        QTest::newRow("all three")
            << "pgr" << "" << QStringList{"ms: Adding models", "adding photoUpscaler", on, "adding graphicUpscaler", on, "adding backgroundRemover", on} << 3;
        // The remover is in the folder but is never tried, since the failure before it ends the
        // loading. In the same way a missing photographic model leaves nothing loaded although
        // both others are there.
        QTest::newRow("graphics model missing")
            << "pr" << "" << QStringList{"ms: Adding models", "adding photoUpscaler", on, "adding graphicUpscaler", "couldn't store model"} << 1;
        QTest::newRow("photographic model missing")
            << "gr" << "" << QStringList{"ms: Adding models", "adding photoUpscaler", "couldn't store model"} << 0;
        QTest::newRow("background remover missing")
            << "pg" << "" << QStringList{"ms: Adding models", "adding photoUpscaler", on, "adding graphicUpscaler", on, "adding backgroundRemover", "couldn't store model"} << 2;
        QTest::newRow("corrupt graphics model")
            << "pgr" << "g" << QStringList{"ms: Adding models", "adding photoUpscaler", on, "adding graphicUpscaler", "couldn't store model"} << 1;
        // The letter t is not a kind: pick reads it as the graphics file cut short.
        QTest::newRow("truncated graphics model")
            << "pgr" << "t" << QStringList{"ms: Adding models", "adding photoUpscaler", on, "adding graphicUpscaler", "couldn't store model"} << 1;
    }
    void loading()
    {
        QFETCH(QString, present);
        QFETCH(QString, corruptOne);
        QFETCH(QStringList, expectedLines);
        QFETCH(int, loadedCount);

        // An absent model is still put in the folder, but under an "unused-" name, so just the
        // lookup by name fails. Absence is tested first, then a corrupt file, then a truncated
        // one, and what is left gets its proper fixture.
        auto pick = [&](QChar c, const std::pair<QString, QString> &file) {
            if (!present.contains(c))
                return std::pair<QString, QString>{"unused-" + file.first, file.second};
            if (corruptOne.contains(c))
                return std::pair<QString, QString>{file.first, fixtureModel("corrupt")};
            if (c == u'g' && corruptOne.contains(u't'))
                return std::pair<QString, QString>{file.first, fixtureModel("truncated")};
            return file;
        };
        ScopedResourceDir resources({pick('p', photo), pick('g', graphic), pick('r', remover)});

        // Both the folder and the capture must be in place before create, because loading begins
        // there and prints from another thread.
        PrintCapture capture;
        RecordingDelegate delegate;
        auto store = ModelStore::create(&delegate);
        waitForLoading(store);

        QStringList lines = capture.lines();
        // The extra line is the closing one with the time taken. It is matched on its own below,
        // since its number varies.
        QCOMPARE(lines.size(), expectedLines.size() + 1);
        // The error line carries the reason after its fixed text.
        const QRegularExpression engineLine("^ms: (photoUpscaler|graphicUpscaler|backgroundRemover) on onednn (fp32|bf16)$");
        // An entry matches in one of three ways. The fixed error text with its trailing space is
        // 21 characters, so a longer line is one that gives a reason. For "on", mid(7) cuts
        // "adding " from the line before, so the engine line must name the kind just announced; i
        // - 1 is valid because "on" never comes first in a list.
        for (int i = 0; i < expectedLines.size(); ++i)
            QVERIFY2(lines[i] == expectedLines[i] ||
                         (expectedLines[i] == "couldn't store model" && lines[i].startsWith("couldn't store model ") &&
                          lines[i].size() > 21) ||
                         (expectedLines[i] == "on" && engineLine.match(lines[i]).hasMatch() &&
                          lines[i].contains(lines[i - 1].mid(7))),
                     qPrintable(lines[i]));
        QVERIFY2(QRegularExpression("^modelstore init ms:  \\d+$").match(lines.last()).hasMatch(), qPrintable(lines.last()));

        QCOMPARE(int(store->models.size()), loadedCount);
        // The loaded models must be the first ones of the order, with no kind skipped.
        for (int i = 0; i < loadedCount; ++i)
            QVERIFY(store->models.count(allCases[size_t(i)]));
        // One call is expected in every row, so the delegate also hears of a loading that stopped
        // early.
        QCOMPARE(delegate.calls.load(), 1);
        QVERIFY(!delegate.onMainThread.load());
    }

    void errorLineSaysWhy()
    {
        // This file can be parsed and fails only on what it declares, so the reason has to come
        // from the check of its inputs.
        ScopedResourceDir resources({photo, {"realesrganAnime512.onnx", fixtureModel("twoInputs")}, remover});
        PrintCapture capture;
        auto store = ModelStore::create(nullptr);
        waitForLoading(store);
        const QStringList errors = capture.linesStartingWith("couldn't store model");
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().contains("2 inputs"), qPrintable(errors.first()));
    }

    void unknownOperatorFallsBackToOpenCv()
    {
        ScopedResourceDir resources({photo, {"realesrganAnime512.onnx", fixtureModel("unknownOperator")}, remover});
        PrintCapture capture;
        auto store = ModelStore::create(nullptr);
        waitForLoading(store);
        // All three are loaded, so an operator that one engine lacks is no failure and does not
        // stop the kinds after it.
        QCOMPARE(int(store->models.size()), 3);
        QCOMPARE(capture.linesStartingWith("couldn't store model"), QStringList());
        // The line names the operator that ruled out oneDNN, so the choice of engine can be traced
        // from the output.
        QCOMPARE(capture.linesStartingWith("ms: graphicUpscaler on"),
                 QStringList{"ms: graphicUpscaler on opencv fp32 (oneDNN cannot run Abs)"});
        const auto &model = store->models.at(AvailableModel::graphicUpscaler)->model();
        QCOMPARE(QString(model->engineName()), QString("opencv"));

        // The fallback runs the graph: a whole-number enlargement by four of positive values.
        const int sizes[4] = {1, 3, 16, 16};
        // The values run from 0 to just below 1, so taking the absolute value changes nothing and
        // the output can be compared with the input directly.
        cv::Mat blob(4, sizes, CV_32F);
        for (size_t i = 0; i < blob.total(); ++i)
            blob.ptr<float>()[i] = float(i % 97) / 97.f;
        const std::vector<cv::Mat> out = model->predict(blob);
        QCOMPARE(out.size(), size_t(1));
        QCOMPARE(out[0].size[3], 64);
        // The indexes are batch, channel, row and column. Enlarging by four maps a place back by
        // whole division: row 63 / 4 = 15 and column 61 / 4 = 15. Using channel 2 also shows that
        // the channels keep their order.
        const int outAt[4] = {0, 2, 63, 61};
        const int inAt[4] = {0, 2, 15, 15};
        QCOMPARE(out[0].at<float>(outAt), blob.at<float>(inAt));

        // Asked for oneDNN only, the same file is refused with the operator's name.
        ModelConfiguration onednnOnly;
        onednnOnly.engine = InferenceEngineChoice::onednn;
        try {
            InferenceModel::load(QUrl::fromLocalFile(fixtureModel("unknownOperator")), onednnOnly);
            QFAIL("loaded on oneDNN");
        } catch (const InferenceError &error) {
            QVERIFY2(QString(error.what()).contains("Abs"), error.what());
        }
    }

    void withoutDelegate()
    {
        // A null delegate is allowed, and loading must still reach its closing line.
        ScopedResourceDir resources({photo, graphic, remover});
        PrintCapture capture;
        auto store = ModelStore::create(nullptr);
        waitForLoading(store);
        QCOMPARE(int(store->models.size()), 3);
        QVERIFY(capture.lines().last().startsWith("modelstore init ms:  "));
    }

    void loadModelReadsAnew()
    {
        ScopedResourceDir resources({photo, graphic, remover});
        const auto first = loadModel(AvailableModel::backgroundRemover);
        const auto second = loadModel(AvailableModel::backgroundRemover);
        QVERIFY(first && second);
        // The inner models are compared, because two different wrappers could still share one
        // model.
        QVERIFY(first->model() != second->model());
        QCOMPARE(first->inputName(), std::string("x_1"));
        QCOMPARE(first->inputWidth(), 16);
    }

    // The configured thread count reaches every model the application loads; without one,
    // OpenMP's own variable counts, and without that, every core the process may run on.
    void threadCount_data()
    {
        QTest::addColumn<QByteArray>("configured");   // TOLVERA_THREADS
        QTest::addColumn<QByteArray>("openmp");       // OMP_NUM_THREADS; null: unset
        QTest::addColumn<int>("expected");            // 0: every core
        // Null and empty differ for OpenMP's variable: null leaves it alone. The application's own
        // variable is set in every row, so there both mean an empty value.
        const QByteArray unset;
        QTest::newRow("configured") << QByteArray("3") << unset << 3;
        QTest::newRow("configured over OpenMP's variable") << QByteArray("2") << QByteArray("6") << 2;
        QTest::newRow("OpenMP's variable") << QByteArray() << QByteArray("5") << 5;
        // Of a list only the first number counts, so "3,2" gives 3.
        QTest::newRow("OpenMP's list: its outer level") << QByteArray("") << QByteArray("3,2") << 3;
        // Zero or a word is not taken as a count. With OpenMP's variable unset as well, every core
        // is used.
        QTest::newRow("zero configured") << QByteArray("0") << unset << 0;
        QTest::newRow("not a number configured") << QByteArray("all") << unset << 0;
        QTest::newRow("OpenMP's variable not a number") << QByteArray("") << QByteArray("lots") << 0;
    }
    void threadCount()
    {
        QFETCH(QByteArray, configured);
        QFETCH(QByteArray, openmp);
        QFETCH(int, expected);
        cpu_set_t cores;
        // The affinity mask holds the cores this process may run on, which can be fewer than the
        // machine has, for instance under taskset. The expected count has to come from the same
        // set.
        QCOMPARE(sched_getaffinity(0, sizeof cores, &cores), 0);
        if (expected == 0)
            expected = CPU_COUNT(&cores);

        ScopedResourceDir resources({photo, graphic, remover});
        // Set even when empty, so that no configuration file of the user's counts.
        qputenv("TOLVERA_THREADS", configured);
        if (!openmp.isNull())
            qputenv("OMP_NUM_THREADS", openmp);
        PrintCapture capture;
        auto store = ModelStore::create(nullptr);
        waitForLoading(store);
        // Removed only after the wait, because the loading thread may read them until then, and
        // before the first check, because a failing check returns and would leave them set for
        // later tests.
        qunsetenv("TOLVERA_THREADS");
        qunsetenv("OMP_NUM_THREADS");
        QCOMPARE(int(store->models.size()), 3);
        for (const auto &[kind, model] : store->models) {
            QCOMPARE(QString(model->model()->engineName()), QString("onednn"));
            QCOMPARE(model->model()->threadCount(), expected);
        }
        // And the file manager's action, which loads its model itself.
        qputenv("TOLVERA_THREADS", configured);
        if (!openmp.isNull())
            qputenv("OMP_NUM_THREADS", openmp);
        // This call returns a finished model, so the variables can go right after it. They had to
        // be set a second time because the store's part removed them.
        const auto own = loadModel(AvailableModel::photoUpscaler);
        qunsetenv("TOLVERA_THREADS");
        qunsetenv("OMP_NUM_THREADS");
        QCOMPARE(own->model()->threadCount(), expected);
    }

    void unusableModelFiles_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("reason");
        // Random bytes and an empty file fail in the parsing and share a message. The other two
        // get past it and are refused for the inputs they declare.
        QTest::newRow("random bytes") << "corrupt" << "not a valid ONNX model";
        QTest::newRow("empty file") << "empty" << "not a valid ONNX model";
        QTest::newRow("two inputs") << "twoInputs" << "2 inputs";
        QTest::newRow("input is a vector") << "vectorInput" << "is not an image";
    }
    void unusableModelFiles()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, reason);
        // One file is enough here, since the direct call looks only for its own kind.
        ScopedResourceDir resources({{"realesrgan512.onnx", fixtureModel(fixture)}});
        try {
            loadModel(AvailableModel::photoUpscaler);
            QFAIL("an unusable model must not load");
        } catch (const InferenceError &error) {
            QVERIFY2(QString(error.what()).contains(reason), error.what());
        }
    }

    void wrongModelFileIsRefused_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("reason");
        // These locals hide the file pairs of the same names. The numbers also serve as positions
        // in the arrays of the test: 0 for Photo, 1 for Graphic, 2 for the remover.
        const int photo = int(AvailableModel::photoUpscaler), remover = int(AvailableModel::backgroundRemover);
        QTest::newRow("the background remover as Photo")
            << photo << "segmenter16" << "is not a 4x upscaler: its input is named \"x_1\", where \"input\" is needed.";
        // The needed size follows from the model's own input: 8×8 times four is 32×32.
        QTest::newRow("a classifier as Photo")
            << photo << "classifier" << "is not a 4x upscaler: its output \"output\" is 1x3, where 1x3x32x32 is needed.";
        // An input of 64 needs 64 × 4 = 256, but this fixture enlarges 32 times to 2048.
        QTest::newRow("a 32x upscaler as Graphic") << int(AvailableModel::graphicUpscaler) << "upscaler64to2048"
                                                  << "its output \"output\" is 1x3x2048x2048, where 1x3x256x256 is needed.";
        QTest::newRow("an upscaler as the background remover")
            << remover << "upscaler16x4" << "is not a background remover: its input is named \"input\", where \"x_1\" is needed.";
    }
    void wrongModelFileIsRefused()
    {
        QFETCH(int, kind);
        QFETCH(QString, fixture);
        QFETCH(QString, reason);
        const QString files[] = {"realesrgan512.onnx", "realesrganAnime512.onnx", "ISNetGeneral.onnx"};
        const std::pair<QString, QString> right[] = {photo, graphic, remover};
        // Just the slot of the tested kind gets the wrong file and the others keep their right
        // ones, so a single error line is expected.
        ScopedResourceDir resources({kind == 0 ? std::pair{files[0], fixtureModel(fixture)} : right[0],
                                     kind == 1 ? std::pair{files[1], fixtureModel(fixture)} : right[1],
                                     kind == 2 ? std::pair{files[2], fixtureModel(fixture)} : right[2]});
        PrintCapture capture;
        auto store = ModelStore::create(nullptr);
        waitForLoading(store);
        const QStringList errors = capture.linesStartingWith("couldn't store model");
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().contains(reason), qPrintable(errors.first()));
        // The line must also hold the folder's path, so that the refused file can be found.
        QVERIFY2(errors.first().contains(resources.path()), qPrintable(errors.first()));
        // Loading stops at the refused kind, so the count equals its position: a wrong remover,
        // kind 2, leaves the two upscalers loaded.
        QCOMPARE(int(store->models.size()), kind);
    }

    void inputProviders()
    {
        // Only the exact, case-sensitive input name answers.
        struct Row {
            std::unique_ptr<FeatureProvider> provider;
            std::string name;
        };
        // The first two hold an empty pixel buffer and must answer all the same, so having a value
        // says that the name matched and not that the image is usable.
        Row rows[] = {{std::make_unique<class realesrgan512Input>(PixelBuffer{}), "input"},
                      {std::make_unique<class realesrganAnime512Input>(PixelBuffer{}), "input"},
                      {std::make_unique<class ISNetGeneralInput>(PixelBuffer{cv::Mat(2, 2, CV_32FC3)}), "x_1"}};
        for (const auto &row : rows) {
            QCOMPARE(row.provider->featureNames(), std::set<std::string>{row.name});
            QVERIFY(row.provider->featureValue(row.name).has_value());
            // Turns "input" into "Input" and "x_1" into "X_1", names that differ in the case of
            // one letter. The trailing space below rules out trimming in the same way.
            std::string upper = row.name;
            upper[0] = char(std::toupper(upper[0]));
            QVERIFY(!row.provider->featureValue(upper).has_value());
            QVERIFY(!row.provider->featureValue(row.name + " ").has_value());
        }
    }
};

QTEST_GUILESS_MAIN(TestModelStore)
#include "tst_modelstore.moc"
