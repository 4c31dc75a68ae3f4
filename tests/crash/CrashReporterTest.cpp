/*
 * Runs the crash reporter from outside: a helper process is made to crash, and the report it
 * leaves on disk is read back and checked. Later tests start the helper again in its "send" mode
 * and compare what a loopback HTTP server received, and what stayed in the folder, with the
 * reports read before. runChild() starts the helper and keeps the event loop turning so the server
 * can answer. The tests share one reports folder under XDG_STATE_HOME, which init() empties before
 * each of them. Two further tests call the library directly, without a child.
 */
#include "CrashReporter.h"
#include "LoopbackHttpServer.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using tolvera::CrashReporter;

namespace {

const QString appVersion = QStringLiteral("9.8.7-test");
const QString secret = QStringLiteral("3f2b9c4e-7a1d-4e8b-9c6f-2d5a8e1b7c30");
constexpr int childTimeoutMs = 30'000;
// Has to be at least CrashReporter::recentLineCapacity, or the expected output would start at a
// line the child never prints; a larger value also shows that the oldest lines are dropped.
constexpr int recordedLines = 40;

// Where the child writes, worked out here from the environment, not by the library.
QString reportsFolder()
{
    return qEnvironmentVariable("XDG_STATE_HOME") + QStringLiteral("/tolvera/crashes");
}

// Sorted by name, so two calls can be compared directly to see whether the set of reports changed.
QStringList reportNames()
{
    return QDir(reportsFolder()).entryList({QStringLiteral("*.crash")}, QDir::Files, QDir::Name);
}

// A file that cannot be opened reads as empty, so it shows up as a content mismatch in the caller.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The lines of one section of a report: those after `title` up to the next blank line.
QStringList section(const QStringList &lines, const QString &title)
{
    QStringList out;
    // Matches a whole line, so the title has to include its colon, as in "backtrace:". A missing
    // section and an empty one both give an empty list.
    qsizetype i = lines.indexOf(title);
    if (i < 0)
        return out;
    while (++i < lines.size() && !lines.at(i).isEmpty())
        out.append(lines.at(i));
    return out;
}

// The fields of a multipart/form-data body by name, or an empty map when it is not one.
QMap<QByteArray, QByteArray> formFields(const LoopbackHttpServer::Request &request)
{
    const QByteArray type = request.headers.value("content-type");
    const qsizetype at = type.indexOf("boundary=");
    if (!type.startsWith("multipart/form-data") || at < 0)
        return {};
    // Skips the 9 characters of "boundary=" and takes the rest of the value, so the boundary has
    // to be the last parameter. Quotes around it are not part of the delimiter.
    QByteArray boundary = type.mid(at + 9);
    if (boundary.startsWith('"') && boundary.endsWith('"'))
        boundary = boundary.mid(1, boundary.size() - 2);

    QMap<QByteArray, QByteArray> fields;
    const QByteArray delimiter = "--" + boundary;
    qsizetype from = request.body.indexOf(delimiter);
    // Each round starts with `from` on a delimiter. For boundary "b" and the body
    // "--b\r\nH\r\n\r\nV\r\n--b--", partStart is 3 and next is 11, so the part is the 6 bytes from
    // 5, "H\r\n\r\nV". `from` then becomes 13, where "--" after the delimiter ends the loop.
    while (from >= 0) {
        const qsizetype partStart = from + delimiter.size();
        if (request.body.mid(partStart, 2) == "--")
            break; // closing delimiter
        const qsizetype next = request.body.indexOf("\r\n" + delimiter, partStart);
        // A part without a following delimiter means a cut-off body. Nothing is returned then, so
        // a truncated upload cannot pass with the fields found so far.
        if (next < 0)
            return {};
        const QByteArray part = request.body.mid(partStart + 2, next - partStart - 2);
        const qsizetype bodyAt = part.indexOf("\r\n\r\n");
        if (bodyAt < 0)
            return {};
        const QByteArray headers = part.left(bodyAt);
        // Finds the first name=" in the part's headers. That text also occurs inside filename=",
        // so the field name has to come before any file name.
        const qsizetype nameAt = headers.indexOf("name=\"");
        if (nameAt < 0)
            return {};
        const qsizetype nameEnd = headers.indexOf('"', nameAt + 6);
        // The 6 skipped characters are name=" itself. The value is kept byte for byte, which lets
        // the caller compare an uploaded report with the file on disk.
        fields.insert(headers.mid(nameAt + 6, nameEnd - nameAt - 6), part.mid(bodyAt + 4));
        from = next + 2;
    }
    return fields;
}

// The defaults are what a test sees when the helper never started: NormalExit with code -1 fails
// both the checks for a crash and those for exit code 0.
struct ChildRun {
    QProcess::ExitStatus exitStatus = QProcess::NormalExit;
    int exitCode = -1;
    qint64 pid = 0;
    QByteArray output;
};

} // namespace

class CrashReporterTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void crashLeavesOneReport_data();
    void crashLeavesOneReport();

    void sendsPendingReportsOnNextStart();

    void keepsReportsWhenSendingIsOff_data();
    void keepsReportsWhenSendingIsOff();

    void acceptsOnlySafeServiceUrls_data();
    void acceptsOnlySafeServiceUrls();

    void defaultFolderFollowsXdgState_data();
    void defaultFolderFollowsXdgState();

private:
    // Starts the helper and lets this thread's event loop run (the loopback server lives on
    // it) until the helper has ended.
    ChildRun runChild(const QStringList &arguments);
    void crashChild(const QString &mode);

    QTemporaryDir m_stateHome;
};

ChildRun CrashReporterTest::runChild(const QStringList &arguments)
{
    ChildRun run;
    QProcess child;
    // Takes the environment as it is now, including an XDG_STATE_HOME set by initTestCase(), so
    // the child writes where reportsFolder() looks.
    child.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    // Output from both channels ends up in run.output, so the tests need not know which one a
    // message was written to.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral(TOLVERA_CRASH_CHILD), arguments);
    if (!child.waitForStarted(childTimeoutMs)) {
        qWarning("crash child did not start: %s", qPrintable(child.errorString()));
        return run;
    }
    run.pid = child.processId();
    // The macro leaves the enclosing function with a plain return when it fails, which a function
    // returning ChildRun cannot do. Inside the lambda it only ends the lambda, so the cleanup
    // below still runs. While it waits it processes events, which is what lets a loopback server
    // on this thread answer the child.
    [&] { QTRY_COMPARE_WITH_TIMEOUT(child.state(), QProcess::NotRunning, childTimeoutMs); }();
    if (child.state() != QProcess::NotRunning) {
        // Reached only after the timeout, when the wait above has already marked the test as
        // failed. Waiting after the kill makes sure the process has ended before `child` is
        // destroyed.
        child.kill();
        child.waitForFinished();
    }
    run.exitStatus = child.exitStatus();
    run.exitCode = child.exitCode();
    run.output = child.readAll();
    return run;
}

void CrashReporterTest::crashChild(const QString &mode)
{
    const ChildRun run = runChild({mode, QStringLiteral("--app-version"), appVersion});
    // A failure here returns only from this helper, not from the calling test. The callers go on
    // to check the number of reports.
    QCOMPARE(run.exitStatus, QProcess::CrashExit);
}

void CrashReporterTest::initTestCase()
{
    // CTest gives each test its own state folder; run by hand, use a throwaway one rather than
    // the developer's own.
    if (qEnvironmentVariableIsEmpty("XDG_STATE_HOME")) {
        // The directory belongs to the test object, so it lasts through all the tests and is
        // removed with that object.
        QVERIFY(m_stateHome.isValid());
        qputenv("XDG_STATE_HOME", QFile::encodeName(m_stateHome.path()));
    }
}

// Qt Test calls this before every test function and every data row, so each one can count reports
// exactly.
void CrashReporterTest::init()
{
    QDir(reportsFolder()).removeRecursively();
}

