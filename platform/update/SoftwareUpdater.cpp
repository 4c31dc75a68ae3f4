/*
 * Runs one update check at a time and reports the outcome through signals. A check goes from
 * beginCheck through send to replyFinished, which either sends the next redirect hop or hands the
 * body to conclude; conclude parses the feed, compares versions, plans the next check and emits. A
 * non-null m_reply marks a check as running, and a non-empty m_abortReason marks one that the
 * updater itself broke off. The schedule is a clock time in m_nextCheck, which the timer
 * approaches in steps.
 */
#include "SoftwareUpdater.h"

#include "Appcast.h"
#include "Version.h"
#include "diagnostics/Print.h"
#include "settings/IntegerSetting.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>
#include <utility>

namespace tolvera {
namespace {

using namespace std::chrono;

// QTimer counts in int milliseconds; a longer wait is taken in steps, each re-reading the clock.
constexpr milliseconds longestTimerStep = hours(24);
// A coarse timer may fire a little early; a check this close to its time is taken as due.
constexpr milliseconds dueTolerance = seconds(1);
constexpr int maximumRedirects = 5;

// Decided from the text alone, without a name lookup: any other host name gives a null
// QHostAddress, which is not loopback.
bool isLoopbackHost(const QString &host)
{
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback();
}

bool isLoopbackHttp(const QUrl &url)
{
    return url.scheme() == QLatin1String("http") && isLoopbackHost(url.host());
}

// Only web pages reach the browser: a file:, javascript: or custom-scheme link from a feed
// could otherwise start a program.
QUrl safeLink(const QUrl &feedUrl, const QUrl &link)
{
    if (link.isEmpty())
        return {};
    // Relative links count from the feed's address: "notes/2.html" in a feed at
    // "/updates/feed.xml" becomes "/updates/notes/2.html". The scheme is tested after this, since
    // a relative link has none of its own.
    const QUrl resolved = feedUrl.resolved(link);
    return resolved.isValid() && resolved.scheme() == QLatin1String("https") && !resolved.host().isEmpty() ? resolved
                                                                                                           : QUrl();
}

QString describeNetworkFailure(QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // For a status such as 404 Qt sets an error code as well, so the status is looked at first.
    if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299))
        return QStringLiteral("The update server answered with HTTP status %1.").arg(status.toInt());
    // The deadline and refuse leave their own m_abortReason, so a cancelled reply that gets here
    // was ended by the transfer timeout.
    if (reply->error() == QNetworkReply::OperationCanceledError)
        return QStringLiteral("The update server did not answer in time.");
    return QStringLiteral("The update server could not be reached: %1.").arg(reply->errorString());
}

} // namespace

SoftwareUpdater::SoftwareUpdater(SoftwareUpdaterOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options))
{
    m_currentVersion = m_options.currentVersion;
    if (m_currentVersion.isEmpty())
        m_currentVersion = QCoreApplication::applicationVersion();
    if (m_currentVersion.isEmpty())
        m_currentVersion = QStringLiteral(TOLVERA_VERSION);
    m_configured = isAllowedFeedUrl(m_options.feedUrl);

    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        if (m_reply) {
            // Set before abort(), which emits finished and so can run replyFinished before it
            // returns.
            m_abortReason = QStringLiteral("The update server did not answer in time.");
            m_reply->abort();
        }
    });
    m_scheduleTimer.setSingleShot(true);
    connect(&m_scheduleTimer, &QTimer::timeout, this, &SoftwareUpdater::scheduledTimeout);
}

SoftwareUpdater::~SoftwareUpdater()
{
    if (m_reply) {
        // Disconnected first, since abort() emits finished and replyFinished would then emit
        // signals from an object being destroyed.
        disconnect(m_reply, nullptr, this, nullptr);
        m_reply->abort();
    }
}

bool SoftwareUpdater::isAllowedFeedUrl(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    return url.scheme() == QLatin1String("https") || isLoopbackHttp(url);
}

void SoftwareUpdater::start()
{
    if (m_started)
        return;
    m_started = true;
    if (!m_options.feedUrl.isEmpty() && !m_configured)
        print("Updates: the feed address is neither HTTPS nor a loopback address; updates are off");
    // The delay is a lower bound. With a 24-hour interval and a last check 20 hours ago the next
    // is due in 4 hours; with one 30 hours ago it comes after the delay.
    schedule(QDateTime::currentDateTimeUtc().addMSecs(m_options.initialDelay.count()));
}

bool SoftwareUpdater::automaticChecks() const
{
    return booleanSetting(QLatin1String(automaticChecksKey), true);
}

void SoftwareUpdater::setAutomaticChecks(bool on)
{
    setBooleanSetting(QLatin1String(automaticChecksKey), on);
    // While a check runs nothing is scheduled here: conclude schedules when it ends, and the
    // setting is read again then.
    if (!m_reply)
        schedule(QDateTime::currentDateTimeUtc().addMSecs(m_options.initialDelay.count()));
}

