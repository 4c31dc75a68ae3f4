#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QVariantMap>

#include <cstdint>

namespace tolvera {

// What the rating and export events say about one result.
struct ExportMetadata {
    ExportMetadata(const QImage &input, const QImage &output, int64_t milliseconds, QString modelName, bool removeBackground);

    bool removeBackground;
    QString modelName;
    int64_t inputPixels;
    int64_t outputPixels;
    int64_t milliseconds;
    int64_t outputWidth;
    int64_t outputHeight;
    int64_t inputWidth;
    int64_t inputHeight;
    bool isSquare;       // of the input
    double ratio;        // of the output
    QString ratioString; // of the output, reduced

    // One compact JSON object, keys in field order.
    QByteArray toJson() const;

    // The JSON form read back as event properties; empty when it cannot be read.
    QVariantMap properties() const;
};

// "16:9" for 1920 by 1080; the width always comes first.
QString reducedRatioString(double width, double height);

} // namespace tolvera