void CrashReporterTest::crashLeavesOneReport_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("signal");
    QTest::addColumn<QStringList>("causeLines");
    QTest::addColumn<QString>("frame");

    // Builds the line as the report has it, for example "signal: 11 SIGSEGV" where SIGSEGV is 11.
    const auto signalLine = [](int signal, const char *name) {
        return QStringLiteral("signal: %1 %2").arg(signal).arg(QLatin1String(name));
    };
    QTest::newRow("null write") << "null-write" << SIGSEGV
                                << QStringList{signalLine(SIGSEGV, "SIGSEGV"), "address: 0x0"} << "crashByNullWrite";
    // abort() never returns, so the return address after its call may lie past the end of
    // crashByAbort and be given another name. The frame to look for is therefore runCrash, whose
    // call is made so that its return address stays inside it. The exception row does the same for
    // throw.
    QTest::newRow("abort") << "abort" << SIGABRT << QStringList{signalLine(SIGABRT, "SIGABRT")} << "runCrash";
    QTest::newRow("integer division by zero")
        << "divide-by-zero" << SIGFPE << QStringList{signalLine(SIGFPE, "SIGFPE")} << "crashByDivision";
    // No address is expected here, unlike for the null write, because where the stack ends differs
    // from run to run.
    QTest::newRow("stack overflow") << "stack-overflow" << SIGSEGV << QStringList{signalLine(SIGSEGV, "SIGSEGV")}
                                    << "recurseDeeply";
    // An uncaught exception ends in std::terminate, which aborts, hence SIGABRT. The report is
    // expected to name the exception as its cause instead of the signal.
    QTest::newRow("uncaught runtime_error")
        << "uncaught-exception" << SIGABRT
        << QStringList{"exception: std::runtime_error", "what: scanner jammed at page 7"} << "runCrash";
}

void CrashReporterTest::crashLeavesOneReport()
{
    QFETCH(QString, mode);
    QFETCH(int, signal);
    QFETCH(QStringList, causeLines);
    QFETCH(QString, frame);

    // Whole seconds taken on both sides of the run; the report's time has to lie between them,
    // ends included.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const ChildRun run = runChild(
        {mode, QStringLiteral("--app-version"), appVersion, QStringLiteral("--lines"), QString::number(recordedLines)});
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    // It died by the original signal, not by an exit from the handler.
    QCOMPARE(run.exitStatus, QProcess::CrashExit);
    // On Unix, QProcess gives the signal number as the exit code of a process killed by a signal.
    QCOMPARE(run.exitCode, signal);

    // Exactly one file, complete, named for the time and the process.
    const QStringList files = QDir(reportsFolder()).entryList(QDir::Files | QDir::Hidden);
    // The listing includes hidden files and is not limited to *.crash, so a leftover temporary
    // file would be counted as well.
    QCOMPARE(files.size(), 1);
    const QRegularExpressionMatch name =
        QRegularExpression(QStringLiteral("^(\\d+)-(\\d+)\\.crash$")).match(files.constFirst());
    QVERIFY2(name.hasMatch(), qPrintable(files.constFirst()));
    QCOMPARE(name.captured(2).toLongLong(), run.pid);

    const QString path = reportsFolder() + QLatin1Char('/') + files.constFirst();
    const QStringList lines = QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'));
    QCOMPARE(lines.constFirst(), QStringLiteral("Tolvera crash report"));
    QVERIFY(lines.contains(QStringLiteral("version: ") + appVersion));
    QVERIFY(lines.contains(QStringLiteral("pid: %1").arg(run.pid)));
    const QStringList times = lines.filter(QRegularExpression(QStringLiteral("^time: \\d+$")));
    QCOMPARE(times.size(), 1);
    // Drops the 6 characters of "time: " and leaves the number.
    const qint64 time = times.constFirst().mid(6).toLongLong();
    QVERIFY(time >= before && time <= after);

    for (const QString &line : causeLines)
        QVERIFY2(lines.contains(line), qPrintable(line));
    const QStringList causes = lines.filter(QRegularExpression(QStringLiteral("^(signal|exception|terminate): ")));
    // Exactly one kind of cause may appear: the uncaught exception, for one, must not also leave a
    // "signal:" line for the abort that follows it.
    QCOMPARE(causes.size(), 1);

    const QStringList frames = section(lines, QStringLiteral("backtrace:"));
    QVERIFY2(frames.size() >= 3, qPrintable(frames.join(QLatin1Char('\n'))));
    // Each frame line has to end with its address in brackets, whether or not it has a symbol.
    const QRegularExpression frameShape(QStringLiteral("\\[0x[0-9a-f]+\\]$"));
    for (const QString &line : frames)
        QVERIFY2(frameShape.match(line).hasMatch(), qPrintable(line));
    // Symbols are written as the linker has them (mangled): demangling would allocate.
    const QRegularExpression named(QStringLiteral("\\([^()]*%1[^()]*\\+0x").arg(frame));
    // The name may stand anywhere inside the parentheses before the offset, so
    // "(_Z16crashByNullWritev+0x1a)" matches crashByNullWrite.
    QVERIFY2(!frames.filter(named).isEmpty(), qPrintable(frames.join(QLatin1Char('\n'))));

    // The last lines recorded before the crash, oldest first, as many as the ring holds.
    QStringList expectedOutput;
    // With a capacity of 16, for example, the loop would run from 25 to 40, which is 16 lines
    // ending with the last one printed.
    for (int i = recordedLines - CrashReporter::recentLineCapacity + 1; i <= recordedLines; ++i)
        expectedOutput.append(QStringLiteral("child line %1").arg(i));
    QCOMPARE(section(lines, QStringLiteral("recent output:")), expectedOutput);

    QVERIFY2(run.output.contains("report written to " + QFile::encodeName(path)), run.output);
}

