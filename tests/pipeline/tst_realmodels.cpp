// The shipped models through the real inference layer. These are what show the models were
// compiled right: channel order, value range and letterboxing all show in the figures.

#include "models/ModelStore.h"
#include "processing/ImageProcessor.h"
#include "processing/MaskComposite.h"
#include "processing/Squarer.h"

#include "PrintCapture.h"
#include "TestPaths.h"

#include <QTest>

#include <opencv2/imgproc.hpp>

using namespace tolvera;

namespace {

// Copies a QImage of any format into an 8-bit matrix with its channels in R, G, B order. The order
// matters to meanGradient, whose conversion to grey weighs the channels by position.
cv::Mat toRgb(const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    // QImage pads each row to a multiple of four bytes, so the stride is passed too: a row of 5
    // pixels takes 16 bytes, not 15. Nothing writes through the const_cast.
    cv::Mat view(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar *>(rgb.constBits()), size_t(rgb.bytesPerLine()));
    // The view borrows the pixels of rgb, which is destroyed on return, so the caller needs a deep
    // copy.
    return view.clone();
}

// Averages the length of the Sobel gradient over the grey image. The figure depends on content and
// scale, so it has meaning as a ratio between two renderings of one picture at one size.
double meanGradient(const cv::Mat &rgb)
{
    cv::Mat gray, gx, gy, magnitude;
    cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
    gray.convertTo(gray, CV_32F);
    cv::Sobel(gray, gx, CV_32F, 1, 0);
    cv::Sobel(gray, gy, CV_32F, 0, 1);
    cv::magnitude(gx, gy, magnitude);
    return cv::mean(magnitude)[0];
}

// Holds one store and one processor for the tests that run a model, so the models load once and
// not again for each data row.
class Models
{
public:
    static Models &shared()
    {
        static Models models;
        return models;
    }
    std::shared_ptr<ModelStore> store;
    ImageProcessor processor;

    // Returns null for a kind that did not load, which the callers turn into a failed QVERIFY. The
    // map can be read here because the constructor has waited for loading to end.
    std::shared_ptr<VisionModel> get(AvailableModel kind) const
    {
        auto it = store->models.find(kind);
        return it == store->models.end() ? nullptr : it->second;
    }

private:
    Models()
    {
        store = ModelStore::create(nullptr);
        store->loading().waitForFinished();
    }
};

} // namespace

class TestRealModels : public QObject
{
    Q_OBJECT
private slots:
    void allThreeLoad()
    {
        // Must exist before the store does, or lines printed while the models load would be
        // missed.
        PrintCapture capture;
        auto store = ModelStore::create(nullptr);
        store->loading().waitForFinished();
        QCOMPARE(int(store->models.size()), 3);
        QVERIFY(capture.linesStartingWith("couldn't store model").isEmpty());
        QCOMPARE(store->models.at(AvailableModel::photoUpscaler)->inputName(), std::string("input"));
        QCOMPARE(store->models.at(AvailableModel::graphicUpscaler)->inputWidth(), 512);
        QCOMPARE(store->models.at(AvailableModel::backgroundRemover)->inputName(), std::string("x_1"));
        QCOMPARE(store->models.at(AvailableModel::backgroundRemover)->inputHeight(), 1024);
    }

