/*
 * Converts float samples to 8-bit pixels and copies them into a newly made bitmap.
 */
#include "PixelBuffer.h"

#include <opencv2/imgproc.hpp>

#include <cstring>

namespace tolvera {

QImage renderPixelBuffer(const PixelBuffer &buffer)
{
    if (buffer.isEmpty() || buffer.samples.depth() != CV_32F)
        return {};
    const int channels = buffer.channels();
    if (channels != 1 && channels != 3)
        return {};

    cv::Mat bytes;
    buffer.samples.convertTo(bytes, CV_8U, 255.0);   // saturates and rounds
    if (channels == 1) {
        QImage image(bytes.cols, bytes.rows, QImage::Format_Grayscale8);
        if (image.isNull())
            return {};
        // Copied row by row because QImage pads scan lines to four bytes: a row 5 pixels wide
        // takes 8.
        for (int y = 0; y < bytes.rows; ++y)
            std::memcpy(image.scanLine(y), bytes.ptr(y), size_t(bytes.cols));
        return image;
    }
    QImage image(bytes.cols, bytes.rows, QImage::Format_RGB32);
    if (image.isNull())
        return {};
    // Format_RGB32 is 0xffRRGGBB in native order, which is BGRA in memory on little-endian.
    cv::Mat target(image.height(), image.width(), CV_8UC4, image.bits(), size_t(image.bytesPerLine()));
    // The target already has the right size and type, so OpenCV writes straight into the image's
    // memory instead of allocating, and sets alpha to 255.
    cv::cvtColor(bytes, target, cv::COLOR_RGB2BGRA);
    return image;
}

} // namespace tolvera
