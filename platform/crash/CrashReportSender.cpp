/*
 * Sends the finished crash reports waiting in one folder to the crash service, one POST at a time.
 * run() takes the folder's lock and queues the reports, sendNext() posts the next readable one and
 * returns to the event loop, and onReplyFinished() counts the outcome and calls sendNext() again.
 * An empty queue leads to finish(), which releases the lock and publishes the summary. These steps
 * share their state without a mutex because they run on the sender's own thread.
 */
#include "CrashReportSender.h"

#include "CrashHandlers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace tolvera::crash {

namespace {

constexpr int transferTimeoutMs = 30'000;
// A partial report is seconds old at most unless its writer died; older ones are debris.
constexpr qint64 stalePartialSeconds = 3600;

QByteArray versionOfReport(const QByteArray &report)
{
    // The leading newline ties the match to the start of a line, and the title line supplies it. A
    // report beginning "Tolvera crash report\nversion: 1.2\n" yields "1.2".
    static const QByteArray key = "\nversion: ";
    const qsizetype at = report.indexOf(key);
    if (at < 0)
        return {};
    const qsizetype begin = at + key.size();
    const qsizetype end = report.indexOf('\n', begin);
    return report.mid(begin, end < 0 ? -1 : end - begin);
}

QHttpPart formField(const QByteArray &name, const QByteArray &value)
{
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader, QByteArray("form-data; name=\"") + name + '"');
    part.setBody(value);
    return part;
}

void removeStalePartials(const QString &directory)
{
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-stalePartialSeconds);
    const QString pattern = QLatin1Char('*') + QLatin1String(partialSuffix.data(), partialSuffix.size());
    const QFileInfoList partials = QDir(directory).entryInfoList({pattern}, QDir::Files);
    for (const QFileInfo &file : partials) {
        if (file.lastModified().toUTC() < cutoff)
            QFile::remove(file.absoluteFilePath());
    }
}

} // namespace

bool isLoopbackHost(const QString &host)
{
    // A host that is not a numeric address gives a null QHostAddress, which is not loopback, and
    // no name lookup takes place.
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback();
}

QStringList pendingReports(const QString &directory)
{
    const QString pattern = QLatin1Char('*') + QLatin1String(reportSuffix.data(), reportSuffix.size());
    QDir dir(directory);
    QStringList paths;
    // Names start with the crash time, so name order is age order.
    for (const QString &name : dir.entryList({pattern}, QDir::Files, QDir::Name))
        paths.append(dir.absoluteFilePath(name));
    return paths;
}

CrashReportSender::CrashReportSender(QString directory, QUrl serviceUrl, QByteArray secret, QByteArray userAgent)
    : m_directory(std::move(directory)),
      m_serviceUrl(std::move(serviceUrl)),
      m_secret(std::move(secret)),
      m_userAgent(std::move(userAgent))
{
    m_summary.sendingEnabled = true;
    m_promise.start();
}

// If the sender goes before finish(), the QPromise destructor cancels the future, so a waiter is
// released without a result.
CrashReportSender::~CrashReportSender() = default;

QFuture<CrashSendSummary> CrashReportSender::future()
{
    return m_promise.future();
}

void CrashReportSender::run()
{
    // Two instances started together would otherwise send the same reports twice.
    m_lock = std::make_unique<QLockFile>(m_directory + QLatin1String("/.sending.lock"));
    if (!m_lock->tryLock(0)) {
        m_lock.reset();
        m_summary.kept = int(pendingReports(m_directory).size());
        finish();
        return;
    }
    removeStalePartials(m_directory);
    m_queue = pendingReports(m_directory);

    // run() is already on the sender's thread, where the manager and its replies have to live.
    m_network = new QNetworkAccessManager(this);
    // A redirect would carry the secret somewhere else; an answer other than 2xx keeps the
    // report instead.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    if (isLoopbackHost(m_serviceUrl.host()))
        m_network->setProxy(QNetworkProxy::NoProxy);
    sendNext();
}

void CrashReportSender::sendNext()
{
    while (!m_queue.isEmpty()) {
        const QString path = m_queue.takeFirst();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue; // gone meanwhile
        const QByteArray report = file.readAll();
        file.close();

        auto *form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        form->append(formField("app_version", versionOfReport(report)));
        QHttpPart reportPart;
        reportPart.setHeader(QNetworkRequest::ContentDispositionHeader,
                             QByteArray("form-data; name=\"report\"; filename=\"") +
                                 QFileInfo(path).fileName().toUtf8() + '"');
        reportPart.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("text/plain; charset=utf-8"));
        reportPart.setBody(report);
        form->append(reportPart);

        QNetworkRequest request(m_serviceUrl);
        request.setRawHeader(CrashReporter::secretHeader, m_secret);
        request.setHeader(QNetworkRequest::UserAgentHeader, m_userAgent);
        request.setTransferTimeout(transferTimeoutMs);

        QNetworkReply *reply = m_network->post(request, form);
        // post() does not take ownership of the form, which must last until the upload is over; as
        // a child of the reply it is deleted along with it.
        form->setParent(reply);
        connect(reply, &QNetworkReply::finished, this, [this, reply, path] { onReplyFinished(reply, path); });
        return;
    }
    finish();
}

void CrashReportSender::onReplyFinished(QNetworkReply *reply, const QString &path)
{
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int code = status.toInt();
    // Removal comes last in the chain, so a file goes only after a 2xx answer. A 302 raises no
    // network error under the manual redirect policy and is stopped by the range check. A file
    // that cannot be removed counts as kept.
    if (reply->error() == QNetworkReply::NoError && code >= 200 && code < 300 && QFile::remove(path)) {
        ++m_summary.sent;
    } else {
        ++m_summary.kept;
    }
    // With four reports queued behind an unanswered one, kept rises by 1 above and by 4 here. A
    // 500 answer has a valid status, so the queue goes on.
    if (!status.isValid()) {
        // No answer at all (offline, refused, timed out): the rest would fare no better.
        m_summary.kept += int(m_queue.size());
        m_queue.clear();
    }
    sendNext();
}

void CrashReportSender::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    // Released before the future completes, so code waiting on the result can start another round
    // and get the lock.
    m_lock.reset();
    m_promise.addResult(m_summary);
    m_promise.finish();
    emit finished();
}

} // namespace tolvera::crash
