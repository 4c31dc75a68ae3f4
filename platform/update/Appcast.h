#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace tolvera {

// The XML namespace of the appcast's own attributes and elements (docs/updates.md).
inline constexpr char appcastNamespace[] = "https://tolvera.app/xml-namespaces/appcast";

// One <item> of the feed: one published version. URLs are as written in the feed.
struct AppcastItem {
    QString title;
    QUrl link;
    QUrl releaseNotesUrl;
    // Compared with the running version.
    QString version;
    // For people; may be empty.
    QString shortVersionString;
    QUrl enclosureUrl;
    qint64 enclosureLength = -1;
    QString enclosureType;

    // version, else shortVersionString.
    QString comparableVersion() const;
    // shortVersionString, else version.
    QString displayVersion() const;
};

// An RSS 2.0 appcast. Parsing never throws: a feed that cannot be read gives an invalid
// Appcast with a description of the fault.
class Appcast
{
public:
    static Appcast parse(const QByteArray &xml);

    bool isValid() const { return m_error.isEmpty(); }
    // Empty when valid.
    const QString &errorString() const { return m_error; }
    // In feed order.
    const QList<AppcastItem> &items() const { return m_items; }

    // The item with the highest valid version, the first of equals; none when no item
    // carries a version that can be compared.
    std::optional<AppcastItem> newestItem() const;

private:
    QList<AppcastItem> m_items;
    QString m_error;
};

} // namespace tolvera
