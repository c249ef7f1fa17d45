/*
 * Keeps the ledger's record of tasks by package: maps from package name to each runner's task, a
 * slot per started task with its runnable, pool, requester and install and end state, and the
 * requests held back behind a task that is winding down. A started task is handed to its pool's
 * TaskTurns, and while still unstarted it can be taken back through them. A task moves from start,
 * through markEnded or markHandedOver and endInstallStage, to release once its run is over, which
 * may hand back a waiting request to be started. Each public method holds m_mutex for its whole
 * step, and the Locked helpers expect the caller to hold it.
 */
#include "task/task_ledger.h"

#include "common/daemon_log.h"
#include "task/aptdownloadtask.h"
#include "task/httpdownloadtask.h"
#include "task/kaplapkginstandrmtask.h"
#include "task/task_turns.h"

#include <QThreadPool>

namespace {

// The maps are keyed by package name, so the task is found by a linear search on values; the first
// match is removed and its presence reported.
template<typename Task> bool eraseTask(QMap<QString, Task *> &map, const AbstractTask *task)
{
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it.value() == task) {
            map.erase(it);
            return true;
        }
    }
    return false;
}

// Apt and http tasks reach this overload through their AbstractTask base; a kapla task matches the
// exact overload below.
bool takesRunningRequests(const AbstractTask *, bool)
{
    return true;
}

// Past its download stage a kapla task installs, and an uninstall never
// stops: requests would only be ignored there.
bool takesRunningRequests(const KaplaPkgInstAndRmTask *task, bool anyKapla)
{
    return anyKapla || task->isInterruptible();
}

} // namespace

void TaskLedger::startLocked(AbstractTask *task, QRunnable *runnable, const QString &requester,
                             QThreadPool *pool, int priority, const QString &installPackage,
                             const QString &installing)
{
    // endedPackage starts empty, so intakeOf counts the task as in work until markEnded.
    m_poolTasks.insert(task, {runnable, pool, installPackage, QString(), installing, requester});
    turnsOf(pool).start(runnable, requester, priority);
}

TaskTurns &TaskLedger::turnsOf(QThreadPool *pool)
{
    // One TaskTurns per pool, made on first use and owned by a shared_ptr, which the
    // shared_from_this of its runs needs.
    std::shared_ptr<TaskTurns> &turns = m_turns[pool];
    if (!turns)
        turns = std::make_shared<TaskTurns>(pool);
    return *turns;
}

int TaskLedger::waitingOf(const QString &requester) const
{
    QMutexLocker locker(&m_mutex);
    int waiting = 0;
    // Summed over every pool that the ledger has started tasks in.
    for (const std::shared_ptr<TaskTurns> &turns : m_turns)
        waiting += turns->waiting(requester);
    return waiting;
}

TaskLedger::Intake TaskLedger::intakeOf(Route route, const Apt_Task &task)
{
    const QString &name = task.packageName;
    QMutexLocker locker(&m_mutex);
    AbstractTask *mapped = nullptr;
    const char *kind = "";
    switch (route) {
    case Route::Apt:
        mapped = m_aptTaskMap.value(name);
        kind = "Apt Task";
        break;
    case Route::Http:
        mapped = m_httpTaskMap.value(name);
        kind = "Http Task";
        break;
    case Route::Kapla:
        mapped = m_kaplaTaskMap.value(name);
        kind = "Kapla Task";
        break;
    case Route::Unhandled:
        break;
    }
    const auto slot = m_poolTasks.constFind(mapped);
    // Once its download has handed it on, the package is installing: a
    // second download and install of it would run behind this one.
    if ((slot != m_poolTasks.cend() && slot->endedPackage.isEmpty()) || isInstallingLocked(name)) {
        qCWarning(daemonLogCategory) << kind << name << "existed!";
        return Intake::InWork;
    }
    // Nothing of the package is in work or winding down, so the request is taken.
    if (!hasEndedTaskLocked(name))
        return Intake::Take;
    // At most one request waits per package, and a later one is refused as in work.
    if (m_waitingRequests.contains(name)) {
        qCWarning(daemonLogCategory) << "a request for" << name << "already waits";
        return Intake::InWork;
    }
    qCInfo(daemonLogCategory) << "the request for" << name << "waits for its ended task to go";
    // For a resume right behind a pause, the paused task was marked ended with the package, so it
    // passes the first check and fails hasEndedTaskLocked. Its resume is stored here, and release
    // of that task hands it back.
    m_waitingRequests.insert(name, task);
    return Intake::Waits;
}

