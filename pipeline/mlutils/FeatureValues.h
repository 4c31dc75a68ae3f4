#pragma once

#include "ImageConversions.h"

#include "inference/FeatureProvider.h"
#include "inference/InferenceModel.h"
#include "inference/VisionRequest.h"

#include <QImage>
#include <QImageIOHandler>
#include <QRectF>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <string>

namespace tolvera {

// What a model's image input demands: its size and its pixel format.
struct ImageConstraint {
    std::int64_t pixelsWide = 0;
    std::int64_t pixelsHigh = 0;
    BitmapFormat pixelFormat = BitmapFormat::argb32;
    bool operator==(const ImageConstraint &) const = default;
};

// How a bitmap is brought to the constraint's size. Without options the whole bitmap is
// stretched over the input.
struct ImageFeatureOptions {
    std::optional<QRectF> cropRect; // in the upright bitmap's pixels, applied first
    ImageCropAndScaleOption cropAndScale = ImageCropAndScaleOption::scaleFill;
};

// The constraint of the named input, or nothing when the model has no input of that name or
// the input is not an image (1×C×H×W floats of fixed size, one or three channels).
std::optional<ImageConstraint> imageConstraint(const InferenceModel &model, const std::string &inputName);

// The named input's value built from a bitmap: turned upright by `orientation` (the
// transformation that shows it the right way up, as EXIF orientations say), then scaled and
// converted to the input's constraint. Nothing, and one printed line, on failure.
std::optional<FeatureValue>
featureValue(const InferenceModel &model, const QImage &image, const std::string &inputName,
             QImageIOHandler::Transformations orientation = QImageIOHandler::TransformationNone,
             const std::optional<ImageFeatureOptions> &options = std::nullopt);

// The same from a local image file, whose own orientation tag is ignored in favour of the
// one given.
std::optional<FeatureValue>
featureValue(const InferenceModel &model, const QUrl &imageUrl, const std::string &inputName,
             QImageIOHandler::Transformations orientation = QImageIOHandler::TransformationNone,
             const std::optional<ImageFeatureOptions> &options = std::nullopt);

} // namespace tolvera
