#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolvera {

// glibc keeps what is freed in its heaps (one per thread that allocated) instead of handing it
// back to the system; after a model is loaded or run that is hundreds of megabytes.
inline void releaseFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace tolvera
