#pragma once

#include "inference/PixelBuffer.h"

#include <QColorSpace>
#include <QImage>

#include <cstdint>
#include <optional>
#include <vector>

namespace tolvera {

// The byte layouts a model's pixel input may take, 8 bits per component.
enum class BitmapFormat {
    argb32,        // four bytes: an unused alpha slot, then red, green, blue
    oneComponent8, // one byte of gray
};

int bytesPerPixel(BitmapFormat format);

// A pixel buffer of bytes, as camera and model pipelines pass them: rows may be padded, so
// every pixel is addressed through bytesPerRow.
struct BitmapBuffer {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t bytesPerRow = 0;
    BitmapFormat format = BitmapFormat::argb32;
    std::vector<std::uint8_t> bytes; // height × bytesPerRow

    // A zeroed buffer whose rows are padded to a multiple of 64 bytes, the alignment vector
    // code wants. Nothing when a side is not positive or the size cannot be allocated.
    static std::optional<BitmapBuffer> make(std::int64_t width, std::int64_t height, BitmapFormat format);

    std::uint8_t *row(std::int64_t y) { return bytes.data() + y * bytesPerRow; }
    const std::uint8_t *row(std::int64_t y) const { return bytes.data() + y * bytesPerRow; }
};

// The bitmap's pixels, top row first, tightly packed as red, green, blue, alpha with the
// colours premultiplied by alpha, in the image's own colour space. Width × height × 4 bytes;
// zeros when the image cannot be converted. A size whose byte count overflows throws
// std::overflow_error.
std::vector<std::uint8_t> rgbaBytes(const QImage &image);

// Bitmaps from tightly packed bytes (premultiplied RGBA, or gray). The bytes are copied. A null
// image when a side is not positive or there are too few bytes.
QImage imageFromRGBABytes(const std::vector<std::uint8_t> &bytes, std::int64_t width, std::int64_t height);
QImage imageFromGrayBytes(const std::vector<std::uint8_t> &bytes, std::int64_t width, std::int64_t height);

// The bitmap drawn into a new buffer, stretched over the whole of it (the aspect ratio is not
// kept), transparency over black. The RGB forms write 255 into the unused alpha slot. A
// colour space, when valid, is the one the pixels are converted to; a gray buffer takes none.
// Nothing for a null image, a side that is not positive, or a buffer that cannot be made.
std::optional<BitmapBuffer> pixelBuffer(const QImage &image);
std::optional<BitmapBuffer> pixelBuffer(const QImage &image, std::int64_t width, std::int64_t height);
std::optional<BitmapBuffer> grayPixelBuffer(const QImage &image);
std::optional<BitmapBuffer> grayPixelBuffer(const QImage &image, std::int64_t width, std::int64_t height);
std::optional<BitmapBuffer> pixelBuffer(const QImage &image, std::int64_t width, std::int64_t height,
                                        BitmapFormat format, const QColorSpace &colorSpace = {});

// Bitmaps from pixel buffers: RGB32 for colour, Grayscale8 for gray; a null image for a buffer
// whose sizes do not hold together.
QImage imageFromPixelBuffer(const BitmapBuffer &buffer);
QImage imageFromPixelBuffer(const PixelBuffer &buffer);

// The buffer as the inference layer's float samples in 0..1 (RGB or one channel); empty for a
// buffer whose sizes do not hold together.
PixelBuffer floatPixelBuffer(const BitmapBuffer &buffer);

} // namespace tolvera
