// Fires file-manager requests at a running window, the way a file manager does when many
// files are selected: one `tolvera --upscale FILE` process per file, all at once. The window
// here is the application's own (store, window, launch sequence with the service on the
// session bus); run it under a display server and a session bus of its own, as
// bench/service_load.sh does.
//
// Reports: outputs written and valid, requests served twice or by their caller, the peak RSS
// of the instance for one request and for all of them, the total time, and the longest
// stall of the GUI thread meanwhile.

#include "shell/AppCommands.h"
#include "shell/AppDelegate.h"
#include "shell/MainWindow.h"
#include "shell/TolveraApp.h"

#include "analytics/Configuration.h"
#include "diagnostics/Print.h"
#include "system/ThreadWaiting.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <functional>
#include <atomic>
#include <cstdio>
#include <memory>

using namespace tolvera;

namespace {

// The process's peak resident size so far (VmHWM), in MiB.
long peakRssMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong() / 1024;
    }
    return -1;
}

// How late the GUI thread was, at worst, for a timer that fires every 5 ms.
class StallProbe : public QObject
{
public:
    StallProbe()
    {
        m_timer.setInterval(5);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_longest = std::max(m_longest, m_since.restart() - 5);
        });
    }
    void start()
    {
        m_longest = 0;
        m_since.start();
        m_timer.start();
    }
    qint64 stop()
    {
        m_timer.stop();
        return m_longest;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
};

std::atomic<int> startedRuns{0};
void countRuns(void *, std::string_view line)
{
    if (line == "ip: start maker")
        ++startedRuns;
}

// Spins the event loop until the condition holds or the time is up.
bool waitFor(const std::function<bool()> &condition, qint64 timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // Woken every few milliseconds to look again, and asleep in between: a loop that only
    // polled would keep a core busy, as the window itself never does, and slow the model runs
    // it measures.
    QTimer tick;
    tick.start(5);
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

struct Batch {
    qint64 milliseconds = 0;
    qint64 longestStall = 0;
    long peakRssMiB = 0;
    int valid = 0;
    int runsStarted = 0;
    int servedByCaller = 0;
    int failedCallers = 0;
};

// One caller process per file, all started at once; returns when the instance has served
// them all.
Batch fire(const QStringList &files, const QString &client, ServiceProvider &provider, StallProbe &probe)
{
    Batch batch;
    const int runsBefore = startedRuns;
    QElapsedTimer clock;
    clock.start();
    probe.start();
    // The callers start from one shell, as a file manager starts them: forking twenty times
    // from this process would stall its GUI thread by itself, which is not what is measured.
    QProcess callers;
    callers.start(QStringLiteral("/bin/sh"),
                  QStringList{QStringLiteral("-c"),
                              QStringLiteral("for f; do \"$0\" --upscale \"$f\" || echo caller-failed & done; wait"), client} +
                      files);
    const auto callersDone = [&] { return callers.state() == QProcess::NotRunning; };
    const auto outputsThere = [&] {
        return std::all_of(files.cbegin(), files.cend(), [](const QString &file) {
            const QFileInfo source(file);
            return QFileInfo::exists(source.dir().filePath(source.completeBaseName() + QStringLiteral(" - Upscaled.png")));
        });
    };
    const qint64 limit = qint64(files.size()) * 600000;
    waitFor([&] { return callersDone() && outputsThere() && provider.activeTaskCount() == 0; }, limit);
    batch.milliseconds = clock.elapsed();
    batch.longestStall = probe.stop();
    batch.peakRssMiB = peakRssMiB();
    batch.runsStarted = startedRuns - runsBefore;

    const QByteArray callerOutput = callers.readAllStandardOutput();
    batch.failedCallers = int(callerOutput.count("caller-failed")) + (callers.state() != QProcess::NotRunning ? 1 : 0);
    // A caller that served its request itself printed the runner's lines.
    batch.servedByCaller = int(callerOutput.count("ip: start maker"));
    for (const QString &file : files) {
        const QFileInfo source(file);
        QImageReader reader(source.dir().filePath(source.completeBaseName() + QStringLiteral(" - Upscaled.png")));
        const QImage input(file);
        // Asked before the read: once read, the reader no longer names the format.
        const QByteArray format = reader.format();
        const QImage output = reader.read();
        if (format == "png" && !output.isNull() && std::max(output.width(), output.height()) == 2048 &&
            std::abs(double(output.width()) / output.height() - double(input.width()) / input.height()) < 0.01)
            ++batch.valid;
    }
    return batch;
}

} // namespace

