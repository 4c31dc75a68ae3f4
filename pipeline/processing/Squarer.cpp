#include "Squarer.h"

#include "image/ImageCrop.h"

#include <algorithm>
#include <cmath>

namespace tolvera {

QSizeF Squarer::fittedSize(const QImage &image)
{
    const double w = image.width();
    const double h = image.height();
    if (h >= w)
        return {w * (2048.0 / h), 2048.0};
    return {2048.0, h * (2048.0 / w)};
}

namespace {

bool isWholeSide(double side)
{
    return side >= 1 && side <= double(1 << 30) && std::floor(side) == side;
}

} // namespace

QImage Squarer::desquare(const QImage &image, const QSizeF &originalSize)
{
    // A bitmap's own size takes the exact road, the one the scale-fit of the model's input
    // takes too: the cut then never reaches into what the image did not cover.
    if (!image.isNull() && isWholeSide(originalSize.width()) && isWholeSide(originalSize.height())) {
        const int64_t ow = image.width();
        const int64_t oh = image.height();
        const auto W = int64_t(originalSize.width());
        const auto H = int64_t(originalSize.height());
        QRect rect;
        if (W > H) {
            const PixelSpan rows = centredPixelSpan(oh, ow * H, W);
            rect = QRect(0, int(rows.start), int(ow), int(rows.length));
        } else {
            const PixelSpan columns = centredPixelSpan(ow, ow * W, H);
            rect = QRect(int(columns.start), 0, int(columns.length), int(std::min(ow, oh)));
        }
        if (rect.isEmpty())
            throw SquarerError(SquarerError::failed, "Can't get crop to desquare");
        return image.copy(rect);
    }

    const double ow = image.width();
    const double oh = image.height();
    const double W = originalSize.width();
    const double H = originalSize.height();
    const double longer = W <= H ? H : W;
    // Only the output's width sets the scale.
    const double s = ow / longer;
    const double cw = W * s;
    const double ch = H * s;
    double x = 0, y = 0;
    if (W > H)
        y = oh * 0.5 - ch * 0.5;
    else
        x = ow * 0.5 - cw * 0.5;
    QImage cropped = cropImageInRect(image, QRectF(x, y, cw, ch));
    if (cropped.isNull())
        throw SquarerError(SquarerError::failed, "Can't get crop to desquare");
    return cropped;
}

} // namespace tolvera
