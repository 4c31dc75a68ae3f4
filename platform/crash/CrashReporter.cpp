/*
 * Sets up crash reporting for the process and starts one background round that sends older
 * reports. start() prepares the folder, installs the crash handlers and hooks printed lines before
 * it looks at the sending settings, so reports are still written when sending is off. A sender
 * then works on its own thread, which stopSending() ends while the application object is
 * destroyed.
 */
#include "CrashReporter.h"

#include "CrashHandlers.h"
#include "CrashReportSender.h"
#include "RecentLines.h"
#include "diagnostics/Print.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QUuid>

#include <atomic>

namespace tolvera {

namespace {

static_assert(CrashReporter::recentLineCapacity == crash::RecentLines::capacity);
static_assert(CrashReporter::recentLineBytes == crash::RecentLines::lineBytes);

constexpr int shutdownWaitMs = 5'000;

std::atomic<bool> g_started{false};
QThread *g_sendingThread = nullptr;

// Runs while the application object is destroyed: a round still waiting for the service is
// dropped (its reports stay for next time) rather than outliving the event loops.
void stopSending()
{
    QThread *thread = g_sendingThread;
    g_sendingThread = nullptr;
    if (!thread)
        return;
    thread->quit();
    // Destroying a QThread that still runs aborts the process, so after a timeout the object is
    // left undeleted.
    if (thread->wait(QDeadlineTimer(shutdownWaitMs)))
        delete thread;
}

void recordPrintedLine(void *, std::string_view line)
{
    CrashReporter::recordLine(line);
}

QFuture<CrashSendSummary> notSending(const QString &directory)
{
    // sendingEnabled stays false, which tells this result from a round that ran.
    CrashSendSummary summary;
    summary.kept = int(crash::pendingReports(directory).size());
    return QtFuture::makeReadyFuture(summary);
}

} // namespace

QFuture<CrashSendSummary> CrashReporter::start(const CrashReporterOptions &options)
{
    // The atomic exchange lets exactly one of several simultaneous callers through.
    if (g_started.exchange(true))
        return QtFuture::makeReadyFuture(CrashSendSummary{});

    // An absolute path keeps the folder the same if the working directory changes later.
    const QString directory = QDir::cleanPath(
        QDir(options.reportsDirectory.isEmpty() ? defaultReportsDirectory() : options.reportsDirectory).absolutePath());
    // Reports may quote printed lines with file names in them: owner only.
    QDir().mkpath(directory);
    QFile::setPermissions(directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    crash::installCrashHandlers(QFile::encodeName(directory).toStdString(), options.appVersion.toStdString());
    addPrintObserver(recordPrintedLine, nullptr);

    if (!isValidApplicationSecret(options.applicationSecret) || !isSendableServiceUrl(options.serviceUrl) ||
        !QCoreApplication::instance())
        return notSending(directory);

    auto *thread = new QThread;
    thread->setObjectName(QStringLiteral("crash report sender"));
    auto *sender = new crash::CrashReportSender(directory, options.serviceUrl, options.applicationSecret.toLatin1(),
                                                "Tolvera/" + options.appVersion.toUtf8());
    // Taken before the thread starts, because from then on the sender belongs to that thread and
    // may be deleted there.
    QFuture<CrashSendSummary> future = sender->future();
    sender->moveToThread(thread);
    QObject::connect(thread, &QThread::started, sender, &crash::CrashReportSender::run);
    // The QThread object lives on the calling thread, so quit is queued to that thread's event
    // loop; until it runs there, the worker sits idle.
    QObject::connect(sender, &crash::CrashReportSender::finished, thread, &QThread::quit);
    QObject::connect(thread, &QThread::finished, sender, &QObject::deleteLater);
    g_sendingThread = thread;
    qAddPostRoutine(stopSending);
    thread->start(QThread::LowPriority);
    return future;
}

void CrashReporter::recordLine(std::string_view line) noexcept
{
    crash::recentLines().record(line);
}

QString CrashReporter::defaultReportsDirectory()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // The base directory rules ignore a relative value.
    if (state.isEmpty() || QDir::isRelativePath(state))
        state = QDir::homePath() + QLatin1String("/.local/state");
    return QDir::cleanPath(state + QLatin1String("/tolvera/crashes"));
}

bool CrashReporter::isValidApplicationSecret(const QString &secret)
{
    // The length check turns away the 38-character braced form, which QUuid also parses; the nil
    // UUID is refused as well.
    return secret.size() == 36 && !QUuid::fromString(secret).isNull();
}

bool CrashReporter::isSendableServiceUrl(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    return crash::isLoopbackHost(url.host());
}

} // namespace tolvera
