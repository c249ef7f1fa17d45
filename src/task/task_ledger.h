#pragma once

#include "common/apt_task.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>

#include <memory>
#include <optional>

class AbstractTask;
class AptDownloadTask;
class HttpDownloadTask;
class KaplaPkgInstAndRmTask;
class QRunnable;
class QThreadPool;
class TaskTurns;

// Which task runs for which package, from the start of each task until it is
// deleted: the maps from package name to the download-side task of each
// runner, the pool slot of every task started, and the requests that wait on
// a task. The manager's thread starts and deletes tasks while the callers of
// the control requests take them back on theirs, so every look-up and change
// is one step under the ledger's lock. The lock never leaves the ledger and
// no step calls back into the manager or the operation board, so no thread
// holds the ledger's and the board's lock together. Under it are taken only
// the pools' own locks, Qt's while a task being started is wired, and the
// record lock of a task taken back before it ran, and the lock of a pool's
// turns, where the tasks wait for a thread by requester (TaskTurns).
class TaskLedger
{
public:
    // The runner of a download-side task, and with it the map that holds it.
    enum class Route { Apt, Http, Kapla, Unhandled };
    // What becomes of a new request of a package.
    enum class Intake { Take, InWork, Waits };
    // A download-pool task taken back before it ran, with its own record;
    // task is null for a request that waited for an ended task to go.
    struct TakenTask
    {
        AbstractTask *task;
        Apt_Task record;
    };
    // The download-side tasks at one moment.
    struct Downloads
    {
        QList<AptDownloadTask *> apt;
        QList<HttpDownloadTask *> http;
        QList<KaplaPkgInstAndRmTask *> kapla;
    };

    // One step: null when the package has a task of this runner already;
    // else the task make() builds enters its map and starts in pool in the
    // requester's turn (Apt_Task::requester), so that a request arriving
    // meanwhile finds it. make runs inside the step and only builds the task.
    template<typename Task, typename Make>
    Task *startDownload(const QString &packageName, const QString &requester, QThreadPool *pool,
                        Make make);
    // installPackage: the package an install or removal works on;
    // installing: the package an install works on.
    template<typename Task>
    void start(Task *task, const QString &requester, QThreadPool *pool, int priority,
               const QString &installPackage = QString(), const QString &installing = QString());
    // The tasks of requester that wait for their turn in the pools.
    int waitingOf(const QString &requester) const;

    // A task in work keeps its package to itself. One that is done with it
    // but still winds down would run beside a new task of the package (a
    // resume right behind a pause): the request waits for it to go instead.
    Intake intakeOf(Route route, const Apt_Task &task);
    // The task is done with its package, though its run still winds down.
    void markEnded(AbstractTask *task, const QString &packageName);
    // The download has handed its package to the install stage.
    void markHandedOver(AbstractTask *download, const QString &packageName);
    // The install has reported its end: a new request of the package is
    // taken again, though the task object still winds down.
    void endInstallStage(const QString &packageName);
    // Takes the task out of its map; its slot stays until its run has ended.
    void eraseFromMaps(const AbstractTask *task);
    // The task's run has ended: false when the ledger does not know it; else
    // it leaves the ledger, with the request that waited for it to go and
    // the requester it was started for.
    bool release(AbstractTask *task, std::optional<Apt_Task> &waiting, QString &requester);
    // Tasks that have not started leave their pool unrun and the ledger.
    QList<AbstractTask *> takeQueued();
    // Every task the ledger still holds, which leave it.
    QList<AbstractTask *> takeAll();
    void clearMaps();
    bool isEmpty() const;
    Downloads downloads() const;

    bool hasTask(Route route, const QString &packageName) const;
    bool hasTask(const QString &packageName) const;
    // Some install or removal of the package is in the install pool.
    bool hasInstallStage(const QString &packageName) const;
    bool hasWaitingRequest(const QString &packageName) const;

