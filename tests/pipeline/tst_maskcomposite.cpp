/*
 * Pins down how a mask becomes the transparency of an image: it is stretched to the image's size,
 * its green channel scales the alpha, and the result is premultiplied ARGB. The helpers paint
 * images and masks with known regions, and the table-driven test compares every pixel with the
 * region it falls in. Partial grey and null inputs are tested apart.
 */
#include "processing/MaskComposite.h"

#include <QTest>

using tolvera::blendWithMask;

namespace {
// Every pixel different, with some of the image already translucent.
QImage patterned(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32);
    // Red changes by 7 per column and green by 5 per row, so a result shifted by one pixel does
    // not match. Every third column has alpha 128, which reveals an alpha that was replaced.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixelColor(x, y, QColor(x * 7 % 256, y * 5 % 256, (x + y) % 256, x % 3 == 0 ? 128 : 255));
    return image;
}

QImage halves(int w, int h)
{
    QImage mask(w, h, QImage::Format_Grayscale8);
    mask.fill(0);
    // Filled row by row through scanLine, because QImage pads each row to a multiple of four
    // bytes.
    for (int y = 0; y < h; ++y)
        std::fill_n(mask.scanLine(y), w / 2, uchar(255));
    return mask;
}

// A colour mask whose green channel keeps the left half while red and blue would keep the
// right half: only a composite that reads green passes.
QImage colourHalves(int w, int h)
{
    QImage mask(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            mask.setPixel(x, y, x < w / 2 ? qRgb(0, 255, 0) : qRgb(255, 0, 255));
    return mask;
}

QImage solidMask(int w, int h, int value)
{
    QImage mask(w, h, QImage::Format_Grayscale8);
    mask.fill(value);
    return mask;
}
} // namespace

class TestMaskComposite : public QObject
{
    Q_OBJECT
private slots:
    void masks_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::addColumn<QImage>("mask");
        QTest::addColumn<QRect>("kept");      // where the image must show unchanged
        QTest::addColumn<QRect>("cleared");   // where every pixel must be fully transparent

        // The solid masks are a quarter of the image's size each way, so these rows pass through
        // the stretching too, which must leave equal values as they are.
        QTest::newRow("white keeps everything") << patterned(64, 48) << solidMask(16, 12, 255) << QRect(0, 0, 64, 48) << QRect();
        QTest::newRow("black clears everything") << patterned(64, 48) << solidMask(16, 12, 0) << QRect() << QRect(0, 0, 64, 48);
        QTest::newRow("left half kept") << patterned(64, 48) << halves(64, 48) << QRect(0, 0, 32, 48) << QRect(32, 0, 32, 48);
        // 512x307 over 2048x1230: stretched by 4 and by 1230/307 and covering the whole image.
        QTest::newRow("stretched mask") << patterned(2048, 1230) << halves(512, 307) << QRect(0, 0, 1020, 1230)
                                        << QRect(1028, 0, 1020, 1230);
        QTest::newRow("colour mask reads green") << patterned(32, 32) << colourHalves(32, 32) << QRect(0, 0, 16, 32)
                                                 << QRect(16, 0, 16, 32);
    }
    void masks()
    {
        QFETCH(QImage, image);
        QFETCH(QImage, mask);
        // A pixel in neither rectangle is checked only for valid premultiplication. The stretched
        // mask needs this: its edge lands at 256 × 4 = 1024, and columns 1020 to 1027 are left
        // free for blending.
        QFETCH(QRect, kept);
        QFETCH(QRect, cleared);

        const QImage out = blendWithMask(image, mask);
        QCOMPARE(out.size(), image.size());
        QCOMPARE(out.format(), QImage::Format_ARGB32_Premultiplied);
        // The source goes through the same conversion as the result, so rounding in the
        // premultiplying cannot count as a change.
        const QImage reference = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < out.height(); ++y) {
            const auto *o = reinterpret_cast<const QRgb *>(out.constScanLine(y));
            const auto *r = reinterpret_cast<const QRgb *>(reference.constScanLine(y));
            for (int x = 0; x < out.width(); ++x) {
                // Premultiplied: no colour channel exceeds alpha.
                QVERIFY(qRed(o[x]) <= qAlpha(o[x]) && qGreen(o[x]) <= qAlpha(o[x]) && qBlue(o[x]) <= qAlpha(o[x]));
                if (kept.contains(x, y) && o[x] != r[x])
                    QFAIL(qPrintable(QString("pixel %1,%2 changed").arg(x).arg(y)));
                if (cleared.contains(x, y) && o[x] != 0)
                    QFAIL(qPrintable(QString("pixel %1,%2 not transparent").arg(x).arg(y)));
            }
        }
    }

    void greyFades()
    {
        QImage white(4, 4, QImage::Format_RGB32);
        white.fill(Qt::white);
        const QImage out = blendWithMask(white, solidMask(4, 4, 128));
        // For this format pixel() gives the stored value, so white at alpha 128 reads as 128 in
        // red, while pixelColor() undoes the multiplication and gives 255.
        const QRgb premultiplied = out.pixel(1, 1);
        QCOMPARE(qAlpha(premultiplied), 128);
        QCOMPARE(qRed(premultiplied), 128);
        QCOMPARE(out.pixelColor(1, 1), QColor(255, 255, 255, 128));
    }

    void emptyInputsGiveNothing()
    {
        // Either input being null is enough for a null result, even when the other one is usable.
        QVERIFY(blendWithMask(QImage(), solidMask(4, 4, 255)).isNull());
        QVERIFY(blendWithMask(patterned(4, 4), QImage()).isNull());
    }
};

QTEST_GUILESS_MAIN(TestMaskComposite)
#include "tst_maskcomposite.moc"
