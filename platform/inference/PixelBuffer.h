#pragma once

#include <QImage>

#include <opencv2/core.hpp>

namespace tolvera {

// A model's image output: float samples in 0..1, interleaved, one channel (a mask) or three
// (RGB), at the model's own resolution.
struct PixelBuffer {
    cv::Mat samples;   // CV_32FC1 or CV_32FC3, rows of RGB

    int width() const { return samples.cols; }
    int height() const { return samples.rows; }
    int channels() const { return samples.channels(); }
    bool isEmpty() const { return samples.empty(); }
};

// Renders a pixel buffer to a bitmap: RGB32 for colour, Grayscale8 for a mask. Samples are
// clamped to 0..1 and rounded. Gives a null image for an empty or unsupported buffer.
QImage renderPixelBuffer(const PixelBuffer &buffer);

} // namespace tolvera
