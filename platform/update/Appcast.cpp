/*
 * Turns the bytes of an update feed into a list of items and picks the one with the highest
 * version. Appcast::parse makes a single pass with a streaming reader and lends that reader to
 * readItem, which must leave it at the item's closing tag. Faults are stored as text in the
 * result, and a result with a fault holds no items. Versions stay plain text until newestItem
 * compares them through Version.
 */
#include "Appcast.h"

#include "Version.h"

#include <QXmlStreamReader>

namespace tolvera {
namespace {

const QString ns = QString::fromLatin1(appcastNamespace);

// Reading the text leaves the reader on the element's end tag, as the loop in readItem needs.
QUrl urlText(QXmlStreamReader &xml)
{
    return QUrl(xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed());
}

// Expects the reader on the item's start tag. Each branch must consume its element to the end:
// otherwise readNextStartElement would step into the children, or stop at the element's end tag
// and lose the rest of the item.
AppcastItem readItem(QXmlStreamReader &xml)
{
    AppcastItem item;
    // Held aside until the loop ends, so that these elements may come before or after the
    // enclosure.
    QString childVersion;
    QString childShortVersion;
    bool haveEnclosure = false;
    while (xml.readNextStartElement()) {
        const QStringView name = xml.name();
        const QStringView uri = xml.namespaceUri();
        if (uri.isEmpty() && name == u"title") {
            item.title = xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
        } else if (uri.isEmpty() && name == u"link") {
            item.link = urlText(xml);
        } else if (uri.isEmpty() && name == u"enclosure" && !haveEnclosure) {
            // Later enclosures fall through to the last branch and are skipped.
            haveEnclosure = true;
            const QXmlStreamAttributes attributes = xml.attributes();
            item.enclosureUrl = QUrl(attributes.value(QLatin1String("url")).trimmed().toString());
            bool ok = false;
            const qint64 length = attributes.value(QLatin1String("length")).trimmed().toLongLong(&ok);
            // "2048" gives 2048; a missing, non-numeric or negative length gives -1, the field's
            // default.
            item.enclosureLength = ok && length >= 0 ? length : -1;
            item.enclosureType = attributes.value(QLatin1String("type")).trimmed().toString();
            item.version = attributes.value(ns, QLatin1String("version")).trimmed().toString();
            item.shortVersionString = attributes.value(ns, QLatin1String("shortVersionString")).trimmed().toString();
            xml.skipCurrentElement();
        } else if (uri == ns && name == u"version") {
            childVersion = xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
        } else if (uri == ns && name == u"shortVersionString") {
            childShortVersion = xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
        } else if (uri == ns && name == u"releaseNotes") {
            item.releaseNotesUrl = urlText(xml);
        } else {
            // minimumSystemVersion, description, pubDate, guid and anything else.
            xml.skipCurrentElement();
        }
    }
    // The enclosure's attributes win over child elements.
    if (item.version.isEmpty())
        item.version = childVersion;
    if (item.shortVersionString.isEmpty())
        item.shortVersionString = childShortVersion;
    // If the XML breaks off inside the item, the loop just ends; parse finds the error later and
    // drops the half-filled item.
    return item;
}

} // namespace

QString AppcastItem::comparableVersion() const
{
    return version.isEmpty() ? shortVersionString : version;
}

QString AppcastItem::displayVersion() const
{
    return shortVersionString.isEmpty() ? version : shortVersionString;
}

Appcast Appcast::parse(const QByteArray &data)
{
    Appcast appcast;
    if (data.trimmed().isEmpty()) {
        appcast.m_error = QStringLiteral("The update feed is empty.");
        return appcast;
    }
    QXmlStreamReader xml(data);

    // Up to the root element by hand: a DTD is refused rather than have its entities expanded.
    while (!xml.atEnd() && xml.readNext() != QXmlStreamReader::StartElement) {
        if (xml.tokenType() == QXmlStreamReader::DTD) {
            appcast.m_error = QStringLiteral("The update feed declares a document type, which is not allowed.");
            return appcast;
        }
    }
    // Without a root element the reader has stopped on an error, which the check at the end
    // reports.
    if (xml.tokenType() == QXmlStreamReader::StartElement) {
        if (xml.name() != u"rss" || !xml.namespaceUri().isEmpty()) {
            appcast.m_error = QStringLiteral("The update feed is not an RSS feed (its root element is <%1>).")
                                  .arg(xml.qualifiedName());
            return appcast;
        }
        bool haveChannel = false;
        while (xml.readNextStartElement()) {
            if (xml.name() == u"channel" && xml.namespaceUri().isEmpty() && !haveChannel) {
                haveChannel = true;
                while (xml.readNextStartElement()) {
                    if (xml.name() == u"item" && xml.namespaceUri().isEmpty())
                        appcast.m_items.append(readItem(xml));
                    else
                        xml.skipCurrentElement();
                }
            } else {
                xml.skipCurrentElement();
            }
        }
        // To the end, so that a cut-off document or trailing garbage is noticed.
        while (!xml.atEnd())
            xml.readNext();
        // An XML error goes first: a feed cut off before its channel is reported as malformed, not
        // as lacking a channel.
        if (!xml.hasError() && !haveChannel) {
            appcast.m_items.clear();
            appcast.m_error = QStringLiteral("The update feed has no <channel>.");
            return appcast;
        }
    }
    // Items read before the error are dropped too, so a feed that broke off cannot offer a version
    // from its intact first part.
    if (xml.hasError() || xml.tokenType() != QXmlStreamReader::EndDocument) {
        appcast.m_items.clear();
        appcast.m_error = QStringLiteral("The update feed is not well-formed XML (line %1, column %2: %3).")
                              .arg(xml.lineNumber())
                              .arg(xml.columnNumber())
                              .arg(xml.errorString());
    }
    return appcast;
}

std::optional<AppcastItem> Appcast::newestItem() const
{
    std::optional<AppcastItem> newest;
    Version newestVersion;
    for (const AppcastItem &item : m_items) {
        const Version version = Version::parse(item.comparableVersion());
        // Strictly greater, so of "1.3", "1.10" and "1.10.0" the second is kept. newestVersion
        // means nothing until newest is set, hence the test for that first.
        if (version.isValid() && (!newest || version > newestVersion)) {
            newest = item;
            newestVersion = version;
        }
    }
    return newest;
}

} // namespace tolvera
