/*
 * Resolves a fixed set of settings from two text files and the environment into an array of
 * strings indexed by Key. load() parses both files with readFile(), takes each key from the last
 * source that sets it, then checks the kinds of value that have a fixed form. A value that fails
 * is blanked, so callers can't tell it from one never set. Addresses are stored as plain text and
 * parsed only when url() is called.
 */
#include "Configuration.h"

#include "diagnostics/Print.h"
#include "inference/InferenceModel.h"
#include "resources/ResourceLocator.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <algorithm>

namespace tolvera {

namespace {

struct KeyNames {
    const char *file;
    const char *environment;
};

// Indexed by the numeric value of Key, so the rows must keep the enum's order. A missing row would
// still compile and leave null pointers at the end.
constexpr std::array<KeyNames, Configuration::keyCount> keyNames{{
    {"analytics_endpoint", "TOLVERA_ANALYTICS_ENDPOINT"},
    {"analytics_key", "TOLVERA_ANALYTICS_KEY"},
    {"crash_endpoint", "TOLVERA_CRASH_ENDPOINT"},
    {"crash_secret", "TOLVERA_CRASH_SECRET"},
    {"update_feed", "TOLVERA_UPDATE_FEED"},
    {"feedback_email", "TOLVERA_FEEDBACK_EMAIL"},
    {"help_url", "TOLVERA_HELP_URL"},
    {"survey_url", "TOLVERA_SURVEY_URL"},
    {"feature_request_url", "TOLVERA_FEATURE_REQUEST_URL"},
    {"webmail_url", "TOLVERA_WEBMAIL_URL"},
    {"inference_engine", "TOLVERA_ENGINE"},
    {"inference_precision", "TOLVERA_PRECISION"},
    {"inference_threads", "TOLVERA_THREADS"},
}};

bool isHexDigit(QChar c, bool allowUpper)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (allowUpper && c >= u'A' && c <= u'F');
}

} // namespace

QString Configuration::fileKey(Key key)
{
    return QString::fromLatin1(keyNames[std::size_t(key)].file);
}

QString Configuration::environmentVariable(Key key)
{
    return QString::fromLatin1(keyNames[std::size_t(key)].environment);
}

QString Configuration::shippedFilePath()
{
    return QDir(resourceDirectory()).filePath(QStringLiteral("tolvera.conf"));
}

QString Configuration::userFilePath()
{
    // The generic location doesn't depend on the application's name, so the folder is added by
    // hand.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/tolvera/tolvera.conf");
}

QHash<QString, QString> Configuration::readFile(const QString &path)
{
    // Not QSettings: its INI reader splits values at commas and gives '@' and quotes a
    // meaning, and URLs may contain all three.
    QHash<QString, QString> pairs;
    if (path.isEmpty())
        return pairs;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return pairs;
    // Pairs before the first group header count as ours, so a file needs no header at all.
    bool inOurGroup = true;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';'))
            continue;
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            inOurGroup = line.mid(1, line.size() - 2).trimmed() == QLatin1String("tolvera");
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        // Skips lines with no equals sign (-1) and lines with an empty name (0).
        if (!inOurGroup || equals <= 0)
            continue;
        // Only the first equals sign splits, so "help_url = a?b=c" gives the value "a?b=c". A name
        // that occurs twice keeps its last value.
        pairs.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return pairs;
}

bool Configuration::isValidAnalyticsKey(const QString &value)
{
    return value.size() == 32 && std::all_of(value.begin(), value.end(), [](QChar c) { return isHexDigit(c, false); });
}

bool Configuration::isValidCrashSecret(const QString &value)
{
    if (value.size() != 36)
        return false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        // The hyphens separate groups of 8, 4, 4, 4 and 12 digits; letters may be of either case.
        const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphenPlace ? value[i] != u'-' : !isHexDigit(value[i], true))
            return false;
    }
    return true;
}

bool Configuration::isValidThreadCount(const QString &value)
{
    bool number = false;
    // toInt() reports failure for text that is empty, not a number or too big for an int, so a
    // count of 0 is accepted only when it was written out.
    const int count = value.toInt(&number);
    return number && count >= 0 && count <= ModelConfiguration::maximumThreadCount;
}

Configuration Configuration::load()
{
    return load(shippedFilePath(), userFilePath(), QProcessEnvironment::systemEnvironment());
}

Configuration Configuration::load(const QString &shippedFile, const QString &userFile,
                                  const QProcessEnvironment &environment)
{
    const QHash<QString, QString> shipped = readFile(shippedFile);
    const QHash<QString, QString> user = readFile(userFile);

    Configuration config;
    for (Key key : allKeys) {
        const QString name = fileKey(key);
        const QString variable = environmentVariable(key);
        QString value;
        QString source;
        if (const auto it = shipped.constFind(name); it != shipped.cend())
            value = *it, source = shippedFile;
        // Presence decides, not content: an empty entry here, or an empty environment variable
        // below, still replaces the earlier value and so turns a shipped service off.
        if (const auto it = user.constFind(name); it != user.cend())
            value = *it, source = userFile;
        if (environment.contains(variable))
            value = environment.value(variable).trimmed(), source = variable;

        QString expected;
        if (key == Key::AnalyticsKey && !value.isEmpty() && !isValidAnalyticsKey(value))
            expected = QStringLiteral("32 lowercase hex digits");
        if (key == Key::CrashSecret && !value.isEmpty() && !isValidCrashSecret(value))
            expected = QStringLiteral("a UUID of 36 characters with hyphens");
        const QString word = value.toLower();
        if (key == Key::InferenceEngine && !value.isEmpty() && word != "onednn" && word != "opencv" && word != "auto")
            expected = QStringLiteral("onednn, opencv or auto");
        if (key == Key::InferencePrecision && !value.isEmpty() && word != "fp32" && word != "bf16" && word != "auto")
            expected = QStringLiteral("fp32, bf16 or auto");
        if (key == Key::InferenceThreads && !value.isEmpty() && !isValidThreadCount(value))
            expected = QStringLiteral("a whole number of threads up to %1, or 0 for all cores")
                           .arg(ModelConfiguration::maximumThreadCount);
        // Stored in lower case, so "Auto" reaches callers as "auto" and they can compare exactly.
        if (key == Key::InferenceEngine || key == Key::InferencePrecision)
            value = word;
        if (!expected.isEmpty()) {
            // The value itself is a secret, right or wrong: name where it came from only.
            print(QStringLiteral("Configuration: ignoring %1 from %2, expected %3; treated as not configured")
                      .arg(name, source, expected));
            // There is no fallback to an earlier source: a malformed key in the user's file leaves
            // the setting empty even when the shipped file has a valid one.
            value.clear();
        }
        config.m_values[std::size_t(key)] = value;
    }
    return config;
}

QUrl Configuration::url(Key key) const
{
    // Text that doesn't parse strictly gives the same empty QUrl as a missing value, although
    // isConfigured() is still true for it.
    const QUrl url(value(key), QUrl::StrictMode);
    return url.isValid() ? url : QUrl();
}

} // namespace tolvera
