/*
 * Checks the conversions between QImage, plain byte lists, padded bitmap buffers and float pixel
 * buffers, and then the making of model inputs from images. The later tests follow the whole path:
 * the model's image constraint gives the size, the image is turned, cropped and scaled to it, and
 * the float buffer goes into a prediction. Failures on that path are reported by an empty result
 * and one printed line, which the tests collect with a PrintCapture. Small images with few colours
 * keep the expected bytes easy to derive.
 */
#include "FeatureValues.h"
#include "ImageConversions.h"
#include "ModelPrediction.h"

#include "PrintCapture.h"
#include "TestPaths.h"

#include <QTemporaryDir>
#include <QTest>

using namespace tolvera;
using Bytes = std::vector<std::uint8_t>;

namespace {
// The pixels are first set in a format with alpha and converted afterwards, so a caller's alpha
// survives if the target format has room for it. With the default format it is dropped.
QImage twoPixels(QRgb left, QRgb right, QImage::Format format = QImage::Format_RGB32)
{
    QImage image(2, 1, QImage::Format_ARGB32);
    image.setPixel(0, 0, left);
    image.setPixel(1, 0, right);
    return image.convertToFormat(format);
}

// Callers dereference the result straight away, so the named model has to be present among the
// fixtures.
std::shared_ptr<InferenceModel> fixture(const QString &name)
{
    return InferenceModel::load(QUrl::fromLocalFile(testpaths::fixtureModel(name)));
}

// The RGB of one sample of a float pixel buffer, as bytes.
QRgb sampleAt(const PixelBuffer &buffer, int x, int y)
{
    // OpenCV takes the row first, hence (y, x). The Vec3f access needs three float channels, so
    // one-channel buffers are read with at<float> instead.
    const auto v = buffer.samples.at<cv::Vec3f>(y, x);
    return qRgb(qRound(v[0] * 255), qRound(v[1] * 255), qRound(v[2] * 255));
}
// Smooth scaling blends neighbours near a colour boundary.
bool near(QRgb a, QRgb b)
{
    // The tolerance of 24 steps out of 255 holds for each colour channel by itself; alpha is not
    // compared.
    return qAbs(qRed(a) - qRed(b)) <= 24 && qAbs(qGreen(a) - qGreen(b)) <= 24 && qAbs(qBlue(a) - qBlue(b)) <= 24;
}
} // namespace

