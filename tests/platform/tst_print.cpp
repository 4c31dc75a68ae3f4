/*
 * Checks that describeDouble and print write a decimal point even while the C locale asks for a
 * comma. initTestCase switches the process to a German locale, building one in a temporary folder
 * where the machine has none. Each data row is then formatted directly and through a captured
 * print, and cleanupTestCase puts the C locale back.
 */
#include "diagnostics/Print.h"

#include "PrintCapture.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <clocale>
#include <cstdlib>

using namespace tolvera;

// Printed numbers are read by people and scripts alike, whatever the user's locale.
class TestPrint : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A German locale uses a decimal comma. Built here, since the machine may have none.
        if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
            QVERIFY(m_locales.isValid());
            QProcess localedef;
            localedef.start("localedef", {"-i", "de_DE", "-f", "UTF-8", m_locales.filePath("de_DE.UTF-8")});
            if (!localedef.waitForFinished(60000) || localedef.exitCode() != 0)
                QSKIP("no German locale and none can be made (localedef, package locales)");
            // glibc searches the folder named by LOCPATH, so the next setlocale finds what
            // localedef just built.
            qputenv("LOCPATH", m_locales.path().toUtf8());
            QVERIFY(std::setlocale(LC_ALL, "de_DE.UTF-8"));
        }
        // Proves that the switch took effect; without it the rows would pass even for code that
        // follows the locale.
        char comma[16];
        std::snprintf(comma, sizeof comma, "%g", 0.5);
        QCOMPARE(QByteArray(comma), QByteArray("0,5"));
    }
    void cleanupTestCase() { std::setlocale(LC_ALL, "C"); }

    void numbersIgnoreTheLocale_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("printed");
        // Sixteen digits are expected here, where a plain %g would stop at 6.82667.
        QTest::newRow("scale of a 300-pixel image") << 2048.0 / 300.0 << "6.826666666666667";
        QTest::newRow("short fraction") << 0.68 << "0.68";
        QTest::newRow("whole number") << 4.0 << "4.0";
        QTest::newRow("negative whole number") << -2.0 << "-2.0";
        QTest::newRow("tiny") << 1e-7 << "1e-07";
        QTest::newRow("huge") << 1e20 << "1e+20";
    }
    void numbersIgnoreTheLocale()
    {
        QFETCH(double, value);
        QFETCH(QString, printed);
        QCOMPARE(QString::fromStdString(describeDouble(value)), printed);

        PrintCapture capture;
        print("anim: scale", value);
        QCOMPARE(capture.lines(), QStringList{"anim: scale " + printed});
    }

private:
    QTemporaryDir m_locales;
};

QTEST_GUILESS_MAIN(TestPrint)
#include "tst_print.moc"
