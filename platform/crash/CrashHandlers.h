#pragma once

#include <string_view>

namespace tolvera::crash {

// Installs the fatal-signal handlers, an alternate signal stack for the calling thread and
// the std::terminate handler. Everything the handlers need is copied into fixed storage here,
// so a crash needs no heap, no lock and no Qt. `directory` must exist; reports are written as
// <seconds>-<pid>.crash inside it. Call once per process.
void installCrashHandlers(std::string_view directory, std::string_view appVersion);

// The file name suffix of a complete report; a report still being written has another one so
// that it is never picked up for sending.
inline constexpr std::string_view reportSuffix = ".crash";
inline constexpr std::string_view partialSuffix = ".crash.partial";

} // namespace tolvera::crash