class TestImageConversions : public QObject
{
    Q_OBJECT
private slots:
    void rgbaBytes_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::addColumn<Bytes>("expected");
        // Each pixel gives four bytes in the order red, green, blue, alpha.
        QTest::newRow("opaque") << twoPixels(qRgb(255, 0, 0), qRgb(0, 0, 255)) << Bytes{255, 0, 0, 255, 0, 0, 255, 255};
        // The 24-bit source has no alpha, so 255 is filled in.
        QTest::newRow("from 24-bit") << twoPixels(qRgb(1, 2, 3), qRgb(4, 5, 6), QImage::Format_RGB888)
                                     << Bytes{1, 2, 3, 255, 4, 5, 6, 255};
        // The one gray value is repeated in all three colour bytes.
        QTest::newRow("from gray") << twoPixels(qRgb(0, 0, 0), qRgb(255, 255, 255), QImage::Format_Grayscale8)
                                   << Bytes{0, 0, 0, 255, 255, 255, 255, 255};
        // Colour is multiplied by alpha, so fully transparent white turns into four zeros and its
        // colour cannot be recovered.
        QTest::newRow("transparent") << twoPixels(qRgba(255, 255, 255, 0), qRgba(0, 255, 0, 255), QImage::Format_ARGB32)
                                     << Bytes{0, 0, 0, 0, 0, 255, 0, 255};
        // A null image gives an empty list, not an error.
        QTest::newRow("null") << QImage() << Bytes{};
    }
    void rgbaBytes()
    {
        QFETCH(QImage, image);
        QFETCH(Bytes, expected);
        QCOMPARE(tolvera::rgbaBytes(image), expected);
    }

    void rgbaBytesArePremultiplied()
    {
        QImage image(1, 1, QImage::Format_ARGB32);
        // White at alpha 128 should become 255 * 128 / 255 = 128 in each colour.
        image.setPixel(0, 0, qRgba(255, 255, 255, 128));
        const Bytes bytes = tolvera::rgbaBytes(image);
        QCOMPARE(bytes.size(), size_t(4));
        QCOMPARE(bytes[3], std::uint8_t(128));
        for (int c = 0; c < 3; ++c) {
            QVERIFY2(bytes[c] <= bytes[3], "a premultiplied colour never exceeds its alpha");
            // One step of difference is allowed for the rounding of the multiplication.
            QVERIFY(qAbs(int(bytes[c]) - 128) <= 1);
        }
    }

    void rgbaBytesDropRowPadding()
    {
        // Three 24-bit pixels take 9 bytes; the image pads each row to 12.
        QImage image(3, 2, QImage::Format_RGB888);
        // Makes sure that the source really has padding; without it the test would pass even if
        // padding were copied.
        QVERIFY(image.bytesPerLine() > 9);
        // The values depend on x and y, so a shifted or swapped pixel changes the bytes.
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                image.setPixel(x, y, qRgb(10 * x + y, 100 + x, 200 - y));
        const Bytes bytes = tolvera::rgbaBytes(image);
        QCOMPARE(bytes.size(), size_t(3 * 2 * 4));
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) {
                // The result has no padding, so pixel (2, 1) starts at (1 * 3 + 2) * 4 = 20.
                const size_t at = size_t((y * 3 + x) * 4);
                QCOMPARE((Bytes{bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]}),
                         (Bytes{std::uint8_t(10 * x + y), std::uint8_t(100 + x), std::uint8_t(200 - y), 255}));
            }
    }

    void imagesFromBytes()
    {
        QImage source(3, 2, QImage::Format_RGB32);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                source.setPixel(x, y, qRgb(40 * x, 90 * y, 7 + x + y));
        // Opaque pixels lose nothing when multiplied by alpha, so the way to bytes and back must
        // return them unchanged.
        const QImage back = imageFromRGBABytes(tolvera::rgbaBytes(source), 3, 2);
        QVERIFY(!back.isNull());
        QCOMPARE(back.size(), source.size());
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                QCOMPARE(back.pixel(x, y), source.pixel(x, y));

        // A 2 x 2 image needs 16 bytes. Eight are refused with a null image instead of being read
        // past the end.
        QVERIFY(imageFromRGBABytes(Bytes(8, 255), 2, 2).isNull());
        QVERIFY(imageFromRGBABytes(Bytes(16, 255), 2, 2).pixel(1, 1) == qRgba(255, 255, 255, 255));
        // The byte count matches the size here, but an image without pixels is still null.
        QVERIFY(imageFromRGBABytes(Bytes{}, 0, 0).isNull());

        // Gray images take one byte per pixel, so two bytes fill 2 x 1.
        const QImage gray = imageFromGrayBytes(Bytes{0, 255}, 2, 1);
        QCOMPARE(gray.format(), QImage::Format_Grayscale8);
        QCOMPARE(gray.pixel(0, 0), qRgb(0, 0, 0));
        QCOMPARE(gray.pixel(1, 0), qRgb(255, 255, 255));
        // Three bytes are one short of the four that 2 x 2 needs.
        QVERIFY(imageFromGrayBytes(Bytes{0, 255, 3}, 2, 2).isNull());
    }

    void pixelBufferStretchesOverTheWholeBuffer_data()
    {
        QTest::addColumn<bool>("gray");
        QTest::newRow("rgb") << false;
        QTest::newRow("gray") << true;
    }
    void pixelBufferStretchesOverTheWholeBuffer()
    {
        QFETCH(bool, gray);
        // Left half white, right half black: the boundary lands in the middle of the buffer.
        QImage image(100, 50, QImage::Format_RGB32);
        // A new QImage has undefined contents, and the right half is not written again below, so
        // the fill has to come first.
        image.fill(Qt::black);
        for (int y = 0; y < 50; ++y)
            for (int x = 0; x < 50; ++x)
                image.setPixel(x, y, qRgb(255, 255, 255));
        // The 2:1 image is stretched to a square without keeping its proportions, which puts the
        // boundary at column 112.
        const auto buffer = gray ? grayPixelBuffer(image, 224, 224) : pixelBuffer(image, 224, 224);
        QVERIFY(buffer);
        QCOMPARE(buffer->width, std::int64_t(224));
        QCOMPARE(buffer->height, std::int64_t(224));
        QCOMPARE(buffer->format, gray ? BitmapFormat::oneComponent8 : BitmapFormat::argb32);
        const int bpp = gray ? 1 : 4;
        // Together with the next check this forces padding in the gray case: 224 is no multiple of
        // 64, so a row takes at least 256 bytes. An RGB row of 896 bytes is already 14 * 64.
        QVERIFY(buffer->bytesPerRow >= 224 * bpp);
        QCOMPARE(buffer->bytesPerRow % 64, std::int64_t(0));
        QCOMPARE(std::int64_t(buffer->bytes.size()), buffer->bytesPerRow * 224);
        // The first, a middle and the last row must look alike; bars above or below the image
        // would show at rows 0 and 223.
        for (const int y : {0, 111, 223}) {
            const std::uint8_t *row = buffer->row(y);
            // Byte 0 of an RGB pixel is the unused slot; the colour follows it.
            const int colour = gray ? 0 : 1;
            QCOMPARE(row[0 * bpp + colour], std::uint8_t(255));
            // Columns 100 and 124 lie 12 away from the boundary on either side, beyond the reach
            // of the blending.
            QCOMPARE(row[100 * bpp + colour], std::uint8_t(255));
            QCOMPARE(row[124 * bpp + colour], std::uint8_t(0));
            QCOMPARE(row[223 * bpp + colour], std::uint8_t(0));
            // The unused slot holds 255 even where the colour is black.
            if (!gray)
                QCOMPARE(row[223 * 4], std::uint8_t(255));
        }
    }

    void pixelBufferRowsArePadded()
    {
        // Three RGB pixels take 12 bytes, so each row is padded; row 1 must start at bytesPerRow.
        QImage image(3, 2, QImage::Format_RGB32);
        image.fill(qRgb(0, 0, 0));
        image.setPixel(0, 1, qRgb(10, 20, 30));
        image.setPixel(2, 1, qRgb(40, 50, 60));
        // Without a given size the buffer takes the size of the image.
        auto buffer = pixelBuffer(image);
        QVERIFY(buffer);
        QCOMPARE(buffer->bytesPerRow, std::int64_t(64));
        // Row 1 begins a full bytesPerRow after row 0, at byte 64 and not at byte 12.
        const std::uint8_t *row = buffer->bytes.data() + buffer->bytesPerRow;
        // The middle pixel was only filled with black, so it reads 255, 0, 0, 0 between the two
        // coloured ones.
        QCOMPARE((Bytes(row, row + 12)), (Bytes{255, 10, 20, 30, 255, 0, 0, 0, 255, 40, 50, 60}));
        // Bytes 12 to 63 of row 0 are padding and must be zero, so that equal images give equal
        // buffers.
        for (std::int64_t i = 12; i < buffer->bytesPerRow; ++i)
            QCOMPARE(buffer->bytes[size_t(i)], std::uint8_t(0));

        // The way back has to skip the padding; otherwise row 1 would start within the zeros of
        // row 0.
        const QImage back = imageFromPixelBuffer(*buffer);
        QCOMPARE(back.size(), QSize(3, 2));
        QCOMPARE(back.pixel(0, 1), qRgb(10, 20, 30));
        QCOMPARE(back.pixel(2, 1), qRgb(40, 50, 60));

        // The float form has no unused slot: four bytes per pixel become three samples.
        const PixelBuffer samples = floatPixelBuffer(*buffer);
        QCOMPARE(samples.channels(), 3);
        QCOMPARE(sampleAt(samples, 2, 1), qRgb(40, 50, 60));

        // Three gray bytes are padded to 64 as well.
        auto grayBuffer = grayPixelBuffer(imageFromGrayBytes(Bytes{0, 100, 200}, 3, 1));
        QVERIFY(grayBuffer);
        QCOMPARE(grayBuffer->bytesPerRow, std::int64_t(64));
        QCOMPARE((Bytes(grayBuffer->bytes.begin(), grayBuffer->bytes.begin() + 3)), (Bytes{0, 100, 200}));
        QCOMPARE(imageFromPixelBuffer(*grayBuffer).pixel(1, 0), qRgb(100, 100, 100));
        // Samples run from 0 to 1, so a byte is divided by 255. Gray keeps a single channel.
        QCOMPARE(floatPixelBuffer(*grayBuffer).samples.at<float>(0, 2), 200.0f / 255.0f);
    }

    void pixelBufferRefusals()
    {
        const QImage image = twoPixels(qRgb(1, 2, 3), qRgb(4, 5, 6));
        QVERIFY(!pixelBuffer(QImage()));
        // A width of zero or a negative height gives an empty result before there is anything to
        // scale.
        QVERIFY(!pixelBuffer(image, 0, 5));
        QVERIFY(!grayPixelBuffer(image, 5, -1));
        // An RGB colour space does not go with a one-component format. The next line passes the
        // same colour space with a colour format and succeeds, so the pairing is what is refused.
        QVERIFY(!pixelBuffer(image, 2, 1, BitmapFormat::oneComponent8, QColorSpace(QColorSpace::SRgb)));
        QVERIFY(pixelBuffer(image, 2, 1, BitmapFormat::argb32, QColorSpace(QColorSpace::SRgb)));
        // Transparency is drawn over black.
        const auto clear = pixelBuffer(twoPixels(qRgba(255, 255, 255, 0), qRgb(9, 9, 9), QImage::Format_ARGB32));
        QVERIFY(clear);
        // Transparent white comes out as black, with its unused slot at 255 like that of an opaque
        // pixel.
        QCOMPARE((Bytes(clear->bytes.begin(), clear->bytes.begin() + 8)), (Bytes{255, 0, 0, 0, 255, 9, 9, 9}));

        // Cutting a copy to ten bytes leaves fewer than its padded row calls for, although the
        // eight bytes of the two pixels would still fit. Both conversions answer with an empty
        // result.
        BitmapBuffer broken = *pixelBuffer(image);
        broken.bytes.resize(10);
        QVERIFY(imageFromPixelBuffer(broken).isNull());
        QVERIFY(floatPixelBuffer(broken).isEmpty());
        // 2^62 pixels of 4 bytes make 2^64, which does not fit into 64 bits. The size has to be
        // checked before it can wrap to a small allocation.
        QVERIFY_THROWS_EXCEPTION(std::overflow_error,
                                 BitmapBuffer::make(std::int64_t(1) << 62, 2, BitmapFormat::argb32));
    }

    void imageConstraint_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<ImageConstraint>("expected");
        // The expected constraint lists width, height and pixel format.
        QTest::newRow("rgb input") << "classifier"
                                   << "input" << true << ImageConstraint{8, 8, BitmapFormat::argb32};
        QTest::newRow("segmenter") << "segmenter16"
                                   << "x_1" << true << ImageConstraint{16, 16, BitmapFormat::argb32};
        // The constraint is looked up by name, so it must also be found for an input that is not
        // the only one.
        QTest::newRow("second of two inputs") << "twoInputs"
                                              << "b" << true << ImageConstraint{8, 8, BitmapFormat::argb32};
        // The input exists but holds no image, which gives the same empty answer as an unknown
        // name.
        QTest::newRow("not an image") << "vectorInput"
                                      << "input" << false << ImageConstraint{};
        // This name belongs to the segmenter, not to the classifier.
        QTest::newRow("no such input") << "classifier"
                                       << "x_1" << false << ImageConstraint{};
    }
    void imageConstraint()
    {
        QFETCH(QString, model);
        QFETCH(QString, input);
        QFETCH(bool, exists);
        QFETCH(ImageConstraint, expected);
        const auto constraint = tolvera::imageConstraint(*fixture(model), input.toStdString());
        QCOMPARE(constraint.has_value(), exists);
        // The expected constraint of the failing rows is a placeholder, and the optional may be
        // read only when it holds a value.
        if (exists)
            QCOMPARE(*constraint, expected);
    }

    void featureValueFailuresPrintOneLine_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QImage>("image");
        QTest::addColumn<QString>("line");
        const QImage red = twoPixels(qRgb(255, 0, 0), qRgb(255, 0, 0));
        // An unknown input and one that takes no image print the same line, since both fail at the
        // constraint.
        QTest::newRow("missing input") << "classifier"
                                       << "nope" << red
                                       << "Error: could not get image constraint for input named 'nope'";
        QTest::newRow("non-image input") << "vectorInput"
                                         << "input" << red
                                         << "Error: could not get image constraint for input named 'input'";
        // The constraint is found here, so the failure comes a step later and names the image
        // instead of the input.
        QTest::newRow("null image") << "classifier"
                                    << "input" << QImage()
                                    << "Error: could not get feature value for image QImage(null)";
    }
    void featureValueFailuresPrintOneLine()
    {
        QFETCH(QString, model);
        QFETCH(QString, input);
        QFETCH(QImage, image);
        QFETCH(QString, line);
        // The capture must exist before the call, or the line would go by unseen.
        PrintCapture capture;
        QVERIFY(!featureValue(*fixture(model), image, input.toStdString()));
        // Comparing the whole list also rules out a second line from a caller further up.
        QCOMPARE(capture.lines(), QStringList{line});
    }

    void featureValueFromAFile()
    {
        QTemporaryDir dir;
        // PNG stores pixels without loss, so the colours read back can be compared exactly.
        const QString path = dir.filePath("halves.png");
        QVERIFY(twoPixels(qRgb(255, 0, 0), qRgb(0, 0, 255)).save(path));
        const auto model = fixture("classifier");
        PrintCapture capture;
        const auto value = featureValue(*model, QUrl::fromLocalFile(path), "input");
        QVERIFY(value);
        QCOMPARE(value->pixelBuffer.width(), 8);
        // Each source pixel covers four of the eight columns. The outermost ones are far enough
        // from the boundary to keep their pure colour.
        QCOMPARE(sampleAt(value->pixelBuffer, 0, 4), qRgb(255, 0, 0));
        QCOMPARE(sampleAt(value->pixelBuffer, 7, 4), qRgb(0, 0, 255));

        const QUrl missing = QUrl::fromLocalFile(dir.filePath("missing.png"));
        QVERIFY(!featureValue(*model, missing, "input"));
        QVERIFY(!featureValue(*model, QUrl::fromLocalFile(path), "absent"));
        // The capture has been running since before the successful call, so exactly two lines also
        // prove that success prints nothing.
        QCOMPARE(capture.lines(),
                 (QStringList{"Error: could not get feature value for image at '" + missing.toString() + "'",
                              "Error: could not get image constraint for input named 'absent'"}));
    }

    void featureValueOrientationAndOptions_data()
    {
        QTest::addColumn<int>("orientation");
        QTest::addColumn<int>("scale"); // an ImageCropAndScaleOption, or -1 for no options
        QTest::addColumn<QRectF>("crop");
        QTest::addColumn<QRgb>("topLeft");
        QTest::addColumn<QRgb>("bottomRight");
        QTest::addColumn<QRgb>("topRight");
        // The source is red on the left and blue on the right; the three corners together tell
        // stretching, mirroring and turning apart.
        const QRgb red = qRgb(255, 0, 0), blue = qRgb(0, 0, 255), black = qRgb(0, 0, 0);
        QTest::newRow("stretched") << 0 << -1 << QRectF() << red << blue << blue;
        // Mirroring swaps left and right, so both right-hand corners become red.
        QTest::newRow("mirrored") << int(QImageIOHandler::TransformationMirror) << -1 << QRectF() << blue << red << red;
        // Turned a quarter clockwise, the left pixel comes on top.
        QTest::newRow("rotated") << int(QImageIOHandler::TransformationRotate90) << -1 << QRectF() << red << blue
                                 << red;
        // The crop is given in source pixels: x from 1 to 2 is the blue pixel alone, which then
        // fills the whole buffer.
        QTest::newRow("cropped to the right pixel")
            << 0 << int(ImageCropAndScaleOption::scaleFill) << QRectF(1, 0, 1, 1) << blue << blue << blue;
        // Fitted, the 2 × 1 image takes the middle four rows of eight.
        QTest::newRow("fitted") << 0 << int(ImageCropAndScaleOption::scaleFit) << QRectF() << black << black << black;
        // Covering the square makes the image 16 x 8, of which the middle eight columns stay. The
        // colour boundary is still in the middle, so the corners equal those of the stretched row.
        QTest::newRow("centre crop") << 0 << int(ImageCropAndScaleOption::centerCrop) << QRectF() << red << blue
                                     << blue;
    }
    void featureValueOrientationAndOptions()
    {
        QFETCH(int, orientation);
        QFETCH(int, scale);
        QFETCH(QRectF, crop);
        QFETCH(QRgb, topLeft);
        QFETCH(QRgb, bottomRight);
        QFETCH(QRgb, topRight);
        std::optional<ImageFeatureOptions> options;
        // A scale of -1 leaves the options unset, which tests the default path. With options, an
        // empty crop is passed as no crop at all.
        if (scale >= 0)
            options = ImageFeatureOptions{crop.isEmpty() ? std::nullopt : std::optional<QRectF>(crop),
                                          ImageCropAndScaleOption(scale)};
        const auto value = featureValue(*fixture("classifier"), twoPixels(qRgb(255, 0, 0), qRgb(0, 0, 255)), "input",
                                        QImageIOHandler::Transformations(orientation), options);
        QVERIFY(value);
        const PixelBuffer &buffer = value->pixelBuffer;
        QCOMPARE(buffer.width(), 8);
        QCOMPARE(buffer.height(), 8);
        QVERIFY(near(sampleAt(buffer, 0, 0), topLeft));
        // On a mismatch the colour found is printed in hexadecimal.
        QVERIFY2(near(sampleAt(buffer, 7, 7), bottomRight), qPrintable(QString::number(sampleAt(buffer, 7, 7), 16)));
        QVERIFY(near(sampleAt(buffer, 7, 0), topRight));
        // The corners of this row are only black bars. Rows 3 and 4 lie inside the image, which
        // takes rows 2 to 5, and show that it was placed there.
        if (scale == int(ImageCropAndScaleOption::scaleFit)) {
            QCOMPARE(sampleAt(buffer, 0, 4), qRgb(255, 0, 0));
            QCOMPARE(sampleAt(buffer, 7, 3), qRgb(0, 0, 255));
        }
    }

    void featureValueFeedsTheModel()
    {
        const auto model = fixture("classifier");
        // The image already has the 8 x 8 size of the input, so no scaling blends the two colours.
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(qRgb(255, 0, 0));
        // The upper half becomes yellow, so green is set in 32 of 64 pixels while red is full in
        // all of them.
        for (int x = 0; x < 8; ++x)
            for (int y = 0; y < 4; ++y)
                image.setPixel(x, y, qRgb(255, 255, 0));
        const auto value = featureValue(*model, image, "input");
        QVERIFY(value);
        DictionaryFeatureProvider input;
        input.setFeatureValue("input", *value);
        // The value goes through a real prediction, which would reveal swapped channels or a wrong
        // value range that the buffer checks might miss.
        const auto output = prediction(*model, input)->featureValue("output");
        QVERIFY(output);
        const cv::Mat means = output->multiArray;
        QCOMPARE(means.total(), size_t(3));
        // The classifier answers with the mean of each channel.
        QVERIFY(qAbs(means.at<float>(0) - 1.0f) < 1e-6f);
        // 32 / 64 = 0.5 for green; a swap of red and blue would already fail at the neighbouring
        // means of 1 and 0.
        QVERIFY(qAbs(means.at<float>(1) - 0.5f) < 1e-6f);
        QVERIFY(qAbs(means.at<float>(2)) < 1e-6f);
    }
};

// The tests use QImage but no windows or pixmaps, so a core application is enough.
QTEST_GUILESS_MAIN(TestImageConversions)
#include "tst_imageconversions.moc"
