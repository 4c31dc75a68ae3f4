#include "processing/Squarer.h"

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
