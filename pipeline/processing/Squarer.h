#pragma once

#include <QImage>
#include <QSizeF>

#include <stdexcept>
#include <string>

namespace tolvera {

// Geometry between a bitmap and the square input and output of the models.
struct Squarer {
    class SquarerError : public std::runtime_error
    {
    public:
        enum Case { failed };
        SquarerError(Case c, const std::string &text) : std::runtime_error(text), value(c) {}
        Case value;
    };

    Squarer() = delete;

    // The size with a longer side of exactly 2048 that the preview zooms towards.
    static QSizeF fittedSize(const QImage &image);

    // Cuts a square model output, in which the input was scaled to fit and centred, back to
    // the input's aspect ratio. Throws SquarerError when no crop is left.
    static QImage desquare(const QImage &image, const QSizeF &originalSize);
};

} // namespace tolvera
