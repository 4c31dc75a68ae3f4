/*
 * Moves pixels between QImage, byte vectors, padded bitmap buffers and the float samples used for
 * inference. The buffer-making overloads all lead to one function that draws the image onto an
 * RGB32 canvas and then writes the canvas out in the requested layout. Rows are copied one at a
 * time throughout, because the two sides may have different row lengths. Readers of a bitmap
 * buffer first check that its sizes agree with its byte count, since its fields are open to any
 * caller.
 */
#include "ImageConversions.h"

#include <QPainter>

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace tolvera {
namespace {

std::int64_t checkedProduct(std::int64_t a, std::int64_t b)
{
    std::int64_t out = 0;
    // The builtin returns true when the exact product does not fit, so a wrapped value never
    // reaches an allocation or an offset.
    if (__builtin_mul_overflow(a, b, &out))
        throw std::overflow_error("image size overflows: " + std::to_string(a) + " × " + std::to_string(b));
    return out;
}

// QImage addresses its sides with int.
bool fitsQImage(std::int64_t width, std::int64_t height)
{
    return width > 0 && height > 0 && width <= std::numeric_limits<int>::max() &&
           height <= std::numeric_limits<int>::max();
}

QImage imageFromPackedBytes(const std::vector<std::uint8_t> &bytes, std::int64_t width, std::int64_t height,
                            int bytesPerPixel, QImage::Format format)
{
    const std::int64_t rowBytes = checkedProduct(width, bytesPerPixel);
    // The size test runs first, so a width of 0 never becomes a zero divisor. Dividing counts the
    // complete rows present: 23 bytes at 8 per row hold 2, so a height of 3 is refused, while
    // surplus bytes are ignored.
    if (!fitsQImage(width, height) || std::int64_t(bytes.size()) / rowBytes < height)
        return {};
    QImage image(int(width), int(height), format);
    if (image.isNull())
        return {};
    // QImage pads its own lines to 4 bytes, so a gray row of 5 packed bytes lands in a line of 8
    // and one copy of the whole block would skew the picture.
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(image.scanLine(y), bytes.data() + y * rowBytes, size_t(rowBytes));
    return image;
}

bool holdsTogether(const BitmapBuffer &buffer)
{
    if (!fitsQImage(buffer.width, buffer.height))
        return false;
    const std::int64_t rowBytes = checkedProduct(buffer.width, bytesPerPixel(buffer.format));
    // Once the row length is known to cover the pixels it is positive, so the division is defined.
    // A 10 × 2 argb32 buffer needs rows of at least 40 bytes; with 64 per row it needs 128 bytes
    // in all.
    return buffer.bytesPerRow >= rowBytes && std::int64_t(buffer.bytes.size()) / buffer.bytesPerRow >= buffer.height;
}

} // namespace

int bytesPerPixel(BitmapFormat format)
{
    return format == BitmapFormat::oneComponent8 ? 1 : 4;
}

std::optional<BitmapBuffer> BitmapBuffer::make(std::int64_t width, std::int64_t height, BitmapFormat format)
{
    if (width <= 0 || height <= 0)
        return std::nullopt;
    const std::int64_t rowBytes = checkedProduct(width, bytesPerPixel(format));
    // Rounds up to the next multiple of 64: 40 bytes become 64, 68 become 128, and 64 stays as it
    // is.
    const std::int64_t padded = (rowBytes + 63) / 64 * 64;
    BitmapBuffer buffer;
    buffer.width = width;
    buffer.height = height;
    buffer.bytesPerRow = padded;
    buffer.format = format;
    // The vector reports a failed allocation and a count beyond its limit by different exceptions,
    // and both mean no buffer. An overflowing byte count still leaves as std::overflow_error.
    try {
        buffer.bytes.assign(size_t(checkedProduct(padded, height)), 0);
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    } catch (const std::length_error &) {
        return std::nullopt;
    }
    return buffer;
}

std::vector<std::uint8_t> rgbaBytes(const QImage &image)
{
    const std::int64_t width = image.width(), height = image.height();
    const std::int64_t rowBytes = checkedProduct(width, 4);
    // Zeroing up front gives the result for a failed conversion; a null image has sides of 0 and
    // returns the empty vector.
    std::vector<std::uint8_t> bytes(size_t(checkedProduct(rowBytes, height)), 0);
    if (bytes.empty())
        return bytes;
    // Conversion keeps the colour space and premultiplies; a gray image becomes equal R, G, B.
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    if (rgba.isNull())
        return bytes;
    for (int y = 0; y < rgba.height(); ++y)
        std::memcpy(bytes.data() + y * rowBytes, rgba.constScanLine(y), size_t(rowBytes));
    return bytes;
}

QImage imageFromRGBABytes(const std::vector<std::uint8_t> &bytes, std::int64_t width, std::int64_t height)
{
    return imageFromPackedBytes(bytes, width, height, 4, QImage::Format_RGBA8888_Premultiplied);
}

QImage imageFromGrayBytes(const std::vector<std::uint8_t> &bytes, std::int64_t width, std::int64_t height)
{
    return imageFromPackedBytes(bytes, width, height, 1, QImage::Format_Grayscale8);
}

std::optional<BitmapBuffer> pixelBuffer(const QImage &image, std::int64_t width, std::int64_t height,
                                        BitmapFormat format, const QColorSpace &colorSpace)
{
    if (image.isNull() || !fitsQImage(width, height))
        return std::nullopt;
    if (format == BitmapFormat::oneComponent8 && colorSpace.isValid())
        return std::nullopt; // an RGB colour space cannot describe one component
    auto buffer = BitmapBuffer::make(width, height, format);
    if (!buffer)
        return std::nullopt;

    QImage source = image;
    // Conversion needs both colour spaces to be known, so an untagged image keeps its values. It
    // must precede the drawing because the canvas carries no colour space. The caller's image is
    // unaffected, as source detaches from it when modified.
    if (colorSpace.isValid() && source.colorSpace().isValid() && source.colorSpace() != colorSpace)
        source.convertToColorSpace(colorSpace);
    QImage canvas(int(width), int(height), QImage::Format_RGB32);
    if (canvas.isNull())
        return std::nullopt;
    canvas.fill(Qt::black);
    {
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF(0, 0, qreal(width), qreal(height)), source);
    }

    if (format == BitmapFormat::oneComponent8) {
        const QImage gray = canvas.convertToFormat(QImage::Format_Grayscale8);
        // Only width bytes are copied, so the padding at the end of each buffer row stays zero.
        for (int y = 0; y < gray.height(); ++y)
            std::memcpy(buffer->row(y), gray.constScanLine(y), size_t(width));
        return buffer;
    }
    for (int y = 0; y < canvas.height(); ++y) {
        // QRgb packs a pixel into one integer whose byte order in memory depends on the machine,
        // so the components are extracted by value and stored in a fixed order. The pixel
        // 0xFF102030 becomes the bytes 255, 16, 32, 48.
        const auto *in = reinterpret_cast<const QRgb *>(canvas.constScanLine(y));
        std::uint8_t *out = buffer->row(y);
        for (int x = 0; x < canvas.width(); ++x, out += 4) {
            out[0] = 255;
            out[1] = std::uint8_t(qRed(in[x]));
            out[2] = std::uint8_t(qGreen(in[x]));
            out[3] = std::uint8_t(qBlue(in[x]));
        }
    }
    return buffer;
}

