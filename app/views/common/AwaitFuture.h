#pragma once

#include <QEventLoop>
#include <QFuture>
#include <QFutureWatcher>

namespace tolvera {

// Waits for work on another thread without freezing the window: the event loop keeps painting
// and running timers meanwhile, but user input waits until the result is there, so nothing the
// user does can overtake it. GUI thread only.
template <typename T>
T awaitKeepingWindowAlive(QFuture<T> future)
{
    if (!future.isFinished()) {
        QEventLoop loop;
        QFutureWatcher<T> watcher;
        QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(future);
        if (!future.isFinished())
            loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    return future.result();
}

} // namespace tolvera
