/*
 * Checks how Configuration merges a shipped file, a user file and environment variables, how it
 * reads a single file, and that the default file put beside the binaries sets nothing.
 * precedence() writes just the sources a row names, loads, and compares the value, the typed
 * accessors and the printed lines, while fileLayout() calls readFile() directly. All sources
 * belong to the process or the disk and not to an object, so they must be in place before load()
 * and are cleared by cleanup() after each test and row.
 */
#include "Configuration.h"
#include "PrintCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using tolvera::Configuration;
using Key = Configuration::Key;

// Lets the enum be stored in a QVariant, which the test table needs for its "key" column. It has
// to stand at global scope, before the first use.
Q_DECLARE_METATYPE(Configuration::Key)

namespace {

// 32 lowercase hex digits; the failing rows are made from this by upper-casing or shortening it.
const QString validKey = QStringLiteral("0123456789abcdef0123456789abcdef");
// Groups of 8, 4, 4, 4 and 12 hex digits. The failing rows remove or move the hyphens or add
// braces.
const QString validSecret = QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301");

// Creates the parent folders first, as the user's configuration folder may not exist yet.
// Truncating keeps text from an earlier row out of the file.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// What the typed accessor for the key gives, as text.
QString accessorText(const Configuration &config, Key key)
{
    // Without a default case, a compiler that checks enum switches can point out a key that was
    // added but not handled here.
    switch (key) {
    case Key::AnalyticsEndpoint:
        return config.analyticsEndpoint().toString();
    case Key::AnalyticsKey:
        return config.analyticsKey();
    case Key::CrashEndpoint:
        return config.crashEndpoint().toString();
    case Key::CrashSecret:
        return config.crashSecret();
    case Key::UpdateFeed:
        return config.updateFeed().toString();
    case Key::FeedbackEmail:
        return config.feedbackEmail();
    case Key::HelpUrl:
        return config.helpUrl().toString();
    case Key::SurveyUrl:
        return config.surveyUrl().toString();
    case Key::FeatureRequestUrl:
        return config.featureRequestUrl().toString();
    case Key::WebmailUrl:
        return config.webmailUrl().toString();
    case Key::InferenceEngine:
        return config.inferenceEngine();
    case Key::InferencePrecision:
        return config.inferencePrecision();
    case Key::InferenceThreads:
        // Zero is a valid thread count, so the number alone cannot show whether the key is set;
        // isConfigured() decides between "0" and an empty text.
        return config.isConfigured(key) ? QString::number(config.inferenceThreads()) : QString();
    }
    return {};
}

} // namespace

class ConfigurationTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void precedence_data();
    void precedence();
    void fileLayout_data();
    void fileLayout();
    void shippedDefaultHasEveryKeyEmpty();

private:
    // One folder for the whole run, removed with the test object. It stands in for the resource
    // folder and also holds the file that fileLayout() writes.
    QTemporaryDir m_resources;
};

void ConfigurationTest::initTestCase()
{
    // The user file is written where the application reads it; that must be a scratch folder.
    QVERIFY2(qEnvironmentVariable("XDG_CONFIG_HOME").startsWith(qEnvironmentVariable("HOME") + '/') &&
                 qEnvironmentVariable("HOME").contains(QLatin1String("test-home")),
             "run through ctest, which gives each test its own HOME and XDG folders");
    // Without a valid folder its path would be empty, and the files would end up relative to the
    // working directory.
    QVERIFY(m_resources.isValid());
    // Nothing from the developer's own shell may leak into the cases.
    cleanup();
}

// Qt Test calls this after each test and each data row, and initTestCase() calls it once before
// the first. Unsetting TOLVERA_RESOURCE_DIR matters to shippedDefaultHasEveryKeyEmpty(), which
// needs the folder of the build and not the scratch one.
void ConfigurationTest::cleanup()
{
    for (Key key : Configuration::allKeys)
        qunsetenv(Configuration::environmentVariable(key).toLatin1());
    qunsetenv("TOLVERA_RESOURCE_DIR");
    QFile::remove(Configuration::userFilePath());
    QFile::remove(QDir(m_resources.path()).filePath(QStringLiteral("tolvera.conf")));
}