void TaskLedger::markEnded(AbstractTask *task, const QString &packageName)
{
    QMutexLocker locker(&m_mutex);
    const auto slot = m_poolTasks.find(task);
    if (slot != m_poolTasks.end())
        slot->endedPackage = packageName;
}

void TaskLedger::markHandedOver(AbstractTask *download, const QString &packageName)
{
    QMutexLocker locker(&m_mutex);
    const auto slot = m_poolTasks.find(download);
    if (slot != m_poolTasks.end())
        slot->installing = packageName;
}

void TaskLedger::endInstallStage(const QString &packageName)
{
    QMutexLocker locker(&m_mutex);
    // Every slot naming the package is cleared, both the install's own and any download that
    // handed the package over, so intakeOf takes requests for it again.
    for (PoolSlot &slot : m_poolTasks) {
        if (slot.installing == packageName)
            slot.installing.clear();
    }
}

void TaskLedger::eraseFromMaps(const AbstractTask *task)
{
    QMutexLocker locker(&m_mutex);
    eraseFromMapsLocked(task);
}

bool TaskLedger::release(AbstractTask *task, std::optional<Apt_Task> &waiting, QString &requester)
{
    QMutexLocker locker(&m_mutex);
    const auto slot = m_poolTasks.constFind(task);
    if (slot == m_poolTasks.cend())
        return false;
    // Copied before the erase below, which invalidates slot.
    const QString ended = slot->endedPackage;
    requester = slot->requester;
    m_poolTasks.erase(slot);
    eraseFromMapsLocked(task);
    const auto request = m_waitingRequests.constFind(ended);
    // With two ended tasks of one package winding down, the first release keeps the request. Only
    // the last release, once no ended slot of the package is left, hands it out.
    if (request != m_waitingRequests.cend() && !hasEndedTaskLocked(ended)) {
        waiting = *request;
        m_waitingRequests.erase(request);
    }
    return true;
}

