#pragma once

#include <QFuture>
#include <QString>
#include <QUrl>

#include <string_view>

namespace tolvera {

struct CrashReporterOptions {
    // The crash service's application secret: a UUID in its 36-character hyphenated form.
    // Sent in a request header only, never in the address, never printed.
    QString applicationSecret;
    // Where pending reports are posted. Empty (or not HTTPS outside loopback) switches sending
    // off; reports are still written so that nothing is lost.
    QUrl serviceUrl;
    QString appVersion;
    // Empty means defaultReportsDirectory().
    QString reportsDirectory;
};

// How one round of sending at start went.
struct CrashSendSummary {
    bool sendingEnabled = false;
    int sent = 0; // taken by the service (2xx) and removed
    int kept = 0; // still in the folder, for a later start
};

// The application's crash reporter: fatal signals and uncaught exceptions write one report
// file per crash; reports left by earlier runs are sent to the crash service at start.
class CrashReporter
{
public:
    CrashReporter() = delete;

    // Installs the handlers (alternate signal stack on the calling thread), starts recording
    // every line printLine prints and, when a secret and a service are configured and an
    // application object exists, sends the pending reports on a worker thread. Only the first
    // call in a process does anything. The future ends when the round is over; nobody needs
    // to wait for it.
    static QFuture<CrashSendSummary> start(const CrashReporterOptions &options);

    // Keeps one diagnostic line for the next report. Lock-free and never blocks, so any thread
    // may call it at any time. start() already feeds it every printed line; call it directly
    // only for lines that do not go through printLine.
    static void recordLine(std::string_view line) noexcept;

    // $XDG_STATE_HOME/tolvera/crashes, with ~/.local/state when the variable is unset or not
    // an absolute path.
    static QString defaultReportsDirectory();

    static bool isValidApplicationSecret(const QString &secret);
    // HTTPS anywhere; plain HTTP only to a loopback host.
    static bool isSendableServiceUrl(const QUrl &url);

    // How many of the last recorded lines a report holds, and the longest line kept.
    static constexpr int recentLineCapacity = 32;
    static constexpr int recentLineBytes = 256;

    static constexpr const char *secretHeader = "X-Tolvera-App-Secret";
};

} // namespace tolvera
