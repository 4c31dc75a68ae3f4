/*
 * Parses feeds held in memory and checks the fields read, the version found for an item, the
 * newest item picked and the errors given for input that is not a feed. feed() wraps item markup
 * in an RSS document, so a row spells out little more than what it is about. Apart from the first
 * test, they come in pairs: the function ending in _data fills a table, and its partner runs once
 * for each row. The rows share no state, so their order does not matter.
 */
#include "Appcast.h"

#include <QTest>

using namespace tolvera;

namespace {

// The parser goes by the namespace address and not by the prefix, so this address must stay the
// one it knows; the row with the up: prefix relies on that.
const QByteArray ourNamespace = "xmlns:tolvera=\"https://tolvera.app/xml-namespaces/appcast\"";

// The items go in unescaped, so they must be well-formed by themselves unless a row wants a broken
// feed. The second argument replaces the namespace declaration, which lets a row bind another
// prefix.
QByteArray feed(const QByteArray &items, const QByteArray &namespaces = ourNamespace)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" " + namespaces +
           ">\n<channel>\n<title>Tolvera</title>\n<link>https://tolvera.app/</link>\n" + items +
           "\n</channel>\n</rss>\n";
}

} // namespace

class AppcastTest : public QObject
{
    Q_OBJECT

private slots:
    void readsEveryField()
    {
        const Appcast appcast = Appcast::parse(
            feed("<item>\n"
                 "      <title>Tolvera 1.4</title>\n"
                 "      <link>https://tolvera.app/releases/1.4</link>\n"
                 "      <pubDate>Mon, 06 May 2024 10:00:00 +0000</pubDate>\n"
                 "      <description><![CDATA[<p>Faster <b>enlarging</b>.</p>]]></description>\n"
                 "      <tolvera:releaseNotes>https://tolvera.app/releases/1.4/notes</tolvera:releaseNotes>\n"
                 "      <tolvera:minimumSystemVersion>12</tolvera:minimumSystemVersion>\n"
                 "      <enclosure url='https://downloads.tolvera.app/tolvera-1.4.0.tar.xz' length='48213000'\n"
                 "                 type='application/x-xz' tolvera:version='1.4.0' tolvera:shortVersionString='1.4'\n"
                 "                 tolvera:minimumSystemVersion='12'/>\n"
                 "    </item>"));
        QVERIFY2(appcast.isValid(), qPrintable(appcast.errorString()));
        QCOMPARE(appcast.items().size(), 1);
        const AppcastItem &item = appcast.items().first();
        QCOMPARE(item.title, QStringLiteral("Tolvera 1.4"));
        QCOMPARE(item.link, QUrl("https://tolvera.app/releases/1.4"));
        QCOMPARE(item.releaseNotesUrl, QUrl("https://tolvera.app/releases/1.4/notes"));
        QCOMPARE(item.enclosureUrl, QUrl("https://downloads.tolvera.app/tolvera-1.4.0.tar.xz"));
        QCOMPARE(item.enclosureLength, 48213000);
        QCOMPARE(item.enclosureType, QStringLiteral("application/x-xz"));
        QCOMPARE(item.version, QStringLiteral("1.4.0"));
        QCOMPARE(item.shortVersionString, QStringLiteral("1.4"));
        // The enclosure carries both 1.4.0 and 1.4: the short version is the one to show, the full
        // one the one to compare.
        QCOMPARE(item.displayVersion(), QStringLiteral("1.4"));
        QCOMPARE(item.comparableVersion(), QStringLiteral("1.4.0"));
    }

    void findsTheVersion_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QString>("comparable");
        QTest::addColumn<QString>("display");