std::optional<BitmapBuffer> pixelBuffer(const QImage &image)
{
    return pixelBuffer(image, image.width(), image.height(), BitmapFormat::argb32);
}

std::optional<BitmapBuffer> pixelBuffer(const QImage &image, std::int64_t width, std::int64_t height)
{
    return pixelBuffer(image, width, height, BitmapFormat::argb32);
}

std::optional<BitmapBuffer> grayPixelBuffer(const QImage &image)
{
    return pixelBuffer(image, image.width(), image.height(), BitmapFormat::oneComponent8);
}

std::optional<BitmapBuffer> grayPixelBuffer(const QImage &image, std::int64_t width, std::int64_t height)
{
    return pixelBuffer(image, width, height, BitmapFormat::oneComponent8);
}

QImage imageFromPixelBuffer(const BitmapBuffer &buffer)
{
    if (!holdsTogether(buffer))
        return {};
    const int width = int(buffer.width), height = int(buffer.height);
    if (buffer.format == BitmapFormat::oneComponent8) {
        QImage image(width, height, QImage::Format_Grayscale8);
        if (image.isNull())
            return {};
        for (int y = 0; y < height; ++y)
            std::memcpy(image.scanLine(y), buffer.row(y), size_t(width));
        return image;
    }
    QImage image(width, height, QImage::Format_RGB32);
    if (image.isNull())
        return {};
    for (int y = 0; y < height; ++y) {
        const std::uint8_t *in = buffer.row(y);
        auto *out = reinterpret_cast<QRgb *>(image.scanLine(y));
        // Byte 0, the alpha slot, is skipped, and qRgb makes every pixel opaque.
        for (int x = 0; x < width; ++x, in += 4)
            out[x] = qRgb(in[1], in[2], in[3]);
    }
    return image;
}

QImage imageFromPixelBuffer(const PixelBuffer &buffer)
{
    return renderPixelBuffer(buffer);
}

PixelBuffer floatPixelBuffer(const BitmapBuffer &buffer)
{
    PixelBuffer out;
    if (!holdsTogether(buffer))
        return out;
    const int width = int(buffer.width), height = int(buffer.height);
    const bool gray = buffer.format == BitmapFormat::oneComponent8;
    // OpenCV takes rows before columns, hence height first.
    out.samples.create(height, width, gray ? CV_32FC1 : CV_32FC3);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t *in = buffer.row(y);
        float *row = out.samples.ptr<float>(y);
        if (gray) {
            for (int x = 0; x < width; ++x)
                row[x] = float(in[x]) / 255.0f;
            continue;
        }
        for (int x = 0; x < width; ++x, in += 4) {
            // Colour samples are interleaved, so pixel 2 fills floats 6 to 8. The source index
            // starts at 1 to pass over the alpha slot, and dividing by 255 maps 51 to 0.2.
            row[3 * x] = float(in[1]) / 255.0f;
            row[3 * x + 1] = float(in[2]) / 255.0f;
            row[3 * x + 2] = float(in[3]) / 255.0f;
        }
    }
    return out;
}

} // namespace tolvera