QList<AbstractTask *> TaskLedger::takeQueued()
{
    QList<AbstractTask *> taken;
    QMutexLocker locker(&m_mutex);
    QList<QRunnable *> runnables;
    // This includes runs handed to a pool but not yet begun, which TaskTurns takes back from the
    // pool itself.
    for (const std::shared_ptr<TaskTurns> &turns : std::as_const(m_turns))
        runnables += turns->takeWaiting();
    for (auto it = m_poolTasks.begin(); it != m_poolTasks.end();) {
        // Matched by runnable, which every start here sets to the task itself.
        if (runnables.contains(it->runnable)) {
            eraseFromMapsLocked(it.key());
            taken.append(it.key());
            it = m_poolTasks.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

QList<AbstractTask *> TaskLedger::takeAll()
{
    QMutexLocker locker(&m_mutex);
    // Only the slots are emptied: the maps are left to clearMaps, and the waiting and awaited
    // requests stay.
    const QList<AbstractTask *> all = m_poolTasks.keys();
    m_poolTasks.clear();
    return all;
}

void TaskLedger::clearMaps()
{
    QMutexLocker locker(&m_mutex);
    m_aptTaskMap.clear();
    m_httpTaskMap.clear();
    m_kaplaTaskMap.clear();
}

bool TaskLedger::isEmpty() const
{
    QMutexLocker locker(&m_mutex);
    return m_poolTasks.isEmpty();
}

TaskLedger::Downloads TaskLedger::downloads() const
{
    QMutexLocker locker(&m_mutex);
    return {m_aptTaskMap.values(), m_httpTaskMap.values(), m_kaplaTaskMap.values()};
}

bool TaskLedger::hasTask(Route route, const QString &packageName) const
{
    QMutexLocker locker(&m_mutex);
    switch (route) {
    case Route::Apt:
        return m_aptTaskMap.contains(packageName);
    case Route::Http:
        return m_httpTaskMap.contains(packageName);
    case Route::Kapla:
        return m_kaplaTaskMap.contains(packageName);
    case Route::Unhandled:
        break;
    }
    return false;
}

bool TaskLedger::hasTask(const QString &packageName) const
{
    QMutexLocker locker(&m_mutex);
    return hasTaskLocked(packageName);
}

bool TaskLedger::hasInstallStage(const QString &packageName) const
{
    QMutexLocker locker(&m_mutex);
    for (const PoolSlot &slot : std::as_const(m_poolTasks)) {
        if (slot.installPackage == packageName)
            return true;
    }
    return false;
}

bool TaskLedger::hasWaitingRequest(const QString &packageName) const
{
    QMutexLocker locker(&m_mutex);
    return m_waitingRequests.contains(packageName);
}

template<typename Task>
void TaskLedger::takeBackLocked(QMap<QString, Task *> &map, const QString &packageName,
                                QThreadPool *downloads, QList<TakenTask> &taken, bool anyKapla,
                                bool &running)
{
    Task *task = map.value(packageName);
    if (!task)
        return;
    // This succeeds only while the task has not begun, either waiting in the turns or still in the
    // pool's queue.
    if (!turnsOf(downloads).tryTake(task)) {
        // running is only ever set here, never cleared, across the three maps, so it ends true
        // when any of them holds a running task that takes requests.
        running = running || takesRunningRequests(task, anyKapla);
        return;
    }
    map.remove(packageName);
    m_poolTasks.remove(task);
    // Read only now that the task is out of the pool: nothing else writes
    // its record any more.
    taken.append({task, task->getTask()});
}

QList<TaskLedger::TakenTask> TaskLedger::takeBack(const QString &packageName,
                                                  QThreadPool *downloads, bool anyKapla,
                                                  bool &running)
{
    QMutexLocker locker(&m_mutex);
    running = false;
    QList<TakenTask> taken;
    takeBackLocked(m_aptTaskMap, packageName, downloads, taken, anyKapla, running);
    takeBackLocked(m_httpTaskMap, packageName, downloads, taken, anyKapla, running);
    takeBackLocked(m_kaplaTaskMap, packageName, downloads, taken, anyKapla, running);
    const auto waiting = m_waitingRequests.constFind(packageName);
    if (waiting != m_waitingRequests.cend()) {
        taken.append({nullptr, *waiting});
        m_waitingRequests.erase(waiting);
    }
    return taken;
}

void TaskLedger::awaitRequest(const QString &packageName, bool stop)
{
    QMutexLocker locker(&m_mutex);
    // operator[] inserts false for a new package, and the OR makes a stop stick: awaitRequest(p,
    // true) followed by awaitRequest(p, false) still leaves true until takeAwaited.
    bool &awaitedStop = m_awaitedRequests[packageName];
    awaitedStop = awaitedStop || stop;
}

std::optional<bool> TaskLedger::takeAwaited(const QString &packageName)
{
    QMutexLocker locker(&m_mutex);
    const auto awaited = m_awaitedRequests.constFind(packageName);
    if (awaited == m_awaitedRequests.cend())
        return std::nullopt;
    const bool stop = *awaited;
    m_awaitedRequests.erase(awaited);
    return stop;
}

// The Locked helpers scan every slot linearly and expect the caller to hold m_mutex.
bool TaskLedger::hasEndedTaskLocked(const QString &packageName) const
{
    for (const PoolSlot &slot : m_poolTasks) {
        if (slot.endedPackage == packageName)
            return true;
    }
    return false;
}

bool TaskLedger::isInstallingLocked(const QString &packageName) const
{
    for (const PoolSlot &slot : m_poolTasks) {
        if (slot.installing == packageName)
            return true;
    }
    return false;
}

bool TaskLedger::hasTaskLocked(const QString &packageName) const
{
    return m_aptTaskMap.contains(packageName) || m_httpTaskMap.contains(packageName) ||
           m_kaplaTaskMap.contains(packageName);
}

void TaskLedger::eraseFromMapsLocked(const AbstractTask *task)
{
    if (!eraseTask(m_aptTaskMap, task) && !eraseTask(m_httpTaskMap, task))
        eraseTask(m_kaplaTaskMap, task);
}
