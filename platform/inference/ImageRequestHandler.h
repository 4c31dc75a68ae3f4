#pragma once

#include "VisionRequest.h"

#include <QImage>
#include <QRect>
#include <QSize>
#include <QVariantMap>

#include <memory>
#include <vector>

namespace tolvera {

// Performs vision requests on one bitmap.
class ImageRequestHandler
{
public:
    explicit ImageRequestHandler(QImage image, QVariantMap options = {});

    // Runs each request on the calling thread and calls its completion handler there. A
    // request whose model fails still has its handler called (with no results and the
    // error) before this throws; a bitmap that cannot be used throws before any handler.
    void perform(const std::vector<std::shared_ptr<VisionRequest>> &requests);

private:
    QImage m_image;
    QVariantMap m_options;
};

// The bitmap as the model's input blob (1×C×H×W floats in 0..1), brought to the model's
// size as the option says. Colour is converted to sRGB. The model sees no alpha: a
// translucent pixel shows its own colour, a transparent one the colour of the visible
// pixels around it, never black.
cv::Mat makeInputBlob(const QImage &image, const VisionModel &model, ImageCropAndScaleOption option);

// The pixels of a model input of size `input` that scale-fit fills with a bitmap of size
// `image`: the whole pixels that the bitmap's exact centred extent touches. The rest of the
// input repeats the bitmap's edge pixels.
QRect scaleFitRect(QSize image, QSize input);

// Whether any pixel of the bitmap is less than opaque.
bool hasTransparency(const QImage &image);

} // namespace tolvera
