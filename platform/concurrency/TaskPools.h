#pragma once

class QThreadPool;

namespace tolvera {

// Background work the user is waiting for: runs, loads, decodes. Not Qt's global pool,
// which the application object waits for when it goes: a run inside a forward pass that
// cannot be stopped would keep a closed application alive for a minute.
QThreadPool &userInitiatedPool();

// Performing vision requests. Kept apart from the pool above because a caller there may wait
// for a request to finish; sharing one pool could leave every thread waiting.
QThreadPool &visionRequestPool();

// Whether any of the pools above still runs something. Nothing waits for them at exit, so
// the process entry asks this to decide whether it can unwind normally.
bool backgroundWorkInFlight();

} // namespace tolvera
