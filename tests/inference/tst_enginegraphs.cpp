// The oneDNN engine against the OpenCV engine on small graphs whose shapes make the engine's
// own planning go wrong if it can: runs of large tensors computed band by band, and the 3×3
// convolutions it computes in tiles of its own.

#include "inference/InferenceModel.h"

#include "TestPaths.h"

#include <QTest>

#include <opencv2/core.hpp>

#include <cmath>

using namespace tolvera;

class TestEngineGraphs : public QObject
{
    Q_OBJECT

private slots:
    void oneDnnMatchesOpenCv_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QByteArray>("setting");   // environment settings the engine reads
        const struct {
            const char *name;
            const char *fixture;
        } graphs[] = {
            // The run of large tensors ends at the graph's output, written band by band.
            {"run to the output", "bandChain"},
            // A strided convolution reads the run's result, which is then kept whole.
            {"run inside the graph", "bandChainInside"},
            // Resizes that the convolutions after them read through themselves.
            {"resizes read by the convolutions", "bandUpsample"},
            // 3×3 convolutions in Winograd tiles, with post-ops, a residual and odd sizes.
            {"dense residual block", "residualBlock"},
            // Dilated ones, grid by grid: on a large tensor, and whole on small ones.
            {"dilated", "dilated"},
            // Many channels on a small tensor, all its tiles at once.
            {"deep layers at low resolution", "deepSmall"},
            // More tiles, but whole for its many output channels.
            {"wide layer at low resolution", "deepWide"},
        };
        // Each also on oneDNN's kernels alone, as where the engine's own kernel is off (bf16),
        // and planned for 16-channel blocks, as on an AVX-512 CPU, with and without it.
        const struct {
            const char *name;
            const char *setting;
        } kernels[] = {{"", ""},
                       {", oneDNN alone", "TOLVERA_WINOGRAD=0"},
                       {", 16-channel blocks", "TOLVERA_CHANNEL_BLOCK=16"},
                       {", 16-channel blocks, oneDNN alone", "TOLVERA_CHANNEL_BLOCK=16 TOLVERA_WINOGRAD=0"}};
        for (const auto &k : kernels)
            for (const auto &g : graphs)
                QTest::newRow((QByteArray(g.name) + k.name).constData()) << g.fixture << QByteArray(k.setting);
    }

    void oneDnnMatchesOpenCv()
    {
        QFETCH(QString, fixture);
        QFETCH(QByteArray, setting);
        const QUrl url = QUrl::fromLocalFile(testpaths::fixtureModel(fixture));
        ModelConfiguration configuration;
        configuration.precision = InferencePrecision::fp32;
        configuration.engine = InferenceEngineChoice::onednn;
        const QList<QByteArray> settings = setting.split(' ');
        for (const QByteArray &s : settings)
            if (!s.isEmpty())
                qputenv(s.left(s.indexOf('=')).constData(), s.mid(s.indexOf('=') + 1));
        const auto onednn = InferenceModel::load(url, configuration);
        for (const QByteArray &s : settings)
            if (!s.isEmpty())
                qunsetenv(s.left(s.indexOf('=')).constData());
        QCOMPARE(onednn->engineName(), "onednn");
        configuration.engine = InferenceEngineChoice::opencv;
        const auto opencv = InferenceModel::load(url, configuration);

        const int dims[4] = {1, 3, 128, 160};
        cv::Mat input(4, dims, CV_32F);
        cv::randu(input, -1.f, 1.f);
        const cv::Mat ours = onednn->predict(input).at(0);
        const cv::Mat reference = opencv->predict(input).at(0);
        QCOMPARE(ours.dims, 4);
        for (int i = 0; i < 4; ++i)
            QCOMPARE(ours.size[i], reference.size[i]);

        // Every row, so that a band's edge rows are checked as much as its middle.
        const int height = ours.size[2], width = ours.size[3];
        double worst = 0;
        int worstRow = -1;
        const float *p = ours.ptr<float>();
        const float *q = reference.ptr<float>();
        for (int c = 0; c < ours.size[1]; ++c)
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x, ++p, ++q)
                    if (!(std::abs(*p - *q) <= worst)) {
                        worst = std::isnan(*p) ? INFINITY : std::abs(*p - *q);
                        worstRow = y;
                    }
        if (worst > 1e-4)
            QFAIL(qPrintable(QString("largest difference %1 in row %2 of %3").arg(worst).arg(worstRow).arg(height)));
    }

    // A constant first operand of Add or Mul is taken as the second; one the engine does not
    // take (a whole tensor) sends the model to OpenCV instead of failing its load.
    void constantFirstOperand_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("note");
        QTest::addColumn<float>("first");   // output at channel 0, row 0, column 1, for input 1.5
        QTest::addColumn<float>("last");    // output at channel 2, row 7, column 7
        QTest::newRow("one number") << "constantFirstScale" << "onednn" << "" << 3.75f << 3.75f;
        QTest::newRow("a tensor") << "constantFirstTensor" << "opencv"
                                  << "oneDNN cannot run Add with a constant that is not a single number" << 1.5f + 1 / 64.f
                                  << 1.5f + 191 / 64.f;
    }

    void constantFirstOperand()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, engine);
        QFETCH(QString, note);
        QFETCH(float, first);
        QFETCH(float, last);
        const auto model = InferenceModel::load(QUrl::fromLocalFile(testpaths::fixtureModel(fixture)));
        QCOMPARE(QString(model->engineName()), engine);
        QCOMPARE(QString::fromStdString(model->engineNote()), note);
        const int dims[4] = {1, 3, 8, 8};
        const cv::Mat out = model->predict(cv::Mat(4, dims, CV_32F, cv::Scalar(1.5))).at(0);
        QCOMPARE(out.ptr<float>()[1], first);
        QCOMPARE(out.ptr<float>()[3 * 64 - 1], last);
    }
};

QTEST_GUILESS_MAIN(TestEngineGraphs)
#include "tst_enginegraphs.moc"
