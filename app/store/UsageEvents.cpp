/*
 * Turns launches, imports, ratings and exports into named usage events. Each log function gathers
 * its properties and goes through logEvent() to the logger in force, either a replacement or the
 * analytics client. Launches and exports also raise a counter, and the survey check reads the
 * launch counter together with one that is not changed here.
 */
#include "UsageEvents.h"

#include "analytics/AnalyticsClient.h"
#include "files/FileNames.h"

#include <QFileInfo>

#include <atomic>

namespace tolvera {
namespace {

class AnalyticsClientLogger : public UsageEventLogger
{
public:
    void log(const QString &name, const QVariantMap &properties) override
    {
        if (properties.isEmpty())
            AnalyticsClient::shared().log(name);
        else
            AnalyticsClient::shared().log(name, properties);
    }
};

// Atomic, so swapping and logging may happen on different threads. Only the pointer is protected:
// a replaced logger has to outlive calls already using it.
std::atomic<UsageEventLogger *> replacement{nullptr};

} // namespace

UsageEventLogger &usageEventLogger()
{
    static AnalyticsClientLogger analytics;
    // Loaded once, so the null test and the use see the same pointer.
    UsageEventLogger *logger = replacement.load();
    return logger ? *logger : analytics;
}

void setUsageEventLogger(UsageEventLogger *logger)
{
    replacement.store(logger);
}

void logEvent(const QString &name)
{
    usageEventLogger().log(name, {});
}

void logEvent(const QString &name, const QVariantMap &properties)
{
    usageEventLogger().log(name, properties);
}

const IntegerSetting &launchCount()
{
    static const IntegerSetting key(QStringLiteral("lchs"), 0);
    return key;
}

const IntegerSetting &exportCount()
{
    static const IntegerSetting key(QStringLiteral("excnt"), 0);
    return key;
}

const IntegerSetting &surveyCounter()
{
    static const IntegerSetting key(QStringLiteral("uss"), 0);
    return key;
}

void logLaunch()
{
    // Tested before the increment: at 0 both events are sent, from 1 on only the second.
    if (launchCount().value() == 0)
        logEvent(QStringLiteral("launch first time"));
    launchCount().increment();
    logEvent(QStringLiteral("launch"));
}

void logImport(const QString &location, const QImage &image, const QUrl &url)
{
    // The pixel count is widened before multiplying: 50000 x 50000 is 2500000000, too large for a
    // 32-bit int.
    QVariantMap properties{
        {QStringLiteral("location"), location},
        {QStringLiteral("width"), qlonglong(image.width())},
        {QStringLiteral("height"), qlonglong(image.height())},
        {QStringLiteral("pixels"), qlonglong(image.width()) * image.height()},
        {QStringLiteral("is square"), image.width() == image.height()},
    };
    if (!url.isEmpty())
        properties.insert(QStringLiteral("file extension"), fileNameExtension(QFileInfo(url.path()).fileName()));
    logEvent(QStringLiteral("import"), properties);
}

void logRating(ResultRating rating, const std::optional<ExportMetadata> &metadata)
{
    QVariantMap properties = metadata ? metadata->properties() : QVariantMap{};
    properties.insert(QStringLiteral("rating"), rating == ResultRating::good ? QStringLiteral("good") : QStringLiteral("bad"));
    logEvent(QStringLiteral("rate result"), properties);
}

void logExport(const std::optional<ExportMetadata> &metadata)
{
    exportCount().increment();
    QVariantMap properties;
    if (metadata) {
        properties = metadata->properties();
        properties.insert(QStringLiteral("upscale ms"), qlonglong(metadata->milliseconds));
    }
    logEvent(QStringLiteral("export"), properties);
}

bool shouldOfferSurvey()
{
    // A counter of 4 with one launch gives false, with two launches true.
    if (surveyCounter().value() < 4)
        return false;
    return launchCount().value() > 1;
}

} // namespace tolvera
