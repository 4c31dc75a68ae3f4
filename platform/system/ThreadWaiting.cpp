#include "ThreadWaiting.h"

#include <cstdlib>
#include <unistd.h>

namespace tolvera {

namespace {

// Set only for the program started again, so that it knows the setting is its own.
constexpr const char *startedAgain = "TOLVERA_THREAD_WAITING_SET";

} // namespace

void shortenThreadWaiting(char **argv)
{
    if (std::getenv(startedAgain)) {
        // The library has read the setting; the programs this one starts (a viewer, a file
        // manager) get the environment they would have had.
        unsetenv("GOMP_SPINCOUNT");
        unsetenv(startedAgain);
        return;
    }
    if (std::getenv("GOMP_SPINCOUNT") || std::getenv("OMP_WAIT_POLICY"))
        return;
    if (setenv("GOMP_SPINCOUNT", "10000", 0) != 0 || setenv(startedAgain, "1", 1) != 0)
        return;
    execv("/proc/self/exe", argv);
    unsetenv("GOMP_SPINCOUNT");
    unsetenv(startedAgain);
}

} // namespace tolvera
