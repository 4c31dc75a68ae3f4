/*
 * Fades an image by a mask, multiplying all four premultiplied channels by the mask's green value.
 * greenChannel reduces the mask to one byte per pixel, blendWithMask resizes that plane to the
 * image if needed, and the rows are then processed in parallel. A null input or failed conversion
 * gives a null image.
 */
#include "MaskComposite.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace tolvera {
namespace {

cv::Mat greenChannel(const QImage &mask)
{
    if (mask.format() == QImage::Format_Grayscale8) {
        const cv::Mat gray(mask.height(), mask.width(), CV_8UC1, const_cast<uchar *>(mask.constBits()),
                           size_t(mask.bytesPerLine()));
        // The header only borrows the mask's memory; the clone gives the returned matrix its own.
        return gray.clone();
    }
    const QImage rgb = mask.convertToFormat(QImage::Format_RGB32);
    if (rgb.isNull())
        return {};
    const cv::Mat bgra(rgb.height(), rgb.width(), CV_8UC4, const_cast<uchar *>(rgb.constBits()),
                       size_t(rgb.bytesPerLine()));
    cv::Mat green;
    // RGB32 lies in memory as blue, green, red, filler on little-endian machines, so index 1 is
    // green.
    cv::extractChannel(bgra, green, 1);
    return green;
}

} // namespace

QImage blendWithMask(const QImage &image, const QImage &mask)
{
    if (image.isNull() || mask.isNull())
        return {};
    QImage result = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const cv::Mat green = greenChannel(mask);
    if (result.isNull() || green.empty())
        return {};

    cv::Mat stretched;
    if (green.cols == result.width() && green.rows == result.height())
        stretched = green;
    else
        cv::resize(green, stretched, cv::Size(result.width(), result.height()), 0, 0, cv::INTER_LINEAR);

    // Premultiplied colour and alpha scale together, so the result stays premultiplied.
    cv::parallel_for_(cv::Range(0, result.height()), [&](const cv::Range &rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            uchar *px = result.scanLine(y);
            const uchar *g = stretched.ptr<uchar>(y);
            for (int x = 0; x < result.width(); ++x, px += 4) {
                const unsigned m = g[x];
                // Adding 127 rounds to nearest: value 200 with mask 129 gives 25927 / 255 = 101.
                // Mask 255 leaves a value unchanged and mask 0 clears it.
                for (int c = 0; c < 4; ++c)
                    px[c] = uchar((px[c] * m + 127u) / 255u);
            }
        }
    });
    return result;
}

} // namespace tolvera
