#pragma once

#include "TestPaths.h"

#include <QColor>
#include <QImage>

namespace storefixtures {

inline QImage solid(int w, int h, QColor colour)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Tiny stand-ins for the three models: enlarging by four, and a mask of the mean colour.
inline testpaths::ScopedResourceDir fixtureResources()
{
    using testpaths::fixtureModel;
    return testpaths::ScopedResourceDir({{"realesrgan512.onnx", fixtureModel("upscaler16x4")},
                                         {"realesrganAnime512.onnx", fixtureModel("upscaler16x4")},
                                         {"ISNetGeneral.onnx", fixtureModel("segmenter16")}});
}

} // namespace storefixtures