void CrashReporterTest::sendsPendingReportsOnNextStart()
{
    crashChild(QStringLiteral("null-write"));
    // A second way of crashing gives a report with different content, so the two stay distinct in
    // the set below.
    crashChild(QStringLiteral("uncaught-exception"));
    const QStringList names = reportNames();
    QCOMPARE(names.size(), 2);
    // A set, because the order of sending is not fixed here. Sending the same report twice would
    // still be noticed, since the set received would then hold one entry instead of two.
    QSet<QByteArray> reports;
    for (const QString &name : names)
        reports.insert(readFile(reportsFolder() + QLatin1Char('/') + name));

    LoopbackHttpServer server;
    QVERIFY(server.start());
    const QString path = QStringLiteral("/v1/crash-reports");
    // The sending child has a version other than the one that crashed, so the app_version check
    // can tell which of the two was sent.
    const QStringList sendArguments{QStringLiteral("send"),
                                    QStringLiteral("--app-version"),
                                    QStringLiteral("9.9.0"),
                                    QStringLiteral("--secret"),
                                    secret,
                                    QStringLiteral("--url"),
                                    server.url(path).toString()};

    const auto checkRequests = [&] {
        QCOMPARE(server.errors(), QStringList());
        QCOMPARE(server.requests().size(), 2);
        QSet<QByteArray> received;
        for (const LoopbackHttpServer::Request &request : server.requests()) {
            QCOMPARE(request.method, QByteArray("POST"));
            QCOMPARE(request.target, path.toUtf8());
            // The server stores header names in lower case, so the name has to be lowered for the
            // lookup.
            QCOMPARE(request.headers.value(QByteArray(CrashReporter::secretHeader).toLower()), secret.toLatin1());
            const QMap<QByteArray, QByteArray> fields = formFields(request);
            // Expects the version that crashed, 9.8.7-test, not the 9.9.0 of the process that
            // sends.
            QCOMPARE(fields.value("app_version"), appVersion.toUtf8());
            received.insert(fields.value("report"));
        }
        QCOMPARE(received, reports);
    };

    // The service fails: both reports are offered and both stay.
    server.setDefaultResponse({500});
    ChildRun run = runChild(sendArguments);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    // A failed round of sending is no failure of the program: the child still quits with 0 and
    // only its printed summary differs.
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.output.contains("child: sending on sent 0 kept 2"), run.output);
    // The secret is passed on the command line and sent in a header, but must not turn up in
    // anything the child prints.
    QVERIFY(!run.output.contains(secret.toLatin1()));
    checkRequests();
    // The checks in the lambda return only from the lambda when they fail, so the test has to stop
    // itself here.
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(reportNames(), names);

    // A later start finds the service well: both go, and are gone.
    server.clearRequests();
    server.setDefaultResponse({200});
    run = runChild(sendArguments);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.output.contains("child: sending on sent 2 kept 0"), run.output);
    QVERIFY(!run.output.contains(secret.toLatin1()));
    // Compares with the bytes read before the first round, which also shows that the failed
    // attempt left the reports unaltered.
    checkRequests();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(reportNames(), QStringList());
}

void CrashReporterTest::keepsReportsWhenSendingIsOff_data()
{
    QTest::addColumn<QString>("configuredSecret");
    QTest::addColumn<bool>("configuredService");

    // Each row breaks one condition and keeps the other, so it shows that this one alone turns
    // sending off. The second secret has the grouping of a UUID but no hexadecimal digits.
    QTest::newRow("no secret") << QString() << true;
    QTest::newRow("secret not a UUID") << "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz" << true;
    QTest::newRow("no service") << secret << false;
}

