#include "processing/Squarer.h"

#include "inference/ImageRequestHandler.h"

#include <QTest>

using tolvera::Squarer;

namespace {
// Each pixel names its own column and row, so a cut shows where it was taken from.
QImage coordinateImage(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgb(x >> 4, (x & 15) << 4 | (y >> 8), y & 255);
    }
    return image;
}
QPoint coordinateAt(const QImage &image, int x, int y)
{
    const QRgb p = image.pixel(x, y);
    return {qRed(p) << 4 | qGreen(p) >> 4, (qGreen(p) & 15) << 8 | qBlue(p)};
}
} // namespace

class TestSquarer : public QObject
{
    Q_OBJECT
private slots:
    void fittedAndDesquared_data()
    {
        QTest::addColumn<QSize>("input");
        QTest::addColumn<QSizeF>("fitted");
        QTest::addColumn<QSize>("cut");
        QTest::addColumn<QPoint>("cutOrigin");
        QTest::newRow("landscape 1000x600") << QSize(1000, 600) << QSizeF(2048, 1228.8) << QSize(2048, 1230) << QPoint(0, 409);
        QTest::newRow("portrait 600x1000") << QSize(600, 1000) << QSizeF(1228.8, 2048) << QSize(1230, 2048) << QPoint(409, 0);
        QTest::newRow("square 512x512") << QSize(512, 512) << QSizeF(2048, 2048) << QSize(2048, 2048) << QPoint(0, 0);
        QTest::newRow("hd 1920x1080") << QSize(1920, 1080) << QSizeF(2048, 1152) << QSize(2048, 1152) << QPoint(0, 448);
        QTest::newRow("3000x2000") << QSize(3000, 2000) << QSizeF(2048, 2000 * (2048.0 / 3000)) << QSize(2048, 1366) << QPoint(0, 341);
        QTest::newRow("sliver 1x1000") << QSize(1, 1000) << QSizeF(2.048, 2048) << QSize(4, 2048) << QPoint(1022, 0);
        QTest::newRow("tiny 1x1") << QSize(1, 1) << QSizeF(2048, 2048) << QSize(2048, 2048) << QPoint(0, 0);
        QTest::newRow("larger than output 8000x100") << QSize(8000, 100) << QSizeF(2048, 25.6) << QSize(2048, 26) << QPoint(0, 1011);
    }
    void fittedAndDesquared()
    {
        QFETCH(QSize, input);
        QFETCH(QSizeF, fitted);
        QFETCH(QSize, cut);
        QFETCH(QPoint, cutOrigin);

        const QImage source(input, QImage::Format_RGB32);
        const QSizeF got = Squarer::fittedSize(source);
        QCOMPARE(got.width(), fitted.width());
        QCOMPARE(got.height(), fitted.height());

        static const QImage output = coordinateImage(2048, 2048);
        const QImage desquared = Squarer::desquare(output, QSizeF(input));
        QCOMPARE(desquared.size(), cut);
        QCOMPARE(coordinateAt(desquared, 0, 0), cutOrigin);
        QCOMPARE(coordinateAt(desquared, desquared.width() - 1, desquared.height() - 1),
                 cutOrigin + QPoint(cut.width() - 1, cut.height() - 1));
    }

    void cutStaysInsideTheFit_data()
    {
        QTest::addColumn<QSize>("input");
        // Sides whose exact fitted extent ends on a whole pixel, where rounding in the fit
        // and in the cut can disagree, and a few ordinary ones.
        for (const QSize size : {QSize(273, 364), QSize(525, 600), QSize(546, 728), QSize(768, 1024), QSize(364, 273),
                                 QSize(600, 525), QSize(1024, 768), QSize(640, 480), QSize(1280, 720), QSize(1000, 600),
                                 QSize(1, 4100), QSize(4100, 1), QSize(4100, 4099), QSize(3, 7), QSize(2049, 2048)})
            QTest::newRow(qPrintable(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()))) << size;
    }
    void cutStaysInsideTheFit()
    {
        // The model's 512 input holds the fitted image; its 2048 output is four times that. A
        // cut that took any output pixel from outside four times the fit would show padding.
        QFETCH(QSize, input);
        const QRect fit = tolvera::scaleFitRect(input, QSize(512, 512));
        QVERIFY(!fit.isEmpty());
        QVERIFY(QRect(0, 0, 512, 512).contains(fit));
        // The fit keeps the aspect ratio to within its whole-pixel widening.
        QVERIFY(fit.width() == 512 || fit.height() == 512);

        static const QImage output = coordinateImage(2048, 2048);
        const QImage cut = Squarer::desquare(output, QSizeF(input));
        const QPoint first = coordinateAt(cut, 0, 0);
        const QPoint last = coordinateAt(cut, cut.width() - 1, cut.height() - 1);
        const QRect covered(fit.topLeft() * 4, fit.size() * 4);
        QVERIFY2(covered.contains(first) && covered.contains(last),
                 qPrintable(QStringLiteral("cut from (%1,%2) to (%3,%4), fit covers (%5,%6) to (%7,%8)")
                                .arg(first.x()).arg(first.y()).arg(last.x()).arg(last.y())
                                .arg(covered.left()).arg(covered.top()).arg(covered.right()).arg(covered.bottom())));
        // Nothing of the image is lost beyond the whole-pixel rounding of each edge.
        QVERIFY(first.x() - covered.left() < 4 && first.y() - covered.top() < 4);
        QVERIFY(covered.right() - last.x() < 4 && covered.bottom() - last.y() < 4);
    }

    void desquareOfNothingFails()
    {
        try {
            Squarer::desquare(coordinateImage(64, 64), QSizeF(0, 0));
            QFAIL("a 0 by 0 input must not give a crop");
        } catch (const Squarer::SquarerError &error) {
            QCOMPARE(error.value, Squarer::SquarerError::failed);
            QCOMPARE(QString(error.what()), QString("Can't get crop to desquare"));
        }
    }

    void nonSquareOutputIsClipped()
    {
        // The scale comes from the output's width alone, so the rectangle overhangs the
        // shorter side and is clipped to the bitmap.
        const QImage desquared = Squarer::desquare(coordinateImage(2048, 1024), QSizeF(1000, 1000));
        QCOMPARE(desquared.size(), QSize(2048, 1024));
    }
};

QTEST_GUILESS_MAIN(TestSquarer)
#include "tst_squarer.moc"
