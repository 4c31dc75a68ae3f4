#include "ImageRequestHandler.h"

#include <QColorSpace>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tolvera {
namespace {

cv::Mat toRgbMat(const QImage &source)
{
    QImage image = source;
    if (image.colorSpace().isValid() && image.colorSpace() != QColorSpace(QColorSpace::SRgb))
        image.convertToColorSpace(QColorSpace::SRgb);
    // Premultiplied ARGB composites any transparency over black, whatever the source format
    // (indexed, grayscale, 16-bit, with or without alpha).
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return {};
    const cv::Mat bgra(image.height(), image.width(), CV_8UC4, const_cast<uchar *>(image.constBits()),
                       size_t(image.bytesPerLine()));
    cv::Mat rgb;
    cv::cvtColor(bgra, rgb, cv::COLOR_BGRA2RGB);
    return rgb;
}

cv::Mat resized(const cv::Mat &src, int width, int height)
{
    width = std::max(width, 1);
    height = std::max(height, 1);
    if (width == src.cols && height == src.rows)
        return src;
    const bool shrinking = width <= src.cols && height <= src.rows;
    cv::Mat out;
    cv::resize(src, out, cv::Size(width, height), 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_CUBIC);
    return out;
}

cv::Mat fitToInput(const cv::Mat &src, int width, int height, ImageCropAndScaleOption option)
{
    const double sx = double(width) / src.cols;
    const double sy = double(height) / src.rows;
    switch (option) {
    case ImageCropAndScaleOption::scaleFill:
        return resized(src, width, height);
    case ImageCropAndScaleOption::scaleFit: {
        // The fitted image spans the whole pixels that its exact centred extent touches. An
        // output cut back along that exact extent then never shows a line of the zero fill;
        // the price is a stretch of under two pixels on the shorter side.
        const double s = std::min(sx, sy);
        const auto span = [](double extent, int side) {
            const double lo = std::floor((side - extent) / 2.0 + 1e-9);
            const double hi = std::ceil((side + extent) / 2.0 - 1e-9);
            const int start = std::clamp(int(lo), 0, side - 1);
            return std::pair{start, std::clamp(int(hi), start + 1, side) - start};
        };
        const auto [x, w] = span(src.cols * s, width);
        const auto [y, h] = span(src.rows * s, height);
        cv::Mat canvas = cv::Mat::zeros(height, width, src.type());
        resized(src, w, h).copyTo(canvas(cv::Rect(x, y, w, h)));
        return canvas;
    }
    case ImageCropAndScaleOption::centerCrop: {
        const double s = std::max(sx, sy);
        const int w = std::max(int(std::lround(src.cols * s)), width);
        const int h = std::max(int(std::lround(src.rows * s)), height);
        return resized(src, w, h)(cv::Rect((w - width) / 2, (h - height) / 2, width, height)).clone();
    }
    }
    return {};
}

std::shared_ptr<Observation> makeObservation(const cv::Mat &output, const std::string &name)
{
    const bool imageShaped = output.dims == 4 && output.size[0] == 1 && (output.size[1] == 1 || output.size[1] == 3) &&
                             output.size[2] > 0 && output.size[3] > 0 && output.depth() == CV_32F;
    if (!imageShaped) {
        auto observation = std::make_shared<FeatureValueObservation>();
        observation->featureName = name;
        observation->value = output;
        return observation;
    }
    const int channels = output.size[1], height = output.size[2], width = output.size[3];
    std::vector<cv::Mat> planes;
    for (int c = 0; c < channels; ++c)
        planes.emplace_back(height, width, CV_32F, const_cast<float *>(output.ptr<float>(0, c)));
    auto observation = std::make_shared<PixelBufferObservation>();
    observation->featureName = name;
    cv::merge(planes, observation->pixelBuffer.samples);
    return observation;
}

} // namespace

cv::Mat makeInputBlob(const QImage &image, const VisionModel &model, ImageCropAndScaleOption option)
{
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        throw InferenceError("The image to analyse is empty.");
    cv::Mat rgb = toRgbMat(image);
    if (rgb.empty())
        throw InferenceError("The image could not be converted for the model.");
    if (model.inputChannels() == 1)
        cv::cvtColor(rgb, rgb, cv::COLOR_RGB2GRAY);
    const cv::Mat fitted = fitToInput(rgb, model.inputWidth(), model.inputHeight(), option);
    return cv::dnn::blobFromImage(fitted, 1.0 / 255.0, cv::Size(), cv::Scalar(), false, false, CV_32F);
}

ImageRequestHandler::ImageRequestHandler(QImage image, QVariantMap options)
    : m_image(std::move(image)), m_options(std::move(options))
{
}

void ImageRequestHandler::perform(const std::vector<std::shared_ptr<VisionRequest>> &requests)
{
    std::exception_ptr firstError;
    for (const auto &request : requests) {
        if (!request || !request->model())
            throw InferenceError("A vision request has no model.");
        const cv::Mat blob = makeInputBlob(m_image, *request->model(), request->imageCropAndScaleOption());
        std::exception_ptr error;
        request->m_results.clear();
        try {
            const auto outputs = request->model()->model()->predict(blob, request->cancellationToken());
            const auto &declared = request->model()->model()->description().outputs;
            for (size_t i = 0; i < outputs.size(); ++i)
                request->m_results.push_back(makeObservation(outputs[i], i < declared.size() ? declared[i].name : ""));
        } catch (...) {
            error = std::current_exception();
            request->m_results.clear();
            if (!firstError)
                firstError = error;
        }
        if (request->m_completionHandler)
            request->m_completionHandler(*request, error);
    }
    if (firstError)
        std::rethrow_exception(firstError);
}

} // namespace tolvera