void CrashReporterTest::keepsReportsWhenSendingIsOff()
{
    QFETCH(QString, configuredSecret);
    QFETCH(bool, configuredService);

    crashChild(QStringLiteral("abort"));
    const QStringList names = reportNames();
    QCOMPARE(names.size(), 1);
    const QString path = reportsFolder() + QLatin1Char('/') + names.constFirst();
    // Kept to show at the end that the file was not merely still there but unchanged.
    const QByteArray report = readFile(path);

    // Listening all the same, so a report sent by mistake would be seen.
    LoopbackHttpServer server;
    QVERIFY(server.start());
    QStringList arguments{QStringLiteral("send"), QStringLiteral("--secret"), configuredSecret};
    // For the "no service" row the option is left out altogether, and the child then builds its
    // QUrl from an empty string.
    if (configuredService)
        arguments << QStringLiteral("--url") << server.url(QStringLiteral("/crash")).toString();

    const ChildRun run = runChild(arguments);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 0);
    // The summary has to count the report as kept even though no sending was tried.
    QVERIFY2(run.output.contains("child: sending off sent 0 kept 1"), run.output);
    QCOMPARE(server.requests().size(), 0);
    QCOMPARE(reportNames(), names);
    QCOMPARE(readFile(path), report);
}

void CrashReporterTest::acceptsOnlySafeServiceUrls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("sendable");

    // https is accepted for a remote host, plain http only when the host is this machine.
    QTest::newRow("https") << "https://crashes.example.com/api/reports" << true;
    QTest::newRow("http to 127.0.0.1") << "http://127.0.0.1:8080/reports" << true;
    QTest::newRow("http to another loopback address") << "http://127.0.0.2/reports" << true;
    QTest::newRow("http to ::1") << "http://[::1]:8080/reports" << true;
    QTest::newRow("http to localhost") << "http://localhost/reports" << true;
    QTest::newRow("http elsewhere") << "http://crashes.example.com/api/reports" << false;
    QTest::newRow("http to a private address") << "http://10.0.0.1/reports" << false;
    // Guards against matching only the start of the host name: this one begins with "localhost"
    // but is a remote host.
    QTest::newRow("localhost as a subdomain") << "http://localhost.example.com/" << false;
    QTest::newRow("another scheme") << "ftp://127.0.0.1/reports" << false;
    // The right scheme is not enough without a host to send to.
    QTest::newRow("no host") << "https:///reports" << false;
    QTest::newRow("empty") << "" << false;
}

void CrashReporterTest::acceptsOnlySafeServiceUrls()
{
    QFETCH(QString, url);
    QFETCH(bool, sendable);
    QCOMPARE(CrashReporter::isSendableServiceUrl(QUrl(url)), sendable);
}

void CrashReporterTest::defaultFolderFollowsXdgState_data()
{
    QTest::addColumn<QByteArray>("stateHome");
    QTest::addColumn<QString>("expected");

    const QString home = QDir::homePath();
    QTest::newRow("set") << QByteArray("/var/tmp/some-state") << "/var/tmp/some-state/tolvera/crashes";
    // A null QByteArray stands for an unset variable; the test tells it from an empty value with
    // isNull().
    QTest::newRow("unset") << QByteArray() << home + "/.local/state/tolvera/crashes";
    // The XDG base directory rules allow only absolute paths, so a relative one gives the same
    // folder as an unset variable.
    QTest::newRow("relative, so ignored") << QByteArray("relative/state") << home + "/.local/state/tolvera/crashes";
}

void CrashReporterTest::defaultFolderFollowsXdgState()
{
    QFETCH(QByteArray, stateHome);
    QFETCH(QString, expected);

    const QByteArray saved = qgetenv("XDG_STATE_HOME");
    if (stateHome.isNull())
        qunsetenv("XDG_STATE_HOME");
    else
        qputenv("XDG_STATE_HOME", stateHome);
    const QString folder = CrashReporter::defaultReportsDirectory();
    // Put back before the comparison, because a failing QCOMPARE returns at once and would leave
    // the changed value to the tests that follow. initTestCase() has made sure that there is a
    // value to restore.
    qputenv("XDG_STATE_HOME", saved);
    QCOMPARE(folder, expected);
}

// Creates a QCoreApplication without any GUI, which provides the event loop that QProcess and the
// loopback server rely on.
QTEST_GUILESS_MAIN(CrashReporterTest)
#include "CrashReporterTest.moc"
