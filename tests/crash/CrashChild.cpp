// The program the crash tests start: it starts the crash reporter like the application does,
// prints a few lines, then either crashes in the way its first argument names or, with
// "send", waits for the round of sending and prints how it went.

#include "CrashReporter.h"
#include "diagnostics/Print.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFutureWatcher>

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

using tolvera::CrashReporter;

// The functions below have external linkage and the executable exports its symbols, so the
// report's backtrace can name them.
int *volatile g_nullTarget = nullptr;
volatile int g_zero = 0;
volatile int g_one = 1;
volatile bool g_keepRecursing = true;
void touchFrame(char *) {}
void (*volatile g_touchFrame)(char *) = touchFrame;

[[gnu::noinline]] void crashByNullWrite()
{
    *g_nullTarget = 42;
}

[[gnu::noinline]] void crashByAbort()
{
    std::abort();
}

// Both operands unknown to the compiler, or it would not emit a division at all.
[[gnu::noinline]] void crashByDivision()
{
    g_zero = g_one / g_zero;
}

[[gnu::noinline]] void crashByUncaughtException()
{
    throw std::runtime_error("scanner jammed at page 7");
}

[[gnu::noinline]] std::size_t recurseDeeply(std::size_t depth)
{
    // The frame is handed to a function the compiler cannot see, so it must stay alive across
    // the call and the recursion cannot be turned into a loop.
    char frame[512];
    std::memset(frame, static_cast<int>(depth), sizeof frame);
    g_touchFrame(frame);
    if (!g_keepRecursing)
        return 0;
    return recurseDeeply(depth + 1) + static_cast<unsigned char>(frame[depth % sizeof frame]);
}

[[gnu::noinline]] void crashByStackOverflow()
{
    g_zero = static_cast<int>(recurseDeeply(0));
}

using Crash = void (*)();

// Called through a volatile pointer so the compiler cannot tell that it never returns: the
// return address then lies inside runCrash, which the tests look for in the backtrace.
[[gnu::noinline]] int runCrash(Crash crash)
{
    Crash volatile call = crash;
    call();
    tolvera::printLine("child: still alive");
    return 3;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    // The crashes are on purpose: no core files from test runs.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    QCommandLineParser parser;
    parser.addPositionalArgument("mode", "a way to crash, or send");
    const QCommandLineOption secret("secret", "application secret", "uuid");
    const QCommandLineOption url("url", "crash service", "url");
    const QCommandLineOption version("app-version", "application version", "text", "0.0.0");
    const QCommandLineOption lines("lines", "lines to record before", "count", "0");
    parser.addOptions({secret, url, version, lines});
    parser.process(app);
    if (parser.positionalArguments().size() != 1)
        return 2;
    const QString mode = parser.positionalArguments().constFirst();

    tolvera::CrashReporterOptions options;
    options.applicationSecret = parser.value(secret);
    options.serviceUrl = QUrl(parser.value(url));
    options.appVersion = parser.value(version);
    const QFuture<tolvera::CrashSendSummary> sending = CrashReporter::start(options);

    // Printed the ordinary way: the reporter records them through its print observer.
    for (int i = 1, count = parser.value(lines).toInt(); i <= count; ++i)
        tolvera::print("child line", i);

    if (mode == QLatin1String("send")) {
        QFutureWatcher<tolvera::CrashSendSummary> watcher;
        QObject::connect(&watcher, &QFutureWatcherBase::finished, &app, [&] {
            const tolvera::CrashSendSummary summary = watcher.result();
            tolvera::print("child: sending", summary.sendingEnabled ? "on" : "off", "sent", summary.sent, "kept",
                           summary.kept);
            app.quit();
        });
        watcher.setFuture(sending);
        return app.exec();
    }

    const std::map<QString, Crash> crashes{
        {"null-write", crashByNullWrite},
        {"abort", crashByAbort},
        {"divide-by-zero", crashByDivision},
        {"stack-overflow", crashByStackOverflow},
        {"uncaught-exception", crashByUncaughtException},
    };
    const auto crash = crashes.find(mode);
    if (crash == crashes.end())
        return 2;
    return runCrash(crash->second);
}