void ConfigurationTest::precedence_data()
{
    // A null text is a source that does not set the key; an empty one sets it empty.
    QTest::addColumn<Key>("key");
    QTest::addColumn<QString>("shipped");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("reported"); // key named in the one printed line, if any

    // A default QString is null, whereas the literal below is empty but not null. precedence()
    // tells them apart with isNull(), so swapping them changes what a row tests.
    const QString none;
    const QString empty = QStringLiteral("");
    QTest::newRow("shipped only") << Key::AnalyticsEndpoint << "https://shipped.example/v1/events" << none << none
                                  << "https://shipped.example/v1/events" << none;
    QTest::newRow("user over shipped") << Key::HelpUrl << "https://shipped.example/help"
                                       << "https://user.example/help" << none << "https://user.example/help" << none;
    QTest::newRow("environment over user") << Key::SurveyUrl << "https://shipped.example/s"
                                           << "https://user.example/s"
                                           << "https://env.example/s"
                                           << "https://env.example/s" << none;
    QTest::newRow("environment over shipped")
        << Key::FeedbackEmail << "shipped@example.com" << none << "env@example.com"
        << "env@example.com" << none;
    // An empty value is a setting of its own: it hides the shipped one instead of falling back to
    // it.
    QTest::newRow("empty user value switches off")
        << Key::UpdateFeed << "https://shipped.example/appcast.xml" << empty << none << empty << none;
    QTest::newRow("empty environment value switches off") << Key::CrashEndpoint << "https://shipped.example/crash"
                                                          << "https://user.example/crash" << empty << empty << none;
    QTest::newRow("set nowhere") << Key::WebmailUrl << none << none << none << empty << none;
    // The equals signs, comma, semicolon and hash inside the value must not split it, end it or
    // start a comment.
    QTest::newRow("spaces trimmed, rest kept verbatim")
        << Key::FeatureRequestUrl << none << "  https://user.example/form?a=1,b=2;c#top  " << none
        << "https://user.example/form?a=1,b=2;c#top" << none;
    QTest::newRow("valid key") << Key::AnalyticsKey << none << validKey << none << validKey << none;
    // A malformed value from the stronger source does not fall back to the valid one below it. The
    // key ends up empty and one line names it.
    QTest::newRow("uppercase key over a valid one")
        << Key::AnalyticsKey << validKey << validKey.toUpper() << none << empty << "analytics_key";
    QTest::newRow("short key from environment")
        << Key::AnalyticsKey << none << validKey << validKey.left(31) << empty << "analytics_key";
    QTest::newRow("key with a non-hex digit")
        << Key::AnalyticsKey << "0123456789abcdef0123456789abcdeg" << none << none << empty << "analytics_key";
    QTest::newRow("valid secret") << Key::CrashSecret << none << none << validSecret << validSecret << none;
    // Upper case is accepted here and kept as written, unlike for the analytics key.
    QTest::newRow("uppercase secret") << Key::CrashSecret << validSecret.toUpper() << none << none
                                      << validSecret.toUpper() << none;
    QTest::newRow("secret without hyphens")
        << Key::CrashSecret << none << none << QString(validSecret).remove(u'-') << empty << "crash_secret";
    QTest::newRow("secret in braces") << Key::CrashSecret << none << '{' + validSecret + '}' << none << empty
                                      << "crash_secret";
    // The first hyphen is one place too far right. The length and the digits are unchanged, so
    // only a check of positions can refuse it.
    QTest::newRow("secret with hyphens misplaced")
        << Key::CrashSecret << "3f2504e04-f89-11d3-9a0c-0305e82c3301" << none << none << empty << "crash_secret";
    // The value is matched without regard to case and returned in lower case, so BF16 gives bf16.
    QTest::newRow("precision from environment, any case")
        << Key::InferencePrecision << none << "fp32" << "BF16" << "bf16" << none;
    QTest::newRow("unknown precision") << Key::InferencePrecision << none << none << "fp16" << empty
                                       << "inference_precision";
    QTest::newRow("engine from user file") << Key::InferenceEngine << none << "opencv" << none << "opencv" << none;
    QTest::newRow("unknown engine") << Key::InferenceEngine << none << "onnxruntime" << none << empty
                                    << "inference_engine";
    QTest::newRow("threads from environment over user")
        << Key::InferenceThreads << none << "4" << " 6 " << "6" << none;
    // The text "0" is not empty, so the key counts as configured.
    QTest::newRow("zero threads, for all cores") << Key::InferenceThreads << "0" << none << none << "0" << none;
    QTest::newRow("threads not a number")
        << Key::InferenceThreads << none << "many" << none << empty << "inference_threads";
    QTest::newRow("negative threads") << Key::InferenceThreads << none << none << "-2" << empty << "inference_threads";
    // Shows that an upper limit exists below 100000, without fixing where it lies.
    QTest::newRow("more threads than can be made")
        << Key::InferenceThreads << none << none << "100000" << empty << "inference_threads";
}

