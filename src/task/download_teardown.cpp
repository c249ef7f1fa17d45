#include "task/download_teardown.h"

#include <QObject>
#include <QThread>

namespace AppStore {

void DownloadTeardown::end(QMutex &stateMutex, std::atomic<bool> &ended, QObject *const &context,
                           QThread *const &runThread, const std::function<void()> &report,
                           const std::function<void()> &teardown)
{
    {
        QMutexLocker locker(&stateMutex);
        if (ended)
            return; // a request and the end of the run may meet here
        ended = true;
    }
    report();

    bool here = false;
    {
        // Read again, and posted to, under the lock: the run may have ended
        // meanwhile, and its context goes with it once the lock is free.
        QMutexLocker locker(&stateMutex);
        here = context && QThread::currentThread() == runThread;
        if (context && !here)
            QMetaObject::invokeMethod(context, teardown, Qt::QueuedConnection);
    }
    // On its own thread the run cannot end meanwhile.
    if (here)
        teardown();
}

} // namespace AppStore
