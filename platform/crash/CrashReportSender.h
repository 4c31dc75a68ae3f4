#pragma once

#include "CrashReporter.h"

#include <QByteArray>
#include <QLockFile>
#include <QObject>
#include <QPromise>
#include <QStringList>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace tolvera::crash {

// Posts the pending reports of one folder, one after another, on the thread it lives on, and
// removes each only once the service has answered 2xx. Emits finished() once, at the end.
class CrashReportSender : public QObject
{
    Q_OBJECT

public:
    CrashReportSender(QString directory, QUrl serviceUrl, QByteArray secret, QByteArray userAgent);
    ~CrashReportSender() override;

    QFuture<CrashSendSummary> future();

    // Starts the round; call on the sender's own thread.
    void run();

signals:
    void finished();

private:
    void sendNext();
    void onReplyFinished(QNetworkReply *reply, const QString &path);
    void finish();

    QString m_directory;
    QUrl m_serviceUrl;
    QByteArray m_secret;
    QByteArray m_userAgent;
    QPromise<CrashSendSummary> m_promise;
    QNetworkAccessManager *m_network = nullptr;
    std::unique_ptr<QLockFile> m_lock;
    QStringList m_queue;
    CrashSendSummary m_summary;
    bool m_finished = false;
};

bool isLoopbackHost(const QString &host);

// The complete reports waiting in `directory`, oldest first.
QStringList pendingReports(const QString &directory);

} // namespace tolvera::crash
