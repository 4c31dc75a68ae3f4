#pragma once

#include "ExportMetadata.h"

#include "settings/IntegerSetting.h"

#include <QImage>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <optional>

namespace tolvera {

enum class ResultRating { good, bad };

// Where usage events go. The application's is the analytics client; tests put their own.
class UsageEventLogger
{
public:
    virtual ~UsageEventLogger() = default;
    virtual void log(const QString &name, const QVariantMap &properties) = 0;
};

// The logger in force (the analytics client's shared instance unless replaced); the
// replacement is not owned and null puts the analytics client back.
UsageEventLogger &usageEventLogger();
void setUsageEventLogger(UsageEventLogger *logger);

// Sends an event without properties.
void logEvent(const QString &name);
void logEvent(const QString &name, const QVariantMap &properties);

const IntegerSetting &launchCount();   // "lchs"
const IntegerSetting &exportCount();   // "excnt"
const IntegerSetting &surveyCounter(); // "uss", only ever set from outside

void logLaunch();
// An empty URL means none is known.
void logImport(const QString &location, const QImage &image, const QUrl &url);
void logRating(ResultRating rating, const std::optional<ExportMetadata> &metadata);
void logExport(const std::optional<ExportMetadata> &metadata);
bool shouldOfferSurvey();

} // namespace tolvera