seconds SoftwareUpdater::checkInterval() const
{
    const int64_t stored = IntegerSetting(QLatin1String(checkIntervalKey), defaultCheckInterval.count()).value();
    // Zero or a negative number counts as not set and gives the default, whereas a stored 600 is
    // raised to 3600 below.
    if (stored <= 0)
        return defaultCheckInterval;
    // A year at most keeps the arithmetic on dates far from overflow.
    return std::clamp(seconds(stored), minimumCheckInterval, duration_cast<seconds>(hours(24 * 366)));
}

void SoftwareUpdater::setCheckInterval(seconds interval)
{
    // Stored as given; checkInterval applies the limits when it reads the value back.
    IntegerSetting(QLatin1String(checkIntervalKey), defaultCheckInterval.count()).setValue(interval.count());
    if (!m_reply)
        schedule(QDateTime::currentDateTimeUtc().addMSecs(m_options.initialDelay.count()));
}

QDateTime SoftwareUpdater::lastCheckTime() const
{
    const int64_t stored = IntegerSetting(QLatin1String(lastCheckTimeKey), -1).value();
    return stored < 0 ? QDateTime() : QDateTime::fromSecsSinceEpoch(stored, Qt::UTC);
}

void SoftwareUpdater::checkForUpdates()
{
    if (m_reply) {
        // The flag is read when the check concludes, so setting it now makes a scheduled check
        // answer the user.
        m_userInitiated = true;
        return;
    }
    if (!m_configured) {
        const QString reason =
            m_options.feedUrl.isEmpty()
                ? QStringLiteral("This copy of Tolvera has no update feed: updates come from where it was installed.")
                : QStringLiteral("The update feed address is not allowed: only HTTPS addresses are.");
        // Queued, so that the caller has finished whatever it does after asking.
        QMetaObject::invokeMethod(
            this, [this, reason] { emit checkFailed(reason); }, Qt::QueuedConnection);
        return;
    }
    beginCheck(true);
}

QNetworkAccessManager *SoftwareUpdater::network()
{
    if (!m_network) {
        m_network = new QNetworkAccessManager(this);
        // A proxy would not reach this machine's own loopback server.
        if (isLoopbackHost(m_options.feedUrl.host()))
            m_network->setProxy(QNetworkProxy::NoProxy);
    }
    return m_network;
}

void SoftwareUpdater::beginCheck(bool userInitiated)
{
    m_scheduleTimer.stop();
    m_nextCheck = QDateTime();
    m_userInitiated = userInitiated;
    m_body.clear();
    m_abortReason.clear();
    m_redirects = 0;

    // Started once for a check and not again in send, so the limit covers all redirects together.
    m_deadline.start(m_options.requestTimeout);
    send(m_options.feedUrl);
    // Emitted after send has set m_reply, so that a slot asking canCheckForUpdates also gets
    // false.
    emit canCheckForUpdatesChanged(false);
}

void SoftwareUpdater::send(const QUrl &url)
{
    // Drops the body of a redirect answer, which would otherwise end up in front of the feed.
    m_body.clear();
    QNetworkRequest request(url);
    // Followed here rather than by Qt, so that every hop is checked and counted.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(int(m_options.requestTimeout.count()));
    request.setHeader(QNetworkRequest::UserAgentHeader, QString(QStringLiteral("Tolvera/") + m_currentVersion));
    request.setRawHeader("Accept", "application/rss+xml, application/xml;q=0.9, text/xml;q=0.8");

    QNetworkReply *reply = network()->get(request);
    m_reply = reply;
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // An early way out when the server states a length; readBody counts the bytes themselves.
        if (length.isValid() && length.toLongLong() > m_options.maximumFeedSize)
            refuse(QStringLiteral("The update feed is larger than an update feed can be."));
    });
    connect(reply, &QNetworkReply::readyRead, this, &SoftwareUpdater::readBody);
    connect(reply, &QNetworkReply::finished, this, &SoftwareUpdater::replyFinished);
}

void SoftwareUpdater::refuse(const QString &reason)
{
    // The first reason stands, and a reply already being aborted is not aborted again.
    if (!m_reply || !m_abortReason.isEmpty())
        return;
    m_abortReason = reason;
    m_reply->abort();
}

void SoftwareUpdater::readBody()
{
    if (!m_reply || !m_abortReason.isEmpty())
        return;
    // Asks for one byte beyond the limit, to tell a feed of exactly that size from a larger one:
    // with a limit of 1048576 and 1048000 bytes held, it reads at most 577.
    m_body += m_reply->read(m_options.maximumFeedSize + 1 - m_body.size());
    if (m_body.size() > m_options.maximumFeedSize)
        refuse(QStringLiteral("The update feed is larger than an update feed can be."));
}

