/*
 * Checks how version strings are parsed and ordered, using table-driven Qt tests. Each slot ending
 * in _data fills a table, and Qt Test then runs the slot of the same name once per row, reading
 * the columns by name. The ordering tests compare each pair in both directions, while the parsing
 * test looks at the validity, segments and pre-release text that the comparison works from. No
 * state passes between rows or slots, so a row can be added or run alone.
 */
#include "Version.h"

#include <QTest>

using namespace tolvera;

class VersionTest : public QObject
{
    Q_OBJECT

private slots:
    void order_data()
    {
        QTest::addColumn<QString>("older");
        QTest::addColumn<QString>("newer");

        QTest::newRow("tenth patch after ninth") << "1.2.9"
                                                 << "1.2.10";
        QTest::newRow("minor beats patch") << "1.2.99"
                                           << "1.3";
        QTest::newRow("major beats minor") << "1.99.99"
                                           << "2.0";
        QTest::newRow("release after its beta") << "1.3-beta2"
                                                << "1.3";
        QTest::newRow("release after suffix without dash") << "2.0rc1"
                                                           << "2.0";
        QTest::newRow("beta of next after release") << "1.3"
                                                    << "1.4-beta1";
        // Digits inside a tag compare as numbers: as plain text, "beta10" would sort before
        // "beta9".
        QTest::newRow("beta10 after beta9") << "1.3-beta9"
                                            << "1.3-beta10";
        QTest::newRow("alpha before beta") << "1.3-alpha5"
                                           << "1.3-beta1";
        QTest::newRow("beta before rc") << "1.3-beta3"
                                        << "1.3-rc1";
        QTest::newRow("bare tag before numbered") << "1.3-beta"
                                                  << "1.3-beta.2";
        QTest::newRow("number before word") << "1.3-1"
                                            << "1.3-alpha";
        QTest::newRow("extra segment") << "1.2"
                                       << "1.2.0.1";
        QTest::newRow("beta of longer form") << "1.2-beta"
                                             << "1.2.0.1-beta";
        // 4294967296 is 2^32, one more than 32 bits can hold, so segments need a wider type.
        QTest::newRow("large numbers") << "1.4294967296"
                                       << "1.4294967297";
        QTest::newRow("leading v") << "v1.9"
                                   << "V1.10";
        QTest::newRow("invalid below any") << "nightly"
                                           << "0.0.1";
        // Even the lowest valid version outranks an invalid one, so a failed parse must stay
        // distinct from 0.
        QTest::newRow("empty below any") << ""
                                         << "0";
    }

    void order()
    {
        QFETCH(QString, older);
        QFETCH(QString, newer);
        // The result must be exactly -1 or 1, not just any negative or positive number.
        QCOMPARE(compareVersions(older, newer), -1);
        QCOMPARE(compareVersions(newer, older), 1);
        QVERIFY(Version::parse(older) < Version::parse(newer));
    }

    void equal_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");

        QTest::newRow("identical") << "1.2.3"
                                   << "1.2.3";
        QTest::newRow("missing segments are 0") << "1.3"
                                                << "1.3.0.0";
        QTest::newRow("leading zeros") << "1.02"
                                       << "1.2";
        QTest::newRow("build metadata ignored") << "1.3+20240501"
                                                << "1.3";
        QTest::newRow("pre-release case ignored") << "1.3-Beta2"
                                                  << "1.3-beta2";
        // Separators are ignored only when comparing; parsing keeps them, as the "rc.1" row in
        // parse_data shows.
        QTest::newRow("pre-release separators ignored") << "1.3-beta.2"
                                                        << "1.3 beta2";
        QTest::newRow("surrounding spaces") << " 1.3 "
                                            << "1.3";
        QTest::newRow("both invalid") << "latest"
                                      << "";
    }

    void equal()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QCOMPARE(compareVersions(a, b), 0);
        QCOMPARE(compareVersions(b, a), 0);
    }

    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        // This type must match the one given to QFETCH in parse(), or the fetch aborts the test.
        QTest::addColumn<QList<quint64>>("segments");
        QTest::addColumn<QString>("preRelease");

        QTest::newRow("release") << "1.2.10" << true << QList<quint64>{1, 2, 10} << "";
        QTest::newRow("dashed beta") << "1.3-beta2" << true << QList<quint64>{1, 3} << "beta2";
        // The trailing 0 stays in the segments, although 2 and 2.0 would compare equal.
        QTest::newRow("glued rc") << "2.0rc1" << true << QList<quint64>{2, 0} << "rc1";
        QTest::newRow("metadata dropped") << "1.0-rc.1+abc" << true << QList<quint64>{1, 0} << "rc.1";
        QTest::newRow("trailing dot") << "3." << true << QList<quint64>{3} << "";
        QTest::newRow("word") << "beta" << false << QList<quint64>{} << "";
        // The number exceeds the quint64 maximum of 18446744073709551615; the whole version
        // becomes invalid with no segments, rather than being clamped or wrapped.
        QTest::newRow("overflow") << "99999999999999999999" << false << QList<quint64>{} << "";
    }

    void parse()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QList<quint64>, segments);
        QFETCH(QString, preRelease);
        const Version version = Version::parse(text);
        QCOMPARE(version.isValid(), valid);
        QCOMPARE(version.segments(), segments);
        QCOMPARE(version.preRelease(), preRelease);
    }
};

// Runs without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(VersionTest)
#include "VersionTest.moc"
