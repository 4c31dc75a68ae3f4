/*
 * Turns a bitmap or a local image file into the value a model's image input expects. The input's
 * declared shape is looked up first and gives the target size and pixel format. The bitmap then
 * passes through a fixed chain: upright, cropped, fitted to a canvas, converted to bytes and
 * finally to floats. A step that fails yields nothing, and the public functions turn that into one
 * printed line.
 */
#include "FeatureValues.h"

#include "diagnostics/Print.h"

#include <QDebug>
#include <QImageReader>
#include <QPainter>

#include <algorithm>

namespace tolvera {
namespace {

// Mirroring comes before the turn because Qt defines its combined orientations in that order. A
// 270 degree rotation, for example, has all three flags set: mirror and flip together make 180
// degrees, and the turn adds the last 90.
QImage upright(const QImage &image, QImageIOHandler::Transformations orientation)
{
    QImage out = image;
    const bool mirror = orientation.testFlag(QImageIOHandler::TransformationMirror);
    const bool flip = orientation.testFlag(QImageIOHandler::TransformationFlip);
    if (mirror || flip)
        out = out.mirrored(mirror, flip);
    if (orientation.testFlag(QImageIOHandler::TransformationRotate90))
        out = out.transformed(QTransform().rotate(90));
    return out;
}

// The bitmap placed in a width × height canvas as the option says, over black.
QImage fitted(const QImage &image, int width, int height, ImageCropAndScaleOption option)
{
    QRectF target(0, 0, width, height);
    // Filling keeps the whole canvas as target; the other options use one scale for both axes and
    // centre the result. For a 200 × 100 bitmap on a 100 × 100 canvas, sx is 0.5 and sy is 1:
    // scaleFit takes 0.5 and leaves bands of 25 above and below, while the larger scale gives a
    // target starting at x = -50 whose sides the canvas cuts off.
    if (option != ImageCropAndScaleOption::scaleFill) {
        const qreal sx = qreal(width) / image.width(), sy = qreal(height) / image.height();
        const qreal s = option == ImageCropAndScaleOption::scaleFit ? std::min(sx, sy) : std::max(sx, sy);
        const QSizeF size(image.width() * s, image.height() * s);
        target = QRectF(QPointF((width - size.width()) / 2, (height - size.height()) / 2), size);
    }
    QImage canvas(width, height, QImage::Format_RGB32);
    if (canvas.isNull())
        return {};
    // New QImage memory is uninitialised, and bands or transparent pixels would let it show
    // through.
    canvas.fill(Qt::black);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image);
    return canvas;
}

std::optional<FeatureValue> build(const QImage &image, const ImageConstraint &constraint,
                                  QImageIOHandler::Transformations orientation,
                                  const std::optional<ImageFeatureOptions> &options)
{
    if (image.isNull())
        return std::nullopt;
    const ImageFeatureOptions settings = options.value_or(ImageFeatureOptions{});
    QImage source = upright(image, orientation);
    if (settings.cropRect) {
        // Fractional edges grow outwards to whole pixels, so x from 10.5 to 14.5 covers pixels 10
        // to 14. Clipping to the bitmap matters because copy() would fill any area outside it with
        // blank pixels.
        const QRect crop = settings.cropRect->normalized().toAlignedRect() & source.rect();
        if (crop.isEmpty())
            return std::nullopt;
        source = source.copy(crop);
    }
    // The casts to int lose nothing, since imageConstraint accepts sides of 1 to 65536 only.
    const QImage canvas = fitted(source, int(constraint.pixelsWide), int(constraint.pixelsHigh), settings.cropAndScale);
    if (canvas.isNull())
        return std::nullopt;
    // The canvas already has the input's size, so this only changes the pixel format.
    const auto buffer = pixelBuffer(canvas, constraint.pixelsWide, constraint.pixelsHigh, constraint.pixelFormat);
    if (!buffer)
        return std::nullopt;
    return FeatureValue::withPixelBuffer(floatPixelBuffer(*buffer));
}

std::optional<ImageConstraint> constraintOrPrint(const InferenceModel &model, const std::string &inputName)
{
    auto constraint = imageConstraint(model, inputName);
    if (!constraint)
        print("Error: could not get image constraint for input named '" + inputName + "'");
    return constraint;
}

QString describe(const QImage &image)
{
    QString text;
    // The temporary stream ends with this statement, so the text is complete before it is
    // returned.
    QDebug(&text).nospace().noquote() << image;
    return text;
}

} // namespace

std::optional<ImageConstraint> imageConstraint(const InferenceModel &model, const std::string &inputName)
{
    const auto &inputs = model.description().inputs;
    const auto input =
        std::find_if(inputs.begin(), inputs.end(), [&](const OnnxTensorInfo &info) { return info.name == inputName; });
    if (input == inputs.end())
        return std::nullopt;
    const auto &d = input->dims;
    // The length test must come first, as it guards the indexing after it. A negative first
    // dimension, a batch of variable size, is accepted, but height and width must be fixed: -1, 3,
    // 224, 320 gives a constraint 320 wide and 224 high.
    const bool isImage = d.size() == 4 && (d[0] == 1 || d[0] < 0) && (d[1] == 1 || d[1] == 3) && d[2] > 0 && d[3] > 0 &&
                         d[2] <= 1 << 16 && d[3] <= 1 << 16 && (input->elementType == 1 || input->elementType == 0);
    if (!isImage)
        return std::nullopt;
    return ImageConstraint{d[3], d[2], d[1] == 1 ? BitmapFormat::oneComponent8 : BitmapFormat::argb32};
}

std::optional<FeatureValue> featureValue(const InferenceModel &model, const QImage &image, const std::string &inputName,
                                         QImageIOHandler::Transformations orientation,
                                         const std::optional<ImageFeatureOptions> &options)
{
    const auto constraint = constraintOrPrint(model, inputName);
    if (!constraint)
        return std::nullopt;
    auto value = build(image, *constraint, orientation, options);
    if (!value)
        print("Error: could not get feature value for image " + describe(image));
    return value;
}

std::optional<FeatureValue> featureValue(const InferenceModel &model, const QUrl &imageUrl,
                                         const std::string &inputName, QImageIOHandler::Transformations orientation,
                                         const std::optional<ImageFeatureOptions> &options)
{
    const auto constraint = constraintOrPrint(model, inputName);
    if (!constraint)
        return std::nullopt;
    std::optional<FeatureValue> value;
    // A URL that is not a local file leaves the value empty and so ends in the same message as an
    // unreadable one.
    if (imageUrl.isLocalFile()) {
        QImageReader reader(imageUrl.toLocalFile());
        // If the reader applied the file's own tag as well, the picture would be turned twice.
        reader.setAutoTransform(false);
        value = build(reader.read(), *constraint, orientation, options);
    }
    if (!value)
        print("Error: could not get feature value for image at '" + imageUrl.toString() + "'");
    return value;
}

} // namespace tolvera
