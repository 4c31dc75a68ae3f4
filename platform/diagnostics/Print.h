#pragma once

#include <QString>

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace tolvera {

// Diagnostics are single lines on standard output. Lines from different threads never
// interleave, and each is flushed at once so a crash loses nothing already printed.
void printLine(std::string_view line);

// Called with every printed line, under the same lock that orders the lines, so observers
// see them in print order. For the crash reporter's recent-lines record and for tests.
using PrintObserver = void (*)(void *context, std::string_view line);
void addPrintObserver(PrintObserver observer, void *context);
void removePrintObserver(PrintObserver observer, void *context);

// A double in the shortest form that reads back as the same value; whole numbers keep one
// decimal ("4.0").
std::string describeDouble(double value);

namespace detail {
inline void appendItem(std::string &out, std::string_view s) { out.append(s); }
inline void appendItem(std::string &out, const char *s) { out.append(s); }
inline void appendItem(std::string &out, const std::string &s) { out.append(s); }
inline void appendItem(std::string &out, const QString &s) { out.append(s.toStdString()); }
inline void appendItem(std::string &out, bool b) { out.append(b ? "true" : "false"); }
template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void appendItem(std::string &out, T v)
{
    out.append(std::to_string(v));
}
void appendItem(std::string &out, double v);
} // namespace detail

// Prints its items separated by one space, like a print statement with several arguments.
template <typename... Items> void print(const Items &...items)
{
    std::string line;
    bool first = true;
    ((first ? void(first = false) : line.push_back(' '), detail::appendItem(line, items)), ...);
    printLine(line);
}

} // namespace tolvera
