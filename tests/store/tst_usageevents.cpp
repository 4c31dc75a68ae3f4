/*
 * Checks which usage events are sent, with which properties, and how the launch and export
 * counters kept between runs change. RecordingLogger collects the events as pairs of name and
 * property map while it is in scope, so it is created before the call under test. The same
 * ExportMetadata supplies the properties of export and rating events as well as the JSON text, so
 * a new field changes the property counts and the expected JSON together.
 */
#include "store/ExportMetadata.h"
#include "store/UsageEvents.h"

#include "RecordingLogger.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSettings>
#include <QTest>

#include <limits>

using namespace tolvera;

// The tests share the persistent settings, so none may rely on what another one left there.
class TestUsageEvents : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this before each test function and before each data row, so counters start
    // from nothing and a key stored for one survey row cannot leak into the next.
    void init() { QSettings().clear(); }

    // The first launch sends two events, the one-off before the regular one; the second sends only
    // the regular one. The recorder is cleared in between so that the second list stands alone.
    void launches()
    {
        RecordingLogger events;
        logLaunch();
        QCOMPARE(events.names(), QStringList({"launch first time", "launch"}));
        QCOMPARE(launchCount().value(), 1);
        events.clear();
        logLaunch();
        QCOMPARE(events.names(), QStringList({"launch"}));
        QCOMPARE(launchCount().value(), 2);
        QVERIFY(events.events().first().second.isEmpty());
    }

    // At the largest 64-bit value one more increment would overflow, so the counters stay where
    // they are. The events are still sent, and a full launch counter is not mistaken for a first
    // launch.
    void countersSaturate()
    {
        launchCount().setValue(std::numeric_limits<int64_t>::max());
        exportCount().setValue(std::numeric_limits<int64_t>::max());
        RecordingLogger events;
        logLaunch();
        logExport(std::nullopt);
        QCOMPARE(launchCount().value(), std::numeric_limits<int64_t>::max());
        QCOMPARE(exportCount().value(), std::numeric_limits<int64_t>::max());
        QCOMPARE(events.names(), QStringList({"launch", "export"}));
    }

    // An invalid QVariant stands for a key that is not stored at all. The rows pin both limits: 4
    // with 2 is offered, while lowering either value by one refuses it, and a high count on one
    // side (3 with 50) does not make up for the other. Text in place of a number also refuses.
    void surveyGate_data()
    {
        QTest::addColumn<QVariant>("uss");
        QTest::addColumn<QVariant>("lchs");
        QTest::addColumn<bool>("offered");
        QTest::newRow("fresh installation") << QVariant() << QVariant() << false;
        QTest::newRow("uss 4, lchs 2") << QVariant(4) << QVariant(2) << true;
        QTest::newRow("uss 4, lchs 1") << QVariant(4) << QVariant(1) << false;
        QTest::newRow("uss 3, lchs 50") << QVariant(3) << QVariant(50) << false;
        QTest::newRow("uss 9, lchs 3") << QVariant(9) << QVariant(3) << true;
        QTest::newRow("uss not a number") << QVariant("lots") << QVariant(5) << false;
    }
    void surveyGate()
    {
        QFETCH(QVariant, uss);
        QFETCH(QVariant, lchs);
        QFETCH(bool, offered);
        QSettings settings;
        // Storing the invalid value would create the key, and the fresh installation row needs it
        // to be absent.
        if (uss.isValid())
            settings.setValue("uss", uss);
        if (lchs.isValid())
            settings.setValue("lchs", lchs);
        // Writes the values out before the gate is asked.
        settings.sync();
        QCOMPARE(shouldOfferSurvey(), offered);
    }

    // Without metadata the export still counts and is logged, with an empty property map; with
    // metadata all twelve properties go along.
    void exports()
    {
        RecordingLogger events;
        logExport(std::nullopt);
        QCOMPARE(exportCount().value(), 1);
        QCOMPARE(events.events().size(), 1);
        QCOMPARE(events.events()[0].first, QString("export"));
        QVERIFY(events.events()[0].second.isEmpty());

        const ExportMetadata metadata(QImage(512, 384, QImage::Format_RGB32), QImage(2048, 1536, QImage::Format_RGB32), 1234,
                                      "Photo", false);
        logExport(metadata);
        QCOMPARE(exportCount().value(), 2);
        const QVariantMap p = events.events()[1].second;
        QCOMPARE(p.size(), 12);
        // The type is checked separately because toLongLong() would also convert a string or a
        // smaller integer to 1234.
        QCOMPARE(p.value("upscale ms").typeId(), QMetaType::LongLong);
        QCOMPARE(p.value("upscale ms").toLongLong(), 1234);
    }

    // The rows separate a missing extension from an empty one: a paste has no URL and so no key,
    // while a file called "photo" has the key with an empty string. The case is kept ("JPG"), and
    // of "a.tar.gz" only the last part counts.
    void imports_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QVariant>("extension");   // invalid: no key at all
        QTest::newRow("paste") << "paste" << QUrl() << QVariant();
        QTest::newRow("file without extension") << "drag" << QUrl::fromLocalFile("/tmp/photo") << QVariant("");
        QTest::newRow("jpeg") << "file menu" << QUrl::fromLocalFile("/tmp/beach.JPG") << QVariant("JPG");
        QTest::newRow("double extension") << "macos service provider" << QUrl::fromLocalFile("/tmp/a.tar.gz") << QVariant("gz");
    }
    void imports()
    {
        QFETCH(QString, location);
        QFETCH(QUrl, url);
        QFETCH(QVariant, extension);
        RecordingLogger events;
        logImport(location, QImage(300, 300, QImage::Format_RGB32), url);
        // Kept in a local because the structured binding below refers to its first element.
        const auto list = events.events();
        QCOMPARE(list.size(), 1);
        const auto &[name, p] = list.first();
        QCOMPARE(name, QString("import"));
        QCOMPARE(p.value("location").toString(), location);
        QCOMPARE(p.value("width").toLongLong(), 300);
        QCOMPARE(p.value("height").toLongLong(), 300);
        QCOMPARE(p.value("pixels").toLongLong(), 90000);
        QCOMPARE(p.value("is square").toBool(), true);
        // Compares presence first, since reading an absent key also gives an empty string and
        // would look like a file without extension.
        QCOMPARE(p.contains("file extension"), extension.isValid());
        if (extension.isValid())
            QCOMPARE(p.value("file extension").toString(), extension.toString());
    }

    void ratings()
    {
        RecordingLogger events;
        const ExportMetadata metadata(QImage(100, 100, QImage::Format_RGB32), QImage(2048, 2048, QImage::Format_RGB32), 10,
                                      "Graphic", true);
        logRating(ResultRating::good, metadata);
        logRating(ResultRating::bad, std::nullopt);
        const auto list = events.events();
        QCOMPARE(list[0].first, QString("rate result"));
        // The twelve metadata properties plus the rating itself; without metadata the rating is
        // the only entry.
        QCOMPARE(list[0].second.size(), 13);
        QCOMPARE(list[0].second.value("rating").toString(), QString("good"));
        QCOMPARE(list[1].second, QVariantMap({{"rating", "bad"}}));
    }

    void metadataJson()
    {
        const ExportMetadata m(QImage(512, 384, QImage::Format_RGB32), QImage(2048, 1536, QImage::Format_RGB32), 1234, "Photo",
                               false);
        // Compared byte for byte, so key order and number format are fixed as well. The raw
        // literals join into one line without breaks. The pixel counts are products: 512 * 384 =
        // 196608 and 2048 * 1536 = 3145728.
        QCOMPARE(m.toJson(), QByteArray(R"({"remove background":false,"model name":"Photo","input pixels":196608,)"
                                        R"("output pixels":3145728,"upscale ms":1234,"output width":2048,"output height":1536,)"
                                        R"("input width":512,"input height":384,"is square":false,)"
                                        R"("ratio":1.3333333333333333,"ratio string":"4:3"})"));
        const QVariantMap p = m.properties();
        QCOMPARE(p.value("ratio").toDouble(), 2048.0 / 1536.0);
        QCOMPARE(p.value("ratio string").toString(), QString("4:3"));
        QCOMPARE(p.value("remove background").typeId(), QMetaType::Bool);

        const ExportMetadata square(QImage(7, 7, QImage::Format_RGB32), QImage(2048, 2048, QImage::Format_RGB32), 0,
                                    "Say \"hi\"", true);
        QCOMPARE(square.properties().value("is square").toBool(), true);
        QCOMPARE(square.properties().value("ratio").toDouble(), 1.0);
        // The quotes come back without backslashes: the property map holds the plain name, and
        // escaping belongs to the JSON text only.
        QCOMPARE(square.properties().value("model name").toString(), QString("Say \"hi\""));
    }

    // Both sides are divided by their greatest common divisor: 1920 and 1080 share 120, which
    // gives 16:9, and 2048 and 1152 share 128, which gives the same. 2048 is a power of two and
    // 1365 is odd, so that pair stays as it is.
    void ratios_data()
    {
        QTest::addColumn<int>("w");
        QTest::addColumn<int>("h");
        QTest::addColumn<QString>("text");
        QTest::newRow("hd") << 1920 << 1080 << "16:9";
        QTest::newRow("fitted hd") << 2048 << 1152 << "16:9";
        QTest::newRow("square") << 2048 << 2048 << "1:1";
        QTest::newRow("coprime") << 2048 << 1365 << "2048:1365";
        QTest::newRow("portrait") << 1152 << 2048 << "9:16";
        QTest::newRow("sliver") << 4 << 2048 << "1:512";
    }
    void ratios()
    {
        QFETCH(int, w);
        QFETCH(int, h);
        QFETCH(QString, text);
        QCOMPARE(reducedRatioString(w, h), text);
    }
};

// A core application is enough here, as QImage and QSettings work without a GUI.
QTEST_GUILESS_MAIN(TestUsageEvents)
#include "tst_usageevents.moc"