        QTest::newRow("enclosure attributes")
            << feed("<item><enclosure url='https://x.example/a' tolvera:version='2.1.0' "
                    "tolvera:shortVersionString='2.1'/></item>")
            << "2.1.0"
            << "2.1";
        QTest::newRow("child elements")
            << feed("<item><tolvera:version>2.2.0</tolvera:version><tolvera:shortVersionString>2.2</"
                    "tolvera:shortVersionString></item>")
            << "2.2.0"
            << "2.2";
        // The child says 9.9 and the enclosure 2.3, so 2.3 must come out. It is shown as well,
        // because no short version is given.
        QTest::newRow("enclosure wins over child") << feed("<item><tolvera:version>9.9</tolvera:version><enclosure "
                                                           "url='https://x.example/a' tolvera:version='2.3'/></item>")
                                                   << "2.3"
                                                   << "2.3";
        // Without a full version, the short one has to serve for comparing too.
        QTest::newRow("short version only")
            << feed("<item><enclosure url='https://x.example/a' tolvera:shortVersionString='2.4'/></item>") << "2.4"
            << "2.4";
        QTest::newRow("another prefix, same namespace")
            << feed("<item><enclosure url='https://x.example/a' up:version='2.5'/></item>",
                    "xmlns:up='https://tolvera.app/xml-namespaces/appcast'")
            << "2.5"
            << "2.5";
        QTest::newRow("foreign namespace is not ours") << feed("<item><other:version>7.0</other:version><enclosure "
                                                               "url='https://x.example/a' other:version='7.0'/></item>",
                                                               "xmlns:other='https://example.org/other'")
                                                       << ""
                                                       << "";
        QTest::newRow("unprefixed attribute is not ours")
            << feed("<item><enclosure url='https://x.example/a' version='7.0'/></item>") << ""
            << "";
    }

    void findsTheVersion()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QString, comparable);
        QFETCH(QString, display);
        const Appcast appcast = Appcast::parse(xml);
        QVERIFY2(appcast.isValid(), qPrintable(appcast.errorString()));
        QCOMPARE(appcast.items().size(), 1);
        QCOMPARE(appcast.items().first().comparableVersion(), comparable);
        QCOMPARE(appcast.items().first().displayVersion(), display);
    }

    void newestIsHighestVersion_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QString>("newestTitle"); // empty: none

        const QByteArray three =
            "<item><title>a</title><tolvera:version>1.2.9</tolvera:version></item>\n"
            "            <item><title>b</title><tolvera:version>1.2.10</tolvera:version></item>\n"
            "            <item><title>c</title><tolvera:version>1.3-beta1</tolvera:version></item>";
        // The beta c wins because 1.3 outranks 1.2 even with a suffix. It stands last, so taking
        // the first item would fail here.
        QTest::newRow("not feed order") << feed(three) << "c";
        // 2.0 and 2.0.0 count as equal, so a later item has to be strictly higher to replace an
        // earlier one.
        QTest::newRow("first of equals")
            << feed("<item><title>a</title><tolvera:version>2.0</tolvera:version></item>\n"
                    "            <item><title>b</title><tolvera:version>2.0.0</tolvera:version></item>")
            << "a";
        // An item without a version does not make the feed invalid; it is passed over, so b wins
        // although it comes second.
        QTest::newRow("items without version skipped")
            << feed("<item><title>news</title></item>\n"
                    "            <item><title>b</title><tolvera:version>0.9</tolvera:version></item>")
            << "b";
        QTest::newRow("no version at all") << feed("<item><title>news</title></item>") << "";
        QTest::newRow("empty channel") << feed("") << "";
    }

    void newestIsHighestVersion()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QString, newestTitle);
        const Appcast appcast = Appcast::parse(xml);
        QVERIFY2(appcast.isValid(), qPrintable(appcast.errorString()));
        const std::optional<AppcastItem> newest = appcast.newestItem();
        QCOMPARE(newest.has_value(), !newestTitle.isEmpty());
        if (newest)
            QCOMPARE(newest->title, newestTitle);
    }

    void refusesWhatIsNotAnAppcast_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QString>("mentions");

        QTest::newRow("empty") << QByteArray() << "empty";
        QTest::newRow("only spaces") << QByteArray("  \n ") << "";
        QTest::newRow("unclosed element") << feed("<item><title>x</item>") << "well-formed";
        // The first 120 bytes end inside the opening <channel> tag, so the parser runs out of
        // input before it reaches the item.
        QTest::newRow("cut off") << feed("<item><title>x</title></item>").left(120) << "well-formed";
        QTest::newRow("garbage after the end") << feed("") + "<rss/>"
                                               << "well-formed";
        QTest::newRow("undeclared prefix")
            << feed("<item><tolvera:version>1</tolvera:version></item>", "") << "well-formed";
        // This is well-formed XML, so the refusal has to come from the root element and not from
        // the XML reader.
        QTest::newRow("html page") << QByteArray("<html><body>Not found</body></html>") << "not an RSS feed";
        QTest::newRow("json") << QByteArray("{'version': '9.0'}") << "well-formed";
        QTest::newRow("no channel") << QByteArray("<rss version='2.0'><item/></rss>") << "no <channel>";
        // Entity b stands for ten times a, and a for ten letters, so &b; would grow to 100
        // characters. The feed must be refused for having a document type at all, whatever its
        // entities would expand to.
        QTest::newRow("document type")
            << QByteArray("<?xml version='1.0'?>\n"
                          "<!DOCTYPE rss [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>]>\n"
                          "<rss version='2.0'><channel><item><title>&b;</title></item></channel></rss>")
            << "document type";
        // The length is given because the data holds zero bytes: taken as a C string it would stop
        // after the first 8 of its 16 bytes.
        QTest::newRow("binary") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) << "";
    }

    void refusesWhatIsNotAnAppcast()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QString, mentions);
        const Appcast appcast = Appcast::parse(xml);
        QVERIFY(!appcast.isValid());
        // Some rows, such as the document type one, hold a complete item, which must not be handed
        // out after a refusal.
        QVERIFY(appcast.items().isEmpty());
        QVERIFY2(appcast.errorString().contains(mentions), qPrintable(appcast.errorString()));
    }
};

// Parsing needs no window or display, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(AppcastTest)
#include "AppcastTest.moc"
