// The oneDNN engine against the OpenCV engine on small graphs whose shapes make the engine's
// own planning go wrong if it can: runs of large tensors computed band by band.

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
        // The run of large tensors ends at the graph's output, written band by band.
        QTest::newRow("run to the output") << "bandChain";
        // A strided convolution reads the run's result, which is then kept whole.
        QTest::newRow("run inside the graph") << "bandChainInside";
    }

    void oneDnnMatchesOpenCv()
    {
        QFETCH(QString, fixture);
        const QUrl url = QUrl::fromLocalFile(testpaths::fixtureModel(fixture));
        ModelConfiguration configuration;
        configuration.precision = InferencePrecision::fp32;
        configuration.engine = InferenceEngineChoice::onednn;
        const auto onednn = InferenceModel::load(url, configuration);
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
};

QTEST_GUILESS_MAIN(TestEngineGraphs)
#include "tst_enginegraphs.moc"
