#include "image/ImageLoader.h"

#include "TestPaths.h"

#include <QBuffer>
#include <QColorSpace>
#include <QColorTransform>
#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <array>

using namespace tolvera;

namespace {

quint32 crc32(const QByteArray &bytes)
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    quint32 c = 0xFFFFFFFFu;
    for (char byte : bytes)
        c = table[(c ^ quint8(byte)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

QByteArray bigEndian32(quint32 v)
{
    QByteArray out(4, '\0');
    qToBigEndian(v, out.data());
    return out;
}

QByteArray pngChunk(const QByteArray &type, const QByteArray &data)
{
    return bigEndian32(quint32(data.size())) + type + data + bigEndian32(crc32(type + data));
}

// A PNG that is valid up to its first image data but claims any size: only its header is
// ever looked at when the size is refused.
QByteArray pngClaiming(quint32 width, quint32 height)
{
    QByteArray ihdr = bigEndian32(width) + bigEndian32(height);
    ihdr += QByteArray("\x08\x02\x00\x00\x00", 5);                  // 8-bit RGB, no interlace
    const QByteArray idat = qCompress(QByteArray(64, '\0')).mid(4); // a bare zlib stream
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", idat) + pngChunk("IEND", {});
}

// Inserts an EXIF block with one orientation tag right after the JPEG's start marker.
QByteArray withExifOrientation(const QByteArray &jpeg, quint16 orientation)
{
    QByteArray tiff("II*\0\x08\0\0\0", 8);
    tiff += QByteArray("\x01\x00", 2);                         // one entry
    tiff += QByteArray("\x12\x01\x03\x00\x01\x00\x00\x00", 8); // 0x0112 orientation, SHORT, 1
    tiff += char(orientation & 0xFF);
    tiff += QByteArray("\0\0\0", 3);
    tiff += QByteArray(4, '\0'); // no next directory
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment("\xFF\xE1", 2);
    const quint16 length = quint16(payload.size() + 2);
    segment += char(length >> 8);
    segment += char(length & 0xFF);
    segment += payload;
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// A 4x4 GIF with one frame per colour index. The LZW stream starts over before every pixel,
// so the code width never grows and no table is needed to write it.
QByteArray animatedGif(const QList<int> &frameIndices)
{
    QByteArray gif("GIF89a", 6);
    gif += QByteArray("\x04\x00\x04\x00\x91\x00\x00", 7);
    gif += QByteArray("\xFF\x00\x00"  // 0 red
                      "\x00\x00\xFF"  // 1 blue
                      "\x00\xFF\x00"  // 2 green
                      "\x00\x00\x00", // 3 black
                      12);
    gif += QByteArray("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    for (int index : frameIndices) {
        gif += QByteArray("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8);
        gif += QByteArray("\x2C\x00\x00\x00\x00\x04\x00\x04\x00\x00", 10);
        gif += char(2); // minimum code size
        QList<int> codes;
        for (int i = 0; i < 16; ++i)
            codes << 4 << index; // clear, literal
        codes << 5;              // end of information
        QByteArray data;
        quint32 bits = 0;
        int count = 0;
        for (int code : codes) {
            bits |= quint32(code) << count;
            count += 3;
            while (count >= 8) {
                data += char(bits & 0xFF);
                bits >>= 8;
                count -= 8;
            }
        }
        if (count > 0)
            data += char(bits & 0xFF);
        gif += char(data.size());
        gif += data;
        gif += char(0);
    }
    gif += char(0x3B);
    return gif;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format))
        qFatal("cannot encode %s", format);
    return bytes;
}

QImage halves(QSize size, QImage::Format format, const QColor &left, const QColor &right)
{
    QImage image(size, format);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixelColor(x, y, x < size.width() / 2 ? left : right);
    return image;
}

bool near(const QColor &a, const QColor &b, int tolerance)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance && qAbs(a.alpha() - b.alpha()) <= tolerance;
}

const QColor proPhotoSource(100, 150, 200);

} // namespace

class ImageLoaderTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void loadsFiles_data();
    void loadsFiles();
    void loadsFromMemory();
    void nameFiltersListReadableSuffixes();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QTemporaryDir m_dir;
};

void ImageLoaderTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QImage redBlue = halves({40, 20}, QImage::Format_RGB32, Qt::red, Qt::blue);
    const QByteArray jpeg = encoded(redBlue, "JPEG");
    writeFile(path("plain.jpg"), jpeg);
    writeFile(path("orient6.jpg"), withExifOrientation(jpeg, 6));
    writeFile(path("png-with-jpeg-extension.jpg"), encoded(redBlue, "PNG"));

    QImage deep(16, 8, QImage::Format_RGBX64);
    deep.fill(QColor(200, 100, 50));
    writeFile(path("rgb16.png"), encoded(deep, "PNG"));

    QImage indexed(16, 8, QImage::Format_Indexed8);
    indexed.setColorTable({qRgb(0, 255, 0), qRgb(255, 0, 255)});
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x)
            indexed.setPixel(x, y, x < 8 ? 0 : 1);
    writeFile(path("indexed.png"), encoded(indexed, "PNG"));

    QImage gray(16, 8, QImage::Format_Grayscale8);
    gray.fill(128);
    writeFile(path("gray.png"), encoded(gray, "PNG"));

    writeFile(path("alpha.png"),
              encoded(halves({16, 8}, QImage::Format_ARGB32, Qt::transparent, QColor(255, 0, 0, 128)), "PNG"));

    QImage proPhoto(16, 8, QImage::Format_RGB32);
    proPhoto.fill(proPhotoSource);
    proPhoto.setColorSpace(QColorSpace::ProPhotoRgb);
    writeFile(path("prophoto.png"), encoded(proPhoto, "PNG"));

    writeFile(path("animated.gif"), animatedGif({0, 1}));
    writeFile(path("20000x20000.png"), pngClaiming(20000, 20000));
    // 16384 x 8193 is just over the limit, yet small enough for the reader's own allocation guard.
    writeFile(path("16384x8193.png"), pngClaiming(16384, 8193));
    writeFile(path("empty.png"), {});
    writeFile(path("text.png"), "This is not an image.\n");

    // The fixtures are what their names say.
    QImageReader gif(path("animated.gif"));
    QCOMPARE(gif.imageCount(), 2);
    QCOMPARE(QImageReader(path("20000x20000.png")).size(), QSize(20000, 20000));
    QCOMPARE(QImage(path("prophoto.png")).colorSpace(), QColorSpace(QColorSpace::ProPhotoRgb));
    QVERIFY(
        !near(QColorSpace(QColorSpace::ProPhotoRgb).transformationToColorSpace(QColorSpace::SRgb).map(proPhotoSource),
              proPhotoSource, 10));
    QCOMPARE(QImage(path("rgb16.png")).depth(), 64);
    QCOMPARE(QImage(path("indexed.png")).format(), QImage::Format_Indexed8);
    QCOMPARE(QImage(path("gray.png")).format(), QImage::Format_Grayscale8);
    QCOMPARE(QImage(path("orient6.jpg")).size(), QSize(40, 20)); // the reader alone ignores the tag
}

void ImageLoaderTest::loadsFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QSize>("size"); // invalid: refused
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<QColor>("topLeft");
    QTest::addColumn<QColor>("bottomRight");
    QTest::addColumn<int>("tolerance");
    QTest::addColumn<QString>("error"); // part of the error text when refused

    const QColor proPhotoInSRgb =
        QColorSpace(QColorSpace::ProPhotoRgb).transformationToColorSpace(QColorSpace::SRgb).map(proPhotoSource);
    const auto rgb = QImage::Format_RGB32;
    const auto argb = QImage::Format_ARGB32_Premultiplied;
    const QColor none;

    QTest::newRow("photo") << testpaths::sampleImage("coffee.png") << QSize(600, 400) << rgb << none << none << 0
                           << QString();
    QTest::newRow("jpeg, no orientation")
        << "plain.jpg" << QSize(40, 20) << rgb << QColor(Qt::red) << QColor(Qt::blue) << 40 << QString();
    QTest::newRow("jpeg, exif orientation 6")
        << "orient6.jpg" << QSize(20, 40) << rgb << QColor(Qt::red) << QColor(Qt::blue) << 40 << QString();
    QTest::newRow("png named .jpg") << "png-with-jpeg-extension.jpg" << QSize(40, 20) << rgb << QColor(Qt::red)
                                    << QColor(Qt::blue) << 0 << QString();
    QTest::newRow("16-bit png") << "rgb16.png" << QSize(16, 8) << rgb << QColor(200, 100, 50) << QColor(200, 100, 50)
                                << 1 << QString();
    QTest::newRow("indexed png") << "indexed.png" << QSize(16, 8) << rgb << QColor(0, 255, 0) << QColor(255, 0, 255)
                                 << 0 << QString();
    QTest::newRow("grayscale png") << "gray.png" << QSize(16, 8) << rgb << QColor(128, 128, 128)
                                   << QColor(128, 128, 128) << 0 << QString();
    QTest::newRow("png with alpha") << "alpha.png" << QSize(16, 8) << argb << QColor(0, 0, 0, 0)
                                    << QColor(255, 0, 0, 128) << 2 << QString();
    QTest::newRow("prophoto profile") << "prophoto.png" << QSize(16, 8) << rgb << proPhotoInSRgb << proPhotoInSRgb << 2
                                      << QString();
    QTest::newRow("animated gif, first frame")
        << "animated.gif" << QSize(4, 4) << rgb << QColor(Qt::red) << QColor(Qt::red) << 0 << QString();
    QTest::newRow("header claims 20000x20000")
        << "20000x20000.png" << QSize() << rgb << none << none << 0 << "too large";
    QTest::newRow("header just over the limit")
        << "16384x8193.png" << QSize() << rgb << none << none << 0 << "too large";
    QTest::newRow("empty file") << "empty.png" << QSize() << rgb << none << none << 0 << "Cannot read";
    QTest::newRow("text with .png extension") << "text.png" << QSize() << rgb << none << none << 0 << "Cannot read";
    QTest::newRow("missing file") << "missing.png" << QSize() << rgb << none << none << 0 << "Cannot read";
}

