#include "Squarer.h"

#include "image/ImageCrop.h"

namespace tolvera {

QSizeF Squarer::fittedSize(const QImage &image)
{
    const double w = image.width();
    const double h = image.height();
    if (h >= w)
        return {w * (2048.0 / h), 2048.0};
    return {2048.0, h * (2048.0 / w)};
}

QImage Squarer::desquare(const QImage &image, const QSizeF &originalSize)
{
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
