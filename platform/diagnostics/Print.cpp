#include "Print.h"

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
    std::erase(observers(), std::pair{observer, context});
}

namespace detail {
void appendItem(std::string &out, double v)
{
    // Shortest form that reads back the same value; whole numbers keep one decimal so a
    // floating-point value never looks like an integer.
    char buf[64];
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
        std::snprintf(buf, sizeof buf, "%.1f", v);
    } else {
        for (int precision = 1; precision <= 17; ++precision) {
            std::snprintf(buf, sizeof buf, "%.*g", precision, v);
            if (std::strtod(buf, nullptr) == v)
                break;
        }
    }
    out.append(buf);
}
} // namespace detail

} // namespace tolvera
