/*
 * Tells whether the caller runs on the thread the application object lives in.
 */
#include "MainThread.h"

#include <QCoreApplication>
#include <QThread>

namespace tolvera {

bool isMainThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace tolvera