void ConfigurationTest::precedence()
{
    QFETCH(Key, key);
    QFETCH(QString, shipped);
    QFETCH(QString, user);
    QFETCH(QString, environment);
    QFETCH(QString, expected);
    QFETCH(QString, reported);

    const QString name = Configuration::fileKey(key);
    // Must be set before shippedFilePath() is called, since that path follows the variable.
    qputenv("TOLVERA_RESOURCE_DIR", m_resources.path().toUtf8());
    QCOMPARE(Configuration::shippedFilePath(), QDir(m_resources.path()).filePath(QStringLiteral("tolvera.conf")));
    // The shipped file gets a group header and spaces around the equals sign, the user file
    // neither, so the rows cover both styles.
    if (!shipped.isNull())
        writeFile(Configuration::shippedFilePath(), "[tolvera]\n" + name.toUtf8() + " = " + shipped.toUtf8() + '\n');
    if (!user.isNull())
        writeFile(Configuration::userFilePath(), name.toUtf8() + '=' + user.toUtf8() + '\n');
    // An empty value still sets the variable, which load() has to tell apart from one that is not
    // set at all.
    if (!environment.isNull())
        qputenv(Configuration::environmentVariable(key).toLatin1(), environment.toUtf8());

    // Created just before load() and read just after it, so that the lines compared come from
    // loading alone.
    PrintCapture capture;
    const Configuration config = Configuration::load();
    const QStringList printed = capture.lines();

    QCOMPARE(config.value(key), expected);
    QCOMPARE(config.isConfigured(key), !expected.isEmpty());
    // Only the key under test may have a value. An accessor that returned another key's setting
    // would show up here.
    for (Key other : Configuration::allKeys)
        QCOMPARE(accessorText(config, other), other == key ? expected : QString());

    if (reported.isEmpty()) {
        QCOMPARE(printed, QStringList());
    } else {
        QCOMPARE(printed.size(), 1);
        QVERIFY2(printed.first().contains(reported), qPrintable(printed.first()));
    }
    // Covers all three sources, including a value that was overridden or refused. The size limit
    // passes over unset and empty sources, whose text would be found in any output.
    for (const QString &secret : {shipped, user, environment}) {
        if (secret.size() >= 8 && (key == Key::AnalyticsKey || key == Key::CrashSecret))
            QVERIFY2(!printed.join(u'\n').contains(secret.trimmed()), "a secret was printed");
    }
}

void ConfigurationTest::fileLayout_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("helpUrl"); // null when the file does not set help_url

    QTest::newRow("flat") << QByteArray("help_url = https://a.example/\n") << "https://a.example/";
    QTest::newRow("under [tolvera]") << QByteArray("[tolvera]\nhelp_url=https://a.example/\n") << "https://a.example/";
    QTest::newRow("other group ignored") << QByteArray("[other]\nhelp_url = https://a.example/\n") << QString();
    // Spaces inside the brackets are allowed, and the value from the other group must not win.
    QTest::newRow("back in our group")
        << QByteArray("[other]\nhelp_url = https://a.example/\n[ tolvera ]\nhelp_url = https://b.example/\n")
        << "https://b.example/";
    QTest::newRow("comment lines") << QByteArray("# help_url = https://a.example/\n  ; help_url = https://b.example/\n")
                                   << QString();
    // Within one file a repeated key takes its last value.
    QTest::newRow("later line wins") << QByteArray("help_url = https://a.example/\nhelp_url = https://b.example/\n")
                                     << "https://b.example/";
    // A carriage return left on the line would spoil both the group name and the value.
    QTest::newRow("CRLF line ends") << QByteArray("[tolvera]\r\nhelp_url = https://a.example/\r\n")
                                    << "https://a.example/";
    QTest::newRow("no equals sign") << QByteArray("help_url https://a.example/\n") << QString();
}

void ConfigurationTest::fileLayout()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, helpUrl);

    // Named differently from tolvera.conf because only readFile() should see it. cleanup() does
    // not remove it, but each row overwrites it.
    const QString path = QDir(m_resources.path()).filePath(QStringLiteral("layout.conf"));
    writeFile(path, content);
    const QHash<QString, QString> pairs = Configuration::readFile(path);
    // Needed beside the next check: QCOMPARE treats a null and an empty QString as equal, so the
    // value alone could not tell an absent key from an empty one.
    QCOMPARE(pairs.contains(QStringLiteral("help_url")), !helpUrl.isNull());
    QCOMPARE(pairs.value(QStringLiteral("help_url")), helpUrl.isNull() ? QString() : helpUrl);
}

void ConfigurationTest::shippedDefaultHasEveryKeyEmpty()
{
    // The copy the build put beside the binaries, where resourceDirectory() finds it.
    const QString path = Configuration::shippedFilePath();
    QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
    const QHash<QString, QString> pairs = Configuration::readFile(path);
    // With the loop below, which looks for each known key, the equal count shows that the file has
    // no unknown or misspelled key.
    QCOMPARE(pairs.size(), Configuration::keyCount);
    for (Key key : Configuration::allKeys) {
        QVERIFY2(pairs.contains(Configuration::fileKey(key)), qPrintable(Configuration::fileKey(key)));
        QCOMPARE(pairs.value(Configuration::fileKey(key)), QString());
    }
    // Read again as raw text, because readFile() leaves the comments out.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    for (Key key : Configuration::allKeys)
        QVERIFY2(text.contains(Configuration::environmentVariable(key).toLatin1()),
                 "each key's comment names its environment variable");

    // Empty values mean switched off and not malformed, so loading the default file must print
    // nothing.
    PrintCapture capture;
    const Configuration config = Configuration::load();
    QCOMPARE(capture.lines(), QStringList());
    for (Key key : Configuration::allKeys)
        QVERIFY(!config.isConfigured(key));
}

QTEST_GUILESS_MAIN(ConfigurationTest)
#include "ConfigurationTest.moc"
