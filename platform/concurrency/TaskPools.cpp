#include "TaskPools.h"

#include <QThread>
#include <QThreadPool>

namespace tolvera {

// Both pools are made once and never destroyed, so no destructor ever waits for their work.

QThreadPool &userInitiatedPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(QThread::idealThreadCount());
        return p;
    }();
    return *pool;
}

QThreadPool &visionRequestPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        // Requests on one model take turns inside the engine, and each run uses every core
        // itself, so this bounds only how many can wait at once.
        p->setMaxThreadCount(64);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *pool;
}

bool backgroundWorkInFlight()
{
    return userInitiatedPool().activeThreadCount() > 0 || visionRequestPool().activeThreadCount() > 0;
}

} // namespace tolvera
