#pragma once

#include <QHash>
#include <QProcessEnvironment>
#include <QString>
#include <QUrl>

#include <array>

namespace tolvera {

// Deployment values: service addresses and their secrets. Read from the shipped default file,
// then the user's file, then the environment, each later source replacing what it sets; an
// empty value means that service is not configured. See tolvera.conf for the keys.
class Configuration
{
public:
    enum class Key {
        AnalyticsEndpoint,
        AnalyticsKey,
        CrashEndpoint,
        CrashSecret,
        UpdateFeed,
        FeedbackEmail,
        HelpUrl,
        SurveyUrl,
        FeatureRequestUrl,
        WebmailUrl,
        InferenceEngine,
        InferencePrecision,
        InferenceThreads,
    };
    static constexpr int keyCount = int(Key::InferenceThreads) + 1;
    static constexpr std::array<Key, keyCount> allKeys{
        Key::AnalyticsEndpoint, Key::AnalyticsKey, Key::CrashEndpoint, Key::CrashSecret,       Key::UpdateFeed,
        Key::FeedbackEmail,     Key::HelpUrl,      Key::SurveyUrl,     Key::FeatureRequestUrl, Key::WebmailUrl,
        Key::InferenceEngine,   Key::InferencePrecision, Key::InferenceThreads,
    };

    // The key's name in tolvera.conf, e.g. "analytics_key".
    static QString fileKey(Key key);
    // The environment variable that overrides it, e.g. "TOLVERA_ANALYTICS_KEY".
    static QString environmentVariable(Key key);

    // resourceDirectory()/tolvera.conf
    static QString shippedFilePath();
    // $XDG_CONFIG_HOME/tolvera/tolvera.conf
    static QString userFilePath();

    // The standard sources: shipped file, user file, process environment.
    static Configuration load();
    // The same from given sources; a missing file counts as empty.
    static Configuration load(const QString &shippedFile, const QString &userFile,
                              const QProcessEnvironment &environment);

    // The key = value pairs of one file, as the loader reads them.
    static QHash<QString, QString> readFile(const QString &path);

    static bool isValidAnalyticsKey(const QString &value);
    static bool isValidCrashSecret(const QString &value);
    static bool isValidThreadCount(const QString &value);

    // Empty when not configured.
    QString value(Key key) const { return m_values[std::size_t(key)]; }
    bool isConfigured(Key key) const { return !value(key).isEmpty(); }

    QUrl analyticsEndpoint() const { return url(Key::AnalyticsEndpoint); }
    QString analyticsKey() const { return value(Key::AnalyticsKey); }
    QUrl crashEndpoint() const { return url(Key::CrashEndpoint); }
    QString crashSecret() const { return value(Key::CrashSecret); }
    QUrl updateFeed() const { return url(Key::UpdateFeed); }
    QString feedbackEmail() const { return value(Key::FeedbackEmail); }
    QUrl helpUrl() const { return url(Key::HelpUrl); }
    QUrl surveyUrl() const { return url(Key::SurveyUrl); }
    QUrl featureRequestUrl() const { return url(Key::FeatureRequestUrl); }
    QUrl webmailUrl() const { return url(Key::WebmailUrl); }
    // "onednn", "opencv" or "auto"; empty (automatic) when not configured.
    QString inferenceEngine() const { return value(Key::InferenceEngine); }
    // "fp32", "bf16" or "auto"; empty (automatic) when not configured.
    QString inferencePrecision() const { return value(Key::InferencePrecision); }
    // Threads each model's runs use; 0 when not configured (all cores).
    int inferenceThreads() const { return value(Key::InferenceThreads).toInt(); }

private:
    // Empty when not configured or not a valid URL.
    QUrl url(Key key) const;

    std::array<QString, keyCount> m_values;
};

} // namespace tolvera
