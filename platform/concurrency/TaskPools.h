#pragma once

class QThreadPool;

namespace tolvera {

// Background work the user is waiting for: runs, loads, decodes.
QThreadPool &userInitiatedPool();

// Performing vision requests. Kept apart from the pool above because a caller there may wait
// for a request to finish; sharing one pool could leave every thread waiting.
QThreadPool &visionRequestPool();

} // namespace tolvera
