/*
 * Turns an input and output image into a flat record, then into JSON text and from that into event
 * properties. The constructor derives every value once, and properties() parses what toJson()
 * wrote, so the two forms agree.
 */
#include "ExportMetadata.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <numeric>

namespace tolvera {

// The width is widened to 64 bits before multiplying: 50000 by 50000 is 2500000000 pixels, too
// many for a 32-bit int.
ExportMetadata::ExportMetadata(const QImage &input, const QImage &output, int64_t ms, QString model, bool removeBg)
    : removeBackground(removeBg), modelName(std::move(model)), inputPixels(int64_t(input.width()) * input.height()),
      outputPixels(int64_t(output.width()) * output.height()), milliseconds(ms), outputWidth(output.width()),
      outputHeight(output.height()), inputWidth(input.width()), inputHeight(input.height()),
      isSquare(input.width() == input.height()), ratio(double(output.width()) / double(output.height())),
      ratioString(reducedRatioString(output.width(), output.height()))
{
}

QString reducedRatioString(double width, double height)
{
    const auto w = int64_t(width);
    const auto h = int64_t(height);
    // Euclid's algorithm: 1920 and 1080 become 1080 and 840, 840 and 240, 240 and 120, then 120
    // and 0; dividing by 120 gives 16:9.
    int64_t a = w, b = h;
    while (b != 0)
        a = std::exchange(b, a % b);
    // Only 0 by 0 ends with a at zero; the divisor 1 then gives "0:0".
    const int64_t g = a == 0 ? 1 : a;
    return QString::number(w / g) + ':' + QString::number(h / g);
}

QByteArray ExportMetadata::toJson() const
{
    // Written by hand: QJsonObject would sort the keys.
    const auto text = [](const QString &s) {
        // Qt escapes the string inside a one-element array, whose brackets are then cut off.
        const QByteArray array = QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact);
        return array.mid(1, array.size() - 2);
    };
    const auto number = [](double v) { return QByteArray::number(v, 'g', QLocale::FloatingPointShortest); };
    const auto boolean = [](bool v) { return QByteArray(v ? "true" : "false"); };
    QByteArray json = "{";
    // A size above 1 means a field already follows the brace, so a comma is due.
    const auto field = [&](const char *key, const QByteArray &value) {
        if (json.size() > 1)
            json += ',';
        json += '"';
        json += key;
        json += "\":";
        json += value;
    };
    field("remove background", boolean(removeBackground));
    field("model name", text(modelName));
    field("input pixels", QByteArray::number(qlonglong(inputPixels)));
    field("output pixels", QByteArray::number(qlonglong(outputPixels)));
    field("upscale ms", QByteArray::number(qlonglong(milliseconds)));
    field("output width", QByteArray::number(qlonglong(outputWidth)));
    field("output height", QByteArray::number(qlonglong(outputHeight)));
    field("input width", QByteArray::number(qlonglong(inputWidth)));
    field("input height", QByteArray::number(qlonglong(inputHeight)));
    field("is square", boolean(isSquare));
    field("ratio", number(ratio));
    field("ratio string", text(ratioString));
    json += '}';
    return json;
}

QVariantMap ExportMetadata::properties() const
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(toJson(), &error);
    // A null output makes the ratio 0/0, written as nan, which JSON does not allow; the properties
    // are then empty.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    return document.object().toVariantMap();
}

} // namespace tolvera
