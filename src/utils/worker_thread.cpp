/*
 * Starts worker threads and stops them in two ways: an interrupting quit, or a quit queued behind
 * the worker's pending jobs. Both stops wait through waitForEnd, which on time-out logs and raises
 * a process-wide flag that anyThreadLeftRunning reports.
 */
#include "worker_thread.h"

#include "common/daemon_log.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QThread>

#include <atomic>

namespace AppStore {

namespace {

// Atomic because any thread may set it; nothing here ever resets it to false.
std::atomic<bool> threadLeftRunning{false};

bool waitForEnd(QThread *thread, int waitMs)
{
    if (thread->wait(QDeadlineTimer(waitMs))) {
        return true;
    }
    qCWarning(daemonLogCategory).noquote()
        << "worker thread" << thread->objectName() << "did not stop within" << waitMs << "ms";
    noteThreadLeftRunning();
    return false;
}

} // namespace

QThread *startWorkerThread(QObject *worker, const char *name)
{
    auto *thread = new QThread();
    thread->setObjectName(QString::fromLatin1(name));
    worker->moveToThread(thread);
    thread->start();
    return thread;
}

bool stopWorkerThread(QThread *thread, int waitMs)
{
    if (!thread) {
        return true;
    }
    thread->requestInterruption();
    thread->quit();
    return waitForEnd(thread, waitMs);
}

bool finishWorkerThread(QObject *worker, int waitMs)
{
    QThread *thread = worker->thread();
    if (!thread->isRunning()) {
        return true;
    }
    // The lambda runs on the worker's own thread, after the events already posted to it.
    QMetaObject::invokeMethod(
        worker, [thread] { thread->quit(); }, Qt::QueuedConnection);
    return waitForEnd(thread, waitMs);
}

void noteThreadLeftRunning()
{
    threadLeftRunning = true;
}

bool anyThreadLeftRunning()
{
    return threadLeftRunning;
}

} // namespace AppStore
