#include "CrashHandlers.h"

#include "RecentLines.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace tolvera::crash {

namespace {

constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr int maxFrames = 64;
constexpr std::size_t maxWhatBytes = 4096;
constexpr std::size_t altStackBytes = 256 * 1024;

// Filled once by installCrashHandlers, only read afterwards.
char g_directory[PATH_MAX];
std::size_t g_directoryLength = 0;
char g_version[128];
std::size_t g_versionLength = 0;
std::terminate_handler g_previousTerminate = nullptr;

// The thread that claimed the one report of this crash, and whether it has finished it.
std::atomic<pid_t> g_reportingThread{0};
std::atomic<bool> g_reportDone{false};

static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

const char *signalName(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    case SIGTRAP:
        return "SIGTRAP";
    case SIGSYS:
        return "SIGSYS";
    default:
        return "unknown";
    }
}

pid_t currentThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Text into a fixed buffer, flushed to a file descriptor with write(2): the only output
// primitive the signal path uses.
class FdWriter
{
public:
    explicit FdWriter(int fd) : m_fd(fd) {}
    ~FdWriter() { flush(); }
    FdWriter(const FdWriter &) = delete;
    FdWriter &operator=(const FdWriter &) = delete;

    FdWriter &bytes(const char *data, std::size_t size)
    {
        while (size > 0) {
            if (m_used == sizeof m_buffer)
                flush();
            const std::size_t n = std::min(size, sizeof m_buffer - m_used);
            std::memcpy(m_buffer + m_used, data, n);
            m_used += n;
            data += n;
            size -= n;
        }
        return *this;
    }
    FdWriter &text(const char *s) { return bytes(s, std::strlen(s)); }
    FdWriter &decimal(long long value)
    {
        char digits[24];
        char *end = digits + sizeof digits;
        char *p = end;
        const bool negative = value < 0;
        unsigned long long magnitude =
            negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
        do {
            *--p = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (negative)
            *--p = '-';
        return bytes(p, static_cast<std::size_t>(end - p));
    }
    FdWriter &hex(std::uintptr_t value)
    {
        char digits[2 + 2 * sizeof value];
        char *end = digits + sizeof digits;
        char *p = end;
        do {
            *--p = "0123456789abcdef"[value & 0xf];
            value >>= 4;
        } while (value != 0);
        *--p = 'x';
        *--p = '0';
        return bytes(p, static_cast<std::size_t>(end - p));
    }
    void flush()
    {
        std::size_t done = 0;
        while (done < m_used) {
            const ssize_t n = ::write(m_fd, m_buffer + done, m_used - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        m_used = 0;
    }

private:
    int m_fd;
    std::size_t m_used = 0;
    char m_buffer[2048];
};

// A path built in caller-owned storage; empty when it would not fit.
struct ReportPaths {
    char partial[PATH_MAX];
    char complete[PATH_MAX];
    bool valid = false;
};

void appendDecimal(char *out, std::size_t &length, std::size_t capacity, unsigned long long v)
{
    char digits[24];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0 && length < capacity)
        out[length++] = digits[--n];
}

void buildPaths(ReportPaths &paths, long long seconds, pid_t pid)
{
    if (g_directoryLength == 0)
        return;
    char name[PATH_MAX];
    std::size_t length = g_directoryLength;
    std::memcpy(name, g_directory, length);
    appendDecimal(name, length, sizeof name, static_cast<unsigned long long>(seconds));
    if (length < sizeof name)
        name[length++] = '-';
    appendDecimal(name, length, sizeof name, static_cast<unsigned long long>(pid));
    if (length + partialSuffix.size() + 1 > sizeof name)
        return;
    std::memcpy(paths.complete, name, length);
    std::memcpy(paths.complete + length, reportSuffix.data(), reportSuffix.size());
    paths.complete[length + reportSuffix.size()] = '\0';
    std::memcpy(paths.partial, name, length);
    std::memcpy(paths.partial + length, partialSuffix.data(), partialSuffix.size());
    paths.partial[length + partialSuffix.size()] = '\0';
    paths.valid = true;
}

// What ended the process: a signal (with its info) or an uncaught exception.
struct Cause {
    int signal = 0;
    const siginfo_t *info = nullptr;
    const char *exceptionType = nullptr;
    const char *exceptionWhat = nullptr;
};

void writeCause(FdWriter &out, const Cause &cause)
{
    if (cause.signal != 0) {
        out.text("signal: ").decimal(cause.signal).text(" ").text(signalName(cause.signal)).text("\n");
        if (cause.info) {
            out.text("code: ").decimal(cause.info->si_code).text("\n");
            if (cause.info->si_code <= 0) {
                // Sent by a process (kill, raise, abort) rather than by a fault.
                out.text("sender pid: ").decimal(cause.info->si_pid).text("\n");
            } else if (cause.signal != SIGABRT) {
                out.text("address: ").hex(reinterpret_cast<std::uintptr_t>(cause.info->si_addr)).text("\n");
            }
        }
        return;
    }
    if (!cause.exceptionType) {
        out.text("terminate: called without an active exception\n");
        return;
    }
    out.text("exception: ").text(cause.exceptionType).text("\n");
    if (cause.exceptionWhat) {
        // One line per field: line breaks in the message are written as \n.
        out.text("what: ");
        const char *p = cause.exceptionWhat;
        for (std::size_t i = 0; *p != '\0' && i < maxWhatBytes; ++p, ++i) {
            if (*p == '\n')
                out.text("\\n");
            else if (*p != '\r')
                out.bytes(p, 1);
        }
        out.text("\n");
    }
}

void writeReport(const Cause &cause)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const pid_t pid = ::getpid();

    ReportPaths paths;
    buildPaths(paths, now.tv_sec, pid);
    int fd = -1;
    if (paths.valid)
        fd = ::open(paths.partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool toFile = fd >= 0;
    if (!toFile)
        fd = STDERR_FILENO;

    {
        FdWriter out(fd);
        out.text("Tolvera crash report\n");
        out.text("version: ").bytes(g_version, g_versionLength).text("\n");
        out.text("time: ").decimal(now.tv_sec).text("\n");
        out.text("pid: ").decimal(pid).text("\n");
        out.text("thread: ").decimal(currentThreadId()).text("\n");
        writeCause(out, cause);
        out.text("\nbacktrace:\n");
        out.flush();

        void *frames[maxFrames];
        const int count = ::backtrace(frames, maxFrames);
        ::backtrace_symbols_fd(frames, count, fd);

        out.text("\nrecent output:\n");
        recentLines().forEach([&out](const char *line, std::size_t length) { out.bytes(line, length).text("\n"); });
    }

    if (toFile) {
        ::fsync(fd);
        ::close(fd);
        // Only a finished report gets the name that the sender looks for.
        if (::rename(paths.partial, paths.complete) == 0) {
            FdWriter note(STDERR_FILENO);
            note.text("Tolvera crashed; report written to ").text(paths.complete).text("\n");
        }
    }
}

void waitForOtherReport()
{
    // Bounded, so a reporter that is itself stuck cannot keep the process alive.
    const timespec pause{0, 10 * 1000 * 1000};
    for (int i = 0; i < 500 && !g_reportDone.load(); ++i)
        ::nanosleep(&pause, nullptr);
}

// Claims the report for this thread. False when another thread has it (after waiting for it)
// or when this very thread already has it, which means the crash is in the reporter itself.
bool claimReport()
{
    const pid_t self = currentThreadId();
    pid_t owner = 0;
    if (g_reportingThread.compare_exchange_strong(owner, self))
        return true;
    if (owner != self)
        waitForOtherReport();
    return false;
}

void dieBy(int signal)
{
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    // The signal is blocked while its handler runs, so this is delivered, with the default
    // action, as soon as the handler returns: the exit status and core dump stay the original.
    ::raise(signal);
}

void onFatalSignal(int signal, siginfo_t *info, void *)
{
    const int savedErrno = errno;
    if (claimReport()) {
        writeReport(Cause{signal, info, nullptr, nullptr});
        g_reportDone.store(true);
    }
    dieBy(signal);
    errno = savedErrno;
}

[[noreturn]] void onTerminate()
{
    // Outside a signal handler, so the heap may be used here to name the exception.
    if (claimReport()) {
        Cause cause;
        if (std::exception_ptr current = std::current_exception()) {
            const std::type_info *type = abi::__cxa_current_exception_type();
            const char *mangled = type ? type->name() : "unknown";
            int status = 0;
            char *demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
            cause.exceptionType = demangled ? demangled : mangled;
            try {
                std::rethrow_exception(current);
            } catch (const std::exception &e) {
                cause.exceptionWhat = e.what();
            } catch (...) {
            }
        }
        writeReport(cause);
        g_reportDone.store(true);
    }
    // The previous handler prints the usual message to standard error and aborts; the abort
    // finds the report claimed by this thread and writes no second one.
    if (g_previousTerminate)
        g_previousTerminate();
    std::abort();
}

void installAlternateStack()
{
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return;
    const long minimum = ::sysconf(_SC_MINSIGSTKSZ);
    const std::size_t size = std::max<std::size_t>(altStackBytes, minimum > 0 ? 4 * std::size_t(minimum) : 0);
    // Kept for the life of the process: it is where a stack overflow gets reported from.
    stack_t stack{};
    stack.ss_sp = std::malloc(size);
    stack.ss_size = size;
    if (stack.ss_sp)
        ::sigaltstack(&stack, nullptr);
}

void copyVersion(std::string_view version)
{
    // One line in the report, whatever the caller passed.
    g_versionLength = 0;
    for (char c : version) {
        if (g_versionLength + 1 >= sizeof g_version)
            break;
        g_version[g_versionLength++] = (c == '\n' || c == '\r') ? ' ' : c;
    }
    g_version[g_versionLength] = '\0';
}

} // namespace

void installCrashHandlers(std::string_view directory, std::string_view appVersion)
{
    // A folder whose path does not fit leaves the length at 0: reports then go to stderr.
    if (!directory.empty() && directory.size() + 2 < sizeof g_directory) {
        std::memcpy(g_directory, directory.data(), directory.size());
        g_directoryLength = directory.size();
        if (g_directory[g_directoryLength - 1] != '/')
            g_directory[g_directoryLength++] = '/';
        g_directory[g_directoryLength] = '\0';
    }
    copyVersion(appVersion);

    // The first backtrace() loads the unwinder, which allocates; that must not happen in the
    // handler.
    void *warmUp[2];
    ::backtrace(warmUp, 2);

    installAlternateStack();

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // With every fatal signal blocked in the handler, a fault inside it kills the process with
    // the default action instead of entering the handler again.
    ::sigemptyset(&action.sa_mask);
    for (int signal : fatalSignals)
        ::sigaddset(&action.sa_mask, signal);
    for (int signal : fatalSignals)
        ::sigaction(signal, &action, nullptr);

    const std::terminate_handler previous = std::set_terminate(onTerminate);
    if (previous != onTerminate)
        g_previousTerminate = previous;
}

} // namespace tolvera::crash
