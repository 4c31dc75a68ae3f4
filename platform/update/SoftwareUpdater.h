#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>

class QNetworkAccessManager;

namespace tolvera {

struct SoftwareUpdaterOptions {
    // The appcast. Empty: this copy has no updates of its own (see SoftwareUpdater).
    QUrl feedUrl;
    // Empty means QCoreApplication::applicationVersion(), else the project's version.
    QString currentVersion;
    // The first scheduled check after start() waits at least this long, so the launch is not
    // slowed by it.
    std::chrono::milliseconds initialDelay{std::chrono::seconds(15)};
    // The whole check, connection to last byte.
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
    // A feed is a few kilobytes; anything far larger is not one.
    qint64 maximumFeedSize = 1024 * 1024;
};

// Looks for a newer version in an RSS appcast (docs/updates.md) and says so through its
// signals; the application decides what to show, and opens the links in the browser. Nothing
// is ever downloaded or run. Everything happens on this object's thread, asynchronously.
//
// Scheduled checks follow the user's settings under "updates/" in the application's QSettings;
// they report only updateFound. A user's check reports exactly one of updateFound,
// noUpdateFound or checkFailed.
//
// Without a usable feed URL (empty, or neither HTTPS nor plain HTTP to a loopback address) the
// updater is off: nothing is scheduled and no request is made, yet canCheckForUpdates stays
// true and a user's check answers checkFailed saying why, rather than leaving a menu item
// disabled with no explanation.
class SoftwareUpdater : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)

public:
    // The settings, in the application's QSettings.
    static constexpr char automaticChecksKey[] = "updates/automaticChecks"; // bool, default true
    static constexpr char checkIntervalKey[] = "updates/checkInterval";     // seconds
    static constexpr char lastCheckTimeKey[] = "updates/lastCheckTime";     // seconds since 1970, UTC

    static constexpr std::chrono::seconds defaultCheckInterval{std::chrono::hours(24)};
    // Shorter intervals are raised to this, for the feed server's sake.
    static constexpr std::chrono::seconds minimumCheckInterval{std::chrono::hours(1)};
    // After a failed scheduled check, the next one waits the interval or this, whichever is
    // shorter.
    static constexpr std::chrono::seconds retryAfterFailure{std::chrono::hours(1)};

    explicit SoftwareUpdater(SoftwareUpdaterOptions options, QObject *parent = nullptr);
    ~SoftwareUpdater() override;

    // HTTPS; plain HTTP only to 127.0.0.1, ::1 or localhost (for tests and local servers).
    static bool isAllowedFeedUrl(const QUrl &url);

    // Begins scheduled checks. Later calls do nothing.
    void start();
    bool isStarted() const { return m_started; }

    // A feed URL is set and allowed.
    bool isConfigured() const { return m_configured; }
    QUrl feedUrl() const { return m_options.feedUrl; }
    QString currentVersion() const { return m_currentVersion; }

    // False while a check runs.
    bool canCheckForUpdates() const { return !m_reply; }
    bool isChecking() const { return bool(m_reply); }

    bool automaticChecks() const;
    void setAutomaticChecks(bool on);
    std::chrono::seconds checkInterval() const;
    void setCheckInterval(std::chrono::seconds interval);
    // Of the last check that succeeded, scheduled or not; invalid when there was none.
    QDateTime lastCheckTime() const;
    // When the next scheduled check is due; invalid when none is scheduled.
    QDateTime nextScheduledCheck() const { return m_nextCheck; }

public slots:
    // A user's check. While another check runs it joins that one, whose answer it then gets.
    void checkForUpdates();

signals:
    void canCheckForUpdatesChanged(bool canCheckForUpdates);
    // version is the one for people (shortVersionString, else version). infoUrl is the release
    // notes, else the item's link; downloadUrl is the enclosure. Either may be empty: only
    // HTTPS addresses are passed on.
    void updateFound(const QString &version, const QString &title, const QUrl &infoUrl, const QUrl &downloadUrl);
    // A user's check only: the running version is the newest.
    void noUpdateFound();
    // A user's check only; description is a sentence for people.
    void checkFailed(const QString &description);

private:
    void beginCheck(bool userInitiated);
    void send(const QUrl &url);
    void readBody();
    void replyFinished();
    void refuse(const QString &reason);
    // Why the feed could not be used, or empty; the outcome goes out through the signals.
    void conclude(const QString &failure, const QByteArray &feed);
    void schedule(const QDateTime &earliest);
    void armTimer();
    void scheduledTimeout();
    QNetworkAccessManager *network();

    SoftwareUpdaterOptions m_options;
    QString m_currentVersion;
    bool m_configured = false;
    bool m_started = false;
    QNetworkAccessManager *m_network = nullptr;
    QPointer<QNetworkReply> m_reply;
    bool m_userInitiated = false;
    QByteArray m_body;
    QString m_abortReason;
    int m_redirects = 0;
    QTimer m_deadline;
    QTimer m_scheduleTimer;
    QDateTime m_nextCheck;
};

} // namespace tolvera
