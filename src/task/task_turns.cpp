/*
 * Shares one pool's threads fairly among requesters. start queues a task under its requester, and
 * handOnLocked keeps at most maxThreadCount runs with the pool, taking the oldest task of each
 * requester in turn. Each task is wrapped in a Run, which runs it and then calls ended on the pool
 * thread to free the slot and hand on the next task. tryTake and takeWaiting pull back tasks that
 * still wait here or were handed on but have not begun.
 */
#include "task/task_turns.h"

#include "utils/caller_log_budget.h"

#include <QRunnable>
#include <QThreadPool>

#include <algorithm>
#include <utility>

// What the pool runs for a task: the task under its requester's budget, then
// the thread handed on. The pool deletes it; the task is the manager's.
class TaskTurns::Run : public QRunnable
{
public:
    Run(std::shared_ptr<TaskTurns> turns, QRunnable *task, const QString &requester)
        : m_turns(std::move(turns))
        , m_requester(requester)
        , task(task)
    {}

    void run() override
    {
        {
            // The budget scope closes before ended() is called, so handing on the thread runs
            // outside it.
            const AppStore::CallerLogBudget::Scope scope(m_requester);
            task->run();
        }
        // The task may be gone by now: only its address is looked at.
        m_turns->ended(this);
    }

private:
    // Keeps the turns alive for ended() even after the ledger has dropped them.
    const std::shared_ptr<TaskTurns> m_turns;
    const QString m_requester;

public:
    QRunnable *const task;
};

TaskTurns::TaskTurns(QThreadPool *pool)
    : m_pool(pool)
{}

void TaskTurns::start(QRunnable *task, const QString &requester, int priority)
{
    QMutexLocker locker(&m_mutex);
    m_waiting[requester].append({task, priority});
    if (!m_turns.contains(requester))
        m_turns.append(requester);
    handOnLocked();
}

void TaskTurns::handOnLocked()
{
    // With A's a1, a2, a3 and B's b1 queued and one thread, turns [A,B] hand a1 and become [B,A];
    // when a1 ends b1 goes, then a2 and a3. m_running counts runs handed on, whether begun or
    // still in the pool's queue.
    while (m_running < m_pool->maxThreadCount() && !m_turns.isEmpty()) {
        const QString requester = m_turns.takeFirst();
        QList<Waiting> &queue = m_waiting[requester];
        const Waiting next = queue.takeFirst();
        if (queue.isEmpty())
            m_waiting.remove(requester);
        else
            m_turns.append(requester);
        auto *run = new Run(shared_from_this(), next.task, requester);
        m_handed.insert(next.task, run);
        ++m_running;
        m_pool->start(run, next.priority);
    }
}

bool TaskTurns::tryTake(QRunnable *task)
{
    QMutexLocker locker(&m_mutex);
    for (auto queue = m_waiting.begin(); queue != m_waiting.end(); ++queue) {
        const auto found =
            std::find_if(queue->cbegin(), queue->cend(),
                         [task](const Waiting &waiting) { return waiting.task == task; });
        if (found == queue->cend())
            continue;
        queue->erase(found);
        if (queue->isEmpty()) {
            m_turns.removeOne(queue.key());
            m_waiting.erase(queue);
        }
        return true;
    }
    if (!takeHandedLocked(task))
        return false;
    handOnLocked();
    return true;
}

bool TaskTurns::takeHandedLocked(QRunnable *task)
{
    Run *run = m_handed.value(task);
    // QThreadPool::tryTake fails once the run has begun; on success the pool gives ownership back,
    // so the run is deleted here.
    if (!run || !m_pool->tryTake(run))
        return false;
    m_handed.remove(task);
    --m_running;
    delete run;
    return true;
}

QList<QRunnable *> TaskTurns::takeWaiting()
{
    QMutexLocker locker(&m_mutex);
    QList<QRunnable *> taken;
    for (const QList<Waiting> &queue : std::as_const(m_waiting)) {
        for (const Waiting &waiting : queue)
            taken.append(waiting.task);
    }
    m_waiting.clear();
    m_turns.clear();
    // keys() returns a copy, so takeHandedLocked can remove entries while this loops.
    for (QRunnable *task : m_handed.keys()) {
        if (takeHandedLocked(task))
            taken.append(task);
    }
    return taken;
}

int TaskTurns::waiting(const QString &requester) const
{
    QMutexLocker locker(&m_mutex);
    return int(m_waiting.value(requester).size());
}

void TaskTurns::ended(Run *run)
{
    QMutexLocker locker(&m_mutex);
    // A task of the same address may have been handed on since this one
    // was deleted.
    if (m_handed.value(run->task) == run)
        m_handed.remove(run->task);
    // Decremented whether or not the entry was replaced, since this run held a slot either way.
    --m_running;
    handOnLocked();
}
