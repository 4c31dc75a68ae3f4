/*
 * Writes diagnostic lines to standard output and passes each one to the registered observers, with
 * one mutex guarding both the stream and the observer list. Observers run while that mutex is held
 * and it is not recursive, so an observer must not print, nor add or remove observers.
 */
#include "Print.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace tolvera {

namespace {
std::mutex &printMutex()
{
    static std::mutex mutex;
    return mutex;
}
std::vector<std::pair<PrintObserver, void *>> &observers()
{
    static std::vector<std::pair<PrintObserver, void *>> list;
    return list;
}
} // namespace

void printLine(std::string_view line)
{
    std::lock_guard lock(printMutex());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    for (const auto &[observer, context] : observers())
        observer(context, line);
}

void addPrintObserver(PrintObserver observer, void *context)
{
    std::lock_guard lock(printMutex());
    observers().emplace_back(observer, context);
}

void removePrintObserver(PrintObserver observer, void *context)
{
    std::lock_guard lock(printMutex());
    // Removes every equal pair, so one call undoes repeated registrations.
    std::erase(observers(), std::pair{observer, context});
}

// std::to_chars, unlike printf, never follows the process locale: a German locale would
// otherwise print "6,8266".
std::string describeDouble(double v)
{
    char buf[64];
    std::to_chars_result result;
    // Whole values below 1e15 get one fixed decimal: 4 gives "4.0". Larger ones, fractions,
    // infinities and NaN take the shortest form: 1e15 gives "1e+15".
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
        result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    else
        result = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, result.ptr);
}

namespace detail {
void appendItem(std::string &out, double v)
{
    out.append(describeDouble(v));
}
} // namespace detail

} // namespace tolvera