int main(int argc, char **argv)
{
    tolvera::shortenThreadWaiting(argv);
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tolvera"));
    QCoreApplication::setApplicationName(QStringLiteral("Tolvera"));
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("requests"), QStringLiteral("How many requests to fire at once (20)."), QStringLiteral("N"),
                      QStringLiteral("20")});
    parser.addOption({QStringLiteral("client"), QStringLiteral("The tolvera executable the callers run."), QStringLiteral("PATH"),
                      QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tolvera"))});
    parser.addPositionalArgument(QStringLiteral("IMAGE"), QStringLiteral("Images to copy into the requests, in turn."));
    parser.process(app);
    const QStringList images = parser.positionalArguments();
    const int requests = parser.value(QStringLiteral("requests")).toInt();
    if (images.isEmpty() || requests < 1) {
        std::fprintf(stderr, "tolvera-service-load: give at least one image and a positive --requests\n");
        return 2;
    }

    QTemporaryDir work;
    const auto copies = [&](const QString &prefix, int count) {
        QStringList files;
        for (int i = 0; i < count; ++i) {
            const QString source = images.at(i % images.size());
            const QString file = QDir(work.path()).filePath(
                QStringLiteral("%1-%2.%3").arg(prefix).arg(i + 1, 2, 10, QLatin1Char('0')).arg(QFileInfo(source).suffix()));
            QFile::copy(source, file);
            files << file;
        }
        return files;
    };

    // The window as the application makes it.
    const Configuration configuration = Configuration::load();
    TolveraApp tolvera(configuration.updateFeed());
    AppCommands commands(tolvera.store(), &tolvera.updaterController());
    auto *window = new MainWindow(tolvera.store(), commands, configuration);
    window->show();
    tolvera.delegate().applicationDidFinishLaunching(configuration);
    if (!waitFor([&] { return tolvera.store().modelsLoaded(); }, 120000) || !tolvera.delegate().serviceProvider()) {
        std::fprintf(stderr, "tolvera-service-load: the models did not load\n");
        return 1;
    }
    addPrintObserver(&countRuns, nullptr);
    ServiceProvider &provider = *tolvera.delegate().serviceProvider();
    StallProbe probe;
    const long idleMiB = peakRssMiB();

    const Batch one = fire(copies(QStringLiteral("single"), 1), parser.value(QStringLiteral("client")), provider, probe);
    const Batch all = fire(copies(QStringLiteral("request"), requests), parser.value(QStringLiteral("client")), provider, probe);

    print("service-load: peak RSS with the window's models loaded", idleMiB, "MiB");
    print("service-load: one request:", one.milliseconds, "ms, peak RSS", one.peakRssMiB, "MiB, longest GUI stall", one.longestStall,
          "ms");
    print("service-load:", requests, "requests at once:", all.milliseconds, "ms in all,", all.milliseconds / requests,
          "ms each");
    print("service-load: outputs written and valid", all.valid, "of", requests, "; model runs started", all.runsStarted,
          "; served by their caller", all.servedByCaller, "; callers failed", all.failedCallers);
    print("service-load: peak RSS", all.peakRssMiB, "MiB (one request's peak + 307 MiB:", one.peakRssMiB + 307, "MiB)");
    print("service-load: longest GUI-thread stall while serving", all.longestStall, "ms (target 50 ms)");
    const bool held = all.valid == requests && all.runsStarted == requests && all.servedByCaller == 0 &&
                      all.failedCallers == 0 && all.peakRssMiB <= one.peakRssMiB + 307 && all.longestStall <= 50;
    print("service-load:", held ? "all targets held" : "a target was missed");
    delete window;
    return all.valid == requests ? 0 : 1;
}
