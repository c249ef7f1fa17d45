#pragma once

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

#include <memory>

class QRunnable;
class QThreadPool;

// The tasks of one pool that wait for a thread, by requester. The pool is
// handed no more tasks than it has threads; the others wait here, each
// requester's in the order they came, and a thread that comes free takes the
// oldest task of the next requester in turn: one requester's long queue
// holds another requester's task back by at most one task of its own, not
// by the whole queue. Each task runs under its requester's log budget.
//
// Any thread. A run that ends hands its thread on from the pool thread
// itself, so a manager thread busy with a flood of requests never leaves the
// pool idle meanwhile. A run keeps the turns alive, so a pool left running
// at the daemon's end never reaches freed turns.
class TaskTurns : public std::enable_shared_from_this<TaskTurns>
{
public:
    explicit TaskTurns(QThreadPool *pool);

    // task runs in the pool once requester's turn comes; the pool does not
    // own it. priority as QThreadPool::start takes it.
    void start(QRunnable *task, const QString &requester, int priority);
    // Takes back a task that has not begun to run: true when it still
    // waited, here or in the pool's own queue.
    bool tryTake(QRunnable *task);
    // Every task that has not begun to run, taken back; none is handed to
    // the pool afterwards until start() is called again.
    QList<QRunnable *> takeWaiting();
    // The tasks of requester waiting for their turn.
    int waiting(const QString &requester) const;

private:
    class Run;
    struct Waiting
    {
        QRunnable *task;
        int priority;
    };

    void handOnLocked();
    bool takeHandedLocked(QRunnable *task);
    void ended(Run *run);

    QThreadPool *const m_pool;
    mutable QMutex m_mutex;
    // Handed to the pool, by task, until their run has ended.
    QHash<QRunnable *, Run *> m_handed;
    int m_running = 0;
    QHash<QString, QList<Waiting>> m_waiting;
    // The requesters with tasks waiting, the one whose turn is next first.
    QList<QString> m_turns;
};