void ImageLoaderTest::loadsFiles()
{
    QFETCH(QString, file);
    QFETCH(QSize, size);
    QFETCH(QImage::Format, format);
    QFETCH(QColor, topLeft);
    QFETCH(QColor, bottomRight);
    QFETCH(int, tolerance);
    QFETCH(QString, error);

    const LoadedImage loaded = loadImage(QDir::isAbsolutePath(file) ? file : path(file));
    if (!size.isValid()) {
        QVERIFY(loaded.isNull());
        QVERIFY2(loaded.error.contains(error), qPrintable(loaded.error));
        return;
    }
    QVERIFY2(!loaded.isNull(), qPrintable(loaded.error));
    QVERIFY(loaded.error.isEmpty());
    QCOMPARE(loaded.image.size(), size);
    QCOMPARE(loaded.image.format(), format);
    if (topLeft.isValid()) {
        const QColor first = loaded.image.pixelColor(0, 0);
        const QColor last = loaded.image.pixelColor(size.width() - 1, size.height() - 1);
        QVERIFY2(near(first, topLeft, tolerance), qPrintable(first.name(QColor::HexArgb)));
        QVERIFY2(near(last, bottomRight, tolerance), qPrintable(last.name(QColor::HexArgb)));
    }
    if (file == "prophoto.png")
        QCOMPARE(loaded.image.colorSpace(), QColorSpace(QColorSpace::SRgb));
    // The reader's own guard admits every image under the limit.
    QVERIFY(qint64(QImageReader::allocationLimit()) << 20 >= maximumImagePixels * 8);
}

void ImageLoaderTest::loadsFromMemory()
{
    QFile file(path("orient6.jpg"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const LoadedImage fromDevice = loadImage(&file);
    QCOMPARE(fromDevice.image.size(), QSize(20, 40));

    const LoadedImage fromBytes = loadImage(animatedGif({2, 0}));
    QCOMPARE(fromBytes.image.pixelColor(3, 3), QColor(Qt::green));

    const LoadedImage huge = loadImage(pngClaiming(20000, 20000));
    QVERIFY(huge.isNull());
    QVERIFY(huge.error.contains("too large"));
    QVERIFY(loadImage(QByteArray()).isNull());
}

void ImageLoaderTest::nameFiltersListReadableSuffixes()
{
    const QStringList filters = readableImageNameFilters();
    QCOMPARE(filters.size(), 1);
    const QString filter = filters.first();
    QVERIFY2(filter.startsWith("Images (") && filter.endsWith(')'), qPrintable(filter));
    QStringList patterns = filter.mid(8, filter.size() - 9).split(' ');
    for (const char *suffix : {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.bmp", "*.webp", "*.tiff"})
        QVERIFY2(patterns.contains(suffix), suffix);
    QCOMPARE(patterns.removeDuplicates(), 0);
    QVERIFY(readableImageMimeTypes().contains("image/png"));
    QVERIFY(readableImageMimeTypes().contains("image/jpeg"));
}

QTEST_GUILESS_MAIN(ImageLoaderTest)
#include "tst_imageloader.moc"
