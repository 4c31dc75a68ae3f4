/*
 * Keeps one process-wide flag, true at start, in an atomic so that threads need no lock.
 */
#include "PlatformCapabilities.h"

#include <atomic>

namespace tolvera {
namespace {
std::atomic<bool> cropIsOffered{true};
}

bool PlatformCapabilities::cropOffered()
{
    return cropIsOffered.load();
}

void PlatformCapabilities::setCropOffered(bool offered)
{
    cropIsOffered.store(offered);
}

} // namespace tolvera