void SoftwareUpdater::replyFinished()
{
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    // Takes what came in since the last readyRead. It may call refuse, so it has to run before
    // m_abortReason is read below.
    readBody();
    reply->disconnect(this);
    // Deleted later because this runs inside the reply's own signal; its attributes are still read
    // below.
    reply->deleteLater();

    QString failure = m_abortReason;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QVariant target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    // Five redirects are followed and the sixth fails. A 3xx answer without a target, such as 304,
    // is not followed and ends as a status failure.
    if (failure.isEmpty() && status >= 300 && status <= 399 && target.isValid()) {
        const QUrl next = reply->url().resolved(target.toUrl());
        // Plain HTTP stays allowed only within a loopback set-up such as the tests'.
        if (++m_redirects > maximumRedirects)
            failure = QStringLiteral("The update server redirected too many times.");
        else if (next.scheme() != QLatin1String("https") &&
                 !(isLoopbackHttp(m_options.feedUrl) && isLoopbackHttp(next)))
            failure = QStringLiteral("The update server redirected to an address that is not HTTPS.");
        else {
            // m_reply now points to the new request; the deadline, the redirect count and
            // m_userInitiated carry over.
            send(next);
            return;
        }
    }
    // Cleared before conclude emits, so that canCheckForUpdates is true again and a slot may start
    // another check.
    m_reply = nullptr;
    m_deadline.stop();
    if (failure.isEmpty() && reply->error() != QNetworkReply::NoError)
        failure = describeNetworkFailure(reply);
    else if (failure.isEmpty() && (status < 200 || status > 299))
        failure = QStringLiteral("The update server answered with HTTP status %1.").arg(status);
    conclude(failure, std::exchange(m_body, {}));
}

void SoftwareUpdater::conclude(const QString &networkFailure, const QByteArray &feed)
{
    // Copied because a slot on canCheckForUpdatesChanged may begin a new check, which overwrites
    // the member.
    const bool userInitiated = m_userInitiated;
    const QDateTime now = QDateTime::currentDateTimeUtc();

    QString failure = networkFailure;
    std::optional<AppcastItem> newer;
    if (failure.isEmpty()) {
        const Appcast appcast = Appcast::parse(feed);
        const std::optional<AppcastItem> newest = appcast.newestItem();
        // A valid feed without items is a success with nothing newer. If m_currentVersion cannot
        // be parsed it sorts below every valid version, so the newest item then counts as newer.
        if (!appcast.isValid())
            failure = appcast.errorString();
        else if (!appcast.items().isEmpty() && !newest)
            failure = QStringLiteral("The update feed names no version that can be compared.");
        else if (newest && compareVersions(newest->comparableVersion(), m_currentVersion) > 0)
            newer = newest;
    }

    if (failure.isEmpty()) {
        // Written before schedule, which reads it back and counts the interval from it.
        IntegerSetting(QLatin1String(lastCheckTimeKey), -1).setValue(now.toSecsSinceEpoch());
        schedule(now);
    } else {
        const seconds retry = std::min(checkInterval(), retryAfterFailure);
        // A failure leaves the last check time alone. If that was 25 hours ago with a 24-hour
        // interval, the check is already due, and this retry time, one hour from now, decides.
        schedule(now.addSecs(retry.count()));
        if (!userInitiated)
            print("Updates: the scheduled check failed:", failure);
    }

    emit canCheckForUpdatesChanged(true);
    if (newer) {
        emit updateFound(
            newer->displayVersion(), newer->title,
            safeLink(m_options.feedUrl, newer->releaseNotesUrl.isEmpty() ? newer->link : newer->releaseNotesUrl),
            safeLink(m_options.feedUrl, newer->enclosureUrl));
    } else if (!userInitiated) {
        // A scheduled check speaks only when it has something to offer.
    } else if (failure.isEmpty()) {
        emit noUpdateFound();
    } else {
        emit checkFailed(failure);
    }
}

void SoftwareUpdater::schedule(const QDateTime &earliest)
{
    m_scheduleTimer.stop();
    m_nextCheck = QDateTime();
    // Leaves m_nextCheck invalid, which scheduledTimeout and nextScheduledCheck take as nothing
    // planned.
    if (!m_started || !m_configured || !automaticChecks())
        return;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime last = lastCheckTime();
    // A last check in the future means the clock was set back; it is due now.
    QDateTime due = last.isValid() && last <= now ? last.addSecs(checkInterval().count()) : now;
    m_nextCheck = std::max(due, earliest);
    armTimer();
}

void SoftwareUpdater::armTimer()
{
    const qint64 wait = QDateTime::currentDateTimeUtc().msecsTo(m_nextCheck);
    // A time already past gives 0, so the timer fires as soon as the event loop runs. A wait of 36
    // hours becomes a step of 24 and then one of 12.
    m_scheduleTimer.start(std::clamp(milliseconds(wait), milliseconds(0), longestTimerStep));
}

void SoftwareUpdater::scheduledTimeout()
{
    if (!m_nextCheck.isValid() || m_reply)
        return;
    // Time is left after one step of a long wait, or when the clock was set back meanwhile; the
    // timer is then set again from the present time.
    if (QDateTime::currentDateTimeUtc().msecsTo(m_nextCheck) > dueTolerance.count()) {
        armTimer();
        return;
    }
    beginCheck(false);
}

} // namespace tolvera