    void upscalersEnlargeFaithfully_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("sample");
        QTest::addColumn<double>("minimumPsnr");
        // A correct compile scores about 34 dB (photo) and 32 dB (graphic) here; swapped
        // channels score about 12 dB.
        QTest::newRow("photo on a photo") << int(AvailableModel::photoUpscaler) << "astronaut.png" << 30.0;
        QTest::newRow("graphic on an illustration") << int(AvailableModel::graphicUpscaler) << "logo.png" << 28.0;
    }
    void upscalersEnlargeFaithfully()
    {
        QFETCH(int, kind);
        QFETCH(QString, sample);
        QFETCH(double, minimumPsnr);
        const QImage input = testpaths::loadSample(sample);
        // With a long side of at most 512, an output of 2048 is at least a fourfold enlargement,
        // so a faithful one can be scaled back to the input.
        QCOMPARE(std::max(input.width(), input.height()) <= 512, true);
        auto model = Models::shared().get(AvailableModel(kind));
        QVERIFY(model);

        const QImage output = Models::shared().processor.makeUpscale(input, model).result();
        QCOMPARE(std::max(output.width(), output.height()), 2048);
        // Compares the aspect ratios by cross-multiplying: 512 × 300 enlarged to 2048 × 1200 gives
        // 0, and each pixel the short side is off adds 512, so up to 4 pixels of rounding pass.
        QVERIFY(std::abs(output.width() * input.height() - output.height() * input.width()) <= 4 * std::max(input.width(), input.height()));

        const cv::Mat in = toRgb(input);
        cv::Mat back;
        // INTER_AREA averages the output pixels that fall on one input pixel, so added fine detail
        // mostly cancels out and the PSNR measures faithfulness.
        cv::resize(toRgb(output), back, in.size(), 0, 0, cv::INTER_AREA);
        const double psnr = cv::PSNR(in, back);
        qInfo("%s: %.2f dB after scaling back down", qPrintable(sample), psnr);
        QVERIFY2(psnr >= minimumPsnr, qPrintable(QString::number(psnr)));

        cv::Mat bicubic;
        cv::resize(in, bicubic, cv::Size(output.width(), output.height()), 0, 0, cv::INTER_CUBIC);
        // Plain interpolation could pass the PSNR check too; this asks for over 5 % more gradient
        // than bicubic has at the same size.
        const double sharpness = meanGradient(toRgb(output)) / meanGradient(bicubic);
        qInfo("%s: mean gradient %.2f times bicubic", qPrintable(sample), sharpness);
        QVERIFY2(sharpness > 1.05, qPrintable(QString::number(sharpness)));
    }

    void edgesAreLikeTheImage_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QSize>("size");
        // 4:3 and 16:9, whose cut edges lie on the edge of the fitted image.
        for (const auto &[kind, name] : {std::pair{AvailableModel::photoUpscaler, "photo"}, std::pair{AvailableModel::graphicUpscaler, "graphic"}}) {
            // Both sizes are landscape, so the padding lies above and below: 640 × 480 fits 512 as
            // 512 × 384, and 1280 × 720 as 512 × 288.
            for (const QSize size : {QSize(640, 480), QSize(1280, 720)})
                QTest::newRow(qPrintable(QStringLiteral("%1 %2x%3").arg(name).arg(size.width()).arg(size.height())))
                    << int(kind) << size;
        }
    }
    void edgesAreLikeTheImage()
    {
        QFETCH(int, kind);
        QFETCH(QSize, size);
        cv::Mat photo;
        cv::resize(toRgb(testpaths::loadSample("coffee.png")), photo, cv::Size(size.width(), size.height()), 0, 0, cv::INTER_CUBIC);
        const QImage input = QImage(photo.data, photo.cols, photo.rows, int(photo.step), QImage::Format_RGB888).copy();
        auto model = Models::shared().get(AvailableModel(kind));
        QVERIFY(model);

        const cv::Mat out = toRgb(Models::shared().processor.makeUpscale(input, model).result());
        QCOMPARE(std::max(out.cols, out.rows), 2048);
        cv::Mat bicubic;
        cv::resize(photo, bicubic, out.size(), 0, 0, cv::INTER_CUBIC);

        // Mean level of each row and of each column, over the three channels.
        const auto lineMeans = [](const cv::Mat &rgb, int dim) {
            // Seen as one channel the image is height × (3 · width), so reducing along dim 1
            // averages a row over its pixels and channels at once.
            cv::Mat flat = rgb.reshape(1, rgb.rows), sums;
            flat.convertTo(flat, CV_64F);
            cv::reduce(flat, sums, dim, cv::REDUCE_AVG);
            if (dim == 0) {   // one row of width × 3 values: average the channels of each column
                const cv::Mat perColumn = sums.reshape(3, 1);
                cv::transform(perColumn, sums, cv::Matx13d(1.0 / 3, 1.0 / 3, 1.0 / 3));
            }
            std::vector<double> means(sums.begin<double>(), sums.end<double>());
            return means;
        };
        for (int dim : {1, 0}) {
            const std::vector<double> got = lineMeans(out, dim);
            const std::vector<double> reference = lineMeans(bicubic, dim);
            const char *what = dim == 1 ? "row" : "column";
            qInfo("first %s %.1f (bicubic %.1f), last %.1f (bicubic %.1f)", what, got.front(), reference.front(), got.back(),
                  reference.back());
            QVERIFY2(std::abs(got.front() - reference.front()) <= 12, what);
            QVERIFY2(std::abs(got.back() - reference.back()) <= 12, what);
            for (size_t i = 0; i < got.size(); ++i) {
                // The first and the last line have a single neighbour, which stands in for both.
                const double before = i > 0 ? got[i - 1] : got[i + 1];
                const double after = i + 1 < got.size() ? got[i + 1] : got[i - 1];
                // Catches a line darker than both neighbours by more than 12: beside 100 and 104,
                // a mean of 88 passes and 87 fails. Lighter lines pass.
                QVERIFY2(got[i] >= std::min(before, after) - 12,
                         qPrintable(QStringLiteral("%1 %2 is %3, its neighbours %4 and %5").arg(what).arg(i).arg(got[i]).arg(before).arg(after)));
            }
        }
    }

    void backgroundRemoverFindsTheSubject()
    {
        const QImage photo = testpaths::loadSample("coffee.png");   // a cup on a wooden table
        auto remover = Models::shared().get(AvailableModel::backgroundRemover);
        QVERIFY(remover);
        const QImage mask = Models::shared().processor.makeUpscale(photo, remover).result();
        // The mask comes at the segmenter's resolution, cut to the photo's shape.
        QCOMPARE(mask.size(), Squarer::desquare(QImage(1024, 1024, QImage::Format_Grayscale8), QSizeF(photo.size())).size());
        QCOMPARE(mask.format(), QImage::Format_Grayscale8);

        const int w = mask.width(), h = mask.height();
        // The rectangle must lie inside the mask, since cv::Mat rejects a region that overhangs.
        const auto level = [&](QRect r) {
            const cv::Mat m(h, w, CV_8UC1, const_cast<uchar *>(mask.constBits()), size_t(mask.bytesPerLine()));
            return cv::mean(m(cv::Rect(r.x(), r.y(), r.width(), r.height())))[0];
        };
        // Covers 30 to 50 % of the width and 40 to 60 % of the height, a patch well inside the
        // cup.
        const double subject = level(QRect(w * 3 / 10, h * 2 / 5, w / 5, h / 5));
        qInfo("mask: subject %.1f, corners %.1f %.1f %.1f %.1f", subject, level({0, 0, 40, 40}), level({w - 40, 0, 40, 40}),
              level({0, h - 40, 40, 40}), level({w - 40, h - 40, 40, 40}));
        QVERIFY2(subject > 200, qPrintable(QString::number(subject)));
        for (const QRect corner : {QRect(0, 0, 40, 40), QRect(w - 40, 0, 40, 40), QRect(0, h - 40, 40, 40), QRect(w - 40, h - 40, 40, 40)})
            QVERIFY2(level(corner) < 30, qPrintable(QString::number(level(corner))));

        const QImage cutOut = blendWithMask(photo, mask);
        QCOMPARE(cutOut.size(), photo.size());
        for (const QPoint p : {QPoint(0, 0), QPoint(photo.width() - 1, 0), QPoint(0, photo.height() - 1),
                               QPoint(photo.width() - 1, photo.height() - 1)})
            QCOMPARE(qAlpha(cutOut.pixel(p)), 0);
        // This point, 40 % across and halfway down, is the centre of the subject rectangle
        // measured above: (240, 200) in a 600 × 400 photo. The floor of 250 allows for a mask
        // slightly short of white.
        QVERIFY(qAlpha(cutOut.pixel(photo.width() * 2 / 5, photo.height() / 2)) >= 250);
    }
};

QTEST_GUILESS_MAIN(TestRealModels)
#include "tst_realmodels.moc"
