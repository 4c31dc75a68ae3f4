#include "ThreadWaiting.h"

#include <cstdlib>
#include <unistd.h>

namespace tolvera {

void shortenThreadWaiting(char **argv)
{
    if (std::getenv("GOMP_SPINCOUNT") || std::getenv("OMP_WAIT_POLICY"))
        return;
    if (setenv("GOMP_SPINCOUNT", "10000", 0) != 0)
        return;
    execv("/proc/self/exe", argv);
}

} // namespace tolvera
