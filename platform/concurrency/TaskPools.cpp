#include "TaskPools.h"

#include <QThreadPool>

namespace tolvera {

QThreadPool &userInitiatedPool()
{
    return *QThreadPool::globalInstance();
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

} // namespace tolvera
