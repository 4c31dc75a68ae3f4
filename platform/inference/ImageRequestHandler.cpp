#include "ImageRequestHandler.h"

#include "image/ImageCrop.h"

#include <QColorSpace>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tolvera {
namespace {

// The bitmap in sRGB as 8-bit RGB, or as premultiplied RGBA when some of it is transparent.
cv::Mat toRgbMat(const QImage &source)
{
    QImage image = source;
    if (image.colorSpace().isValid() && image.colorSpace() != QColorSpace(QColorSpace::SRgb))
        image.convertToColorSpace(QColorSpace::SRgb);
    const bool transparent = hasTransparency(image);
    // Premultiplied ARGB reads every source format alike (indexed, grayscale, 16-bit, with
    // or without alpha).
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return {};
    const cv::Mat bgra(image.height(), image.width(), CV_8UC4, const_cast<uchar *>(image.constBits()),
                       size_t(image.bytesPerLine()));
    cv::Mat out;
    cv::cvtColor(bgra, out, transparent ? cv::COLOR_BGRA2RGBA : cv::COLOR_BGRA2RGB);
    return out;
}

// Premultiplied RGBA made opaque for a model that sees no alpha. Where a pixel is visible
// enough the model sees its own colour, un-premultiplied; where it is fully transparent, the
// colour of the visible pixels around it, bled outwards; faint pixels lie between the two,
// as their 8-bit colour says little. The neighbourhood comes from a pyramid of
// alpha-weighted averages, so it reaches across a hole of any size.
cv::Mat overBledColour(const cv::Mat &rgbaPremultiplied)
{
    constexpr float visible = 0.125f;
    std::vector<cv::Mat> levels(1);
    rgbaPremultiplied.convertTo(levels[0], CV_32F, 1.0 / 255.0);
    while (levels.back().cols > 1 || levels.back().rows > 1) {
        const cv::Mat &finer = levels.back();
        cv::Mat coarser;
        cv::resize(finer, coarser, cv::Size((finer.cols + 1) / 2, (finer.rows + 1) / 2), 0, 0, cv::INTER_AREA);
        levels.push_back(coarser);
    }
    cv::Mat below;   // the opaque colour of the next coarser level
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
        cv::Mat around;
        if (below.empty()) {   // the whole image: the mean colour of what is visible
            const cv::Vec4f p = level->at<cv::Vec4f>(0, 0);
            const float a = p[3] > 0 ? p[3] : 1.0f;
            around = cv::Mat(1, 1, CV_32FC3, cv::Scalar(p[0] / a, p[1] / a, p[2] / a));
        } else {
            cv::resize(below, around, level->size(), 0, 0, cv::INTER_LINEAR);
        }
        cv::Mat opaque(level->size(), CV_32FC3);
        for (int y = 0; y < level->rows; ++y) {
            const auto *p = level->ptr<cv::Vec4f>(y);
            const auto *u = around.ptr<cv::Vec3f>(y);
            auto *o = opaque.ptr<cv::Vec3f>(y);
            for (int x = 0; x < level->cols; ++x) {
                const float a = std::clamp(p[x][3], 0.0f, 1.0f);
                // Own colour weighted by a / visible (at most 1), the surroundings by the rest.
                const float scale = 1.0f / std::max(a, visible);
                const float rest = 1.0f - std::min(a / visible, 1.0f);
                for (int c = 0; c < 3; ++c)
                    o[x][c] = std::clamp(p[x][c] * scale, 0.0f, std::min(a / visible, 1.0f)) + rest * u[x][c];
            }
        }
        below = opaque;
    }
    cv::Mat rgb;
    below.convertTo(rgb, CV_8U, 255.0);
    return rgb;
}

cv::Mat opaque(const cv::Mat &src)
{
    return src.channels() == 4 ? overBledColour(src) : src;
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
        return opaque(resized(src, width, height));
    case ImageCropAndScaleOption::scaleFit: {
        // The fitted image spans the whole pixels that its exact centred extent touches, a
        // stretch of under two pixels on the shorter side; the rest repeats its edge pixels,
        // as a zero fill would bleed a dark line into the model's output along the edge.
        const QRect r = scaleFitRect(QSize(src.cols, src.rows), QSize(width, height));
        cv::Mat canvas;
        cv::copyMakeBorder(opaque(resized(src, r.width(), r.height())), canvas, r.y(), height - r.y() - r.height(),
                           r.x(), width - r.x() - r.width(), cv::BORDER_REPLICATE);
        return canvas;
    }
    case ImageCropAndScaleOption::centerCrop: {
        const double s = std::max(sx, sy);
        const int w = std::max(int(std::lround(src.cols * s)), width);
        const int h = std::max(int(std::lround(src.rows * s)), height);
        return opaque(resized(src, w, h)(cv::Rect((w - width) / 2, (h - height) / 2, width, height)).clone());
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

bool hasTransparency(const QImage &image)
{
    if (!image.hasAlphaChannel())
        return false;
    const QImage argb = image.format() == QImage::Format_ARGB32 || image.format() == QImage::Format_ARGB32_Premultiplied
                            ? image
                            : image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            if (qAlpha(line[x]) != 255)
                return true;
        }
    }
    return false;
}

QRect scaleFitRect(QSize image, QSize input)
{
    if (image.isEmpty() || input.isEmpty())
        return {};
    const int64_t W = image.width(), H = image.height(), w = input.width(), h = input.height();
    if (W * h >= H * w) {
        const PixelSpan rows = centredPixelSpan(h, w * H, W);
        return QRect(0, int(rows.start), int(w), int(rows.length));
    }
    const PixelSpan columns = centredPixelSpan(w, h * W, H);
    return QRect(int(columns.start), 0, int(columns.length), int(h));
}

cv::Mat makeInputBlob(const QImage &image, const VisionModel &model, ImageCropAndScaleOption option)
{
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        throw InferenceError("The image to analyse is empty.");
    const cv::Mat rgb = toRgbMat(image);
    if (rgb.empty())
        throw InferenceError("The image could not be converted for the model.");
    cv::Mat fitted = fitToInput(rgb, model.inputWidth(), model.inputHeight(), option);
    if (model.inputChannels() == 1)
        cv::cvtColor(fitted, fitted, cv::COLOR_RGB2GRAY);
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