    // A task still queued in downloads leaves the pool and its map together,
    // so it can never start afterwards; a running one stays in its map until
    // it reports its end. A waiting request is withdrawn like a queued task.
    // running: some task of the package runs and takes running requests;
    // with anyKapla false a kapla task past its download stage does not.
    QList<TakenTask> takeBack(const QString &packageName, QThreadPool *downloads, bool anyKapla,
                              bool &running);
    // The package's running task was handed a request; stop: it was a stop.
    void awaitRequest(const QString &packageName, bool stop);
    // Whether the package's task was handed requests, and a stop among them;
    // they are no longer awaited.
    std::optional<bool> takeAwaited(const QString &packageName);

private:
    struct PoolSlot
    {
        QRunnable *runnable;
        QThreadPool *pool;
        // Empty for downloads and repairs. The install stage of a package,
        // whoever asked for it, lasts as long as such a task of it is here.
        QString installPackage;
        // Set once a download-pool task is done with its package.
        QString endedPackage;
        // The package an install works on until it reports its end, or that
        // a download has handed to its install: no second request is taken
        // for it meanwhile.
        QString installing;
        QString requester;
    };

    void startLocked(AbstractTask *task, QRunnable *runnable, const QString &requester,
                     QThreadPool *pool, int priority, const QString &installPackage,
                     const QString &installing);
    TaskTurns &turnsOf(QThreadPool *pool);
    bool hasEndedTaskLocked(const QString &packageName) const;
    bool isInstallingLocked(const QString &packageName) const;
    bool hasTaskLocked(const QString &packageName) const;
    void eraseFromMapsLocked(const AbstractTask *task);
    template<typename Task>
    void takeBackLocked(QMap<QString, Task *> &map, const QString &packageName,
                        QThreadPool *downloads, QList<TakenTask> &taken, bool anyKapla,
                        bool &running);
    QMap<QString, AptDownloadTask *> &mapOf(AptDownloadTask *) { return m_aptTaskMap; }
    QMap<QString, HttpDownloadTask *> &mapOf(HttpDownloadTask *) { return m_httpTaskMap; }
    QMap<QString, KaplaPkgInstAndRmTask *> &mapOf(KaplaPkgInstAndRmTask *)
    {
        return m_kaplaTaskMap;
    }

    mutable QMutex m_mutex;
    QMap<QString, AptDownloadTask *> m_aptTaskMap;
    QMap<QString, HttpDownloadTask *> m_httpTaskMap;
    QMap<QString, KaplaPkgInstAndRmTask *> m_kaplaTaskMap;
    // Every task started and not yet deleted, with the pool it was given to.
    QHash<AbstractTask *, PoolSlot> m_poolTasks;
    // The packages whose running task was handed a request, until the task
    // reports taking one; true when a stop was among them.
    QHash<QString, bool> m_awaitedRequests;
    // A new request for a package whose task has ended but still winds
    // down; started once that task is gone, at most one per package.
    QHash<QString, Apt_Task> m_waitingRequests;
    // Where the tasks of each pool wait for a thread.
    QHash<QThreadPool *, std::shared_ptr<TaskTurns>> m_turns;
};

template<typename Task, typename Make>
Task *TaskLedger::startDownload(const QString &packageName, const QString &requester,
                                QThreadPool *pool, Make make)
{
    QMutexLocker locker(&m_mutex);
    QMap<QString, Task *> &map = mapOf(static_cast<Task *>(nullptr));
    if (map.contains(packageName))
        return nullptr;
    Task *task = make();
    // Whatever an earlier task of the package refused is no longer awaited.
    m_awaitedRequests.remove(packageName);
    map.insert(packageName, task);
    startLocked(task, task, requester, pool, 0, QString(), QString());
    return task;
}

template<typename Task>
void TaskLedger::start(Task *task, const QString &requester, QThreadPool *pool, int priority,
                       const QString &installPackage, const QString &installing)
{
    QMutexLocker locker(&m_mutex);
    startLocked(task, task, requester, pool, priority, installPackage, installing);
}
