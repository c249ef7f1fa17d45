#include "user_workers.h"

#include "common/daemon_log.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QThread>

#include <algorithm>
#include <deque>
#include <utility>

namespace AppStore {

struct UserWorkers::State
{
    struct Job
    {
        quint64 id = 0;
        std::function<QVariant()> work;
    };
    struct Queue
    {
        // The job in work first (once inWork), then the waiting ones.
        std::deque<Job> jobs;
        bool inWork = false;
        // Its worker, null while a fresh one is to start; read on the
        // owner's thread only, which deletes it once it has ended.
        QThread *worker = nullptr;
    };

    QMutex mutex;
    bool closed = false;
    // Per user with a worker running or to start.
    QHash<uid_t, Queue> queues;
    // Where results go; null once closed.
    QObject *owner = nullptr;
    Done done;
    // Starts a fresh worker for a user, on the owner's thread.
    std::function<void(uid_t)> resume;
};

UserWorkers::UserWorkers(QObject *owner, const Done &done, const Dropped &dropped)
    : m_state(std::make_shared<State>())
    , m_dropped(dropped)
{
    m_state->owner = owner;
    m_state->done = done;
    m_state->resume = [this](uid_t uid) { start(uid); };
}

UserWorkers::~UserWorkers()
{
    stop(0);
}

void UserWorkers::post(uid_t uid, quint64 id, const std::function<QVariant()> &job)
{
    bool first = false;
    {
        QMutexLocker locker(&m_state->mutex);
        if (m_state->closed)
            return;
        first = !m_state->queues.contains(uid);
        m_state->queues[uid].jobs.push_back(State::Job{id, job});
    }
    if (first)
        start(uid);
}

bool UserWorkers::drop(uid_t uid, quint64 id)
{
    QMutexLocker locker(&m_state->mutex);
    const auto queue = m_state->queues.find(uid);
    if (queue == m_state->queues.end())
        return false;
    std::deque<State::Job> &jobs = queue->jobs;
    const auto job = std::find_if(jobs.begin(), jobs.end(),
                                  [id](const State::Job &queued) { return queued.id == id; });
    if (job == jobs.end())
        return false;
    if (job == jobs.begin() && queue->inWork) {
        if (queue->worker)
            queue->worker->requestInterruption();
        return false;
    }
    // An empty queue is let go by its worker, which finds nothing to do.
    jobs.erase(job);
    return true;
}

void UserWorkers::start(uid_t uid)
{
    QThread *thread = QThread::create(&UserWorkers::work, m_state, uid);
    thread->setObjectName(QStringLiteral("LongCall"));
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    m_threads.removeIf([](const QPointer<QThread> &known) { return known.isNull(); });
    {
        QMutexLocker locker(&m_state->mutex);
        m_state->queues[uid].worker = thread;
    }
    thread->start();
    // A thread that could not be made is neither running nor finished.
    if (thread->isRunning() || thread->isFinished()) {
        m_threads.append(thread);
        return;
    }
    QList<quint64> ids;
    {
        QMutexLocker locker(&m_state->mutex);
        for (const State::Job &job : m_state->queues.take(uid).jobs)
            ids.append(job.id);
    }
    delete thread;
    qCWarning(daemonLogCategory) << "No worker could be started for the calls of uid" << uid;
    m_dropped(ids);
}

bool UserWorkers::handOver(const std::shared_ptr<State> &state, uid_t uid)
{
    if (!QThread::currentThread()->isInterruptionRequested())
        return false;
    state->queues[uid].worker = nullptr;
    if (QObject *owner = state->owner)
        QMetaObject::invokeMethod(
            owner,
            [state, uid] {
                std::function<void(uid_t)> resume;
                {
                    QMutexLocker locker(&state->mutex);
                    resume = state->resume;
                }
                // Closed since: none starts.
                if (resume)
                    resume(uid);
            },
            Qt::QueuedConnection);
    return true;
}

void UserWorkers::work(const std::shared_ptr<State> &state, uid_t uid)
{
    for (;;) {
        State::Job job;
        {
            QMutexLocker locker(&state->mutex);
            State::Queue &queue = state->queues[uid];
            if (state->closed || queue.jobs.empty()) {
                state->queues.remove(uid);
                return;
            }
            if (handOver(state, uid))
                return;
            queue.inWork = true;
            job.id = queue.jobs.front().id;
            job.work = std::move(queue.jobs.front().work);
        }
        const quint64 id = job.id;
        const QVariant result = job.work();
        job = State::Job();
        QMutexLocker locker(&state->mutex);
        if (QObject *owner = state->owner) {
            Done done = state->done;
            QMetaObject::invokeMethod(
                owner, [done, id, result] { done(id, result); }, Qt::QueuedConnection);
        }
        // The user's entry goes with its last job, under the same lock: a job
        // posted after this starts a worker of its own, and one posted before
        // it is this worker's next.
        State::Queue &queue = state->queues[uid];
        queue.inWork = false;
        queue.jobs.pop_front();
        if (queue.jobs.empty()) {
            state->queues.remove(uid);
            return;
        }
    }
}

void UserWorkers::close()
{
    QMutexLocker locker(&m_state->mutex);
    m_state->closed = true;
    m_state->owner = nullptr;
    m_state->done = {};
    m_state->resume = {};
}

bool UserWorkers::stop(int waitMs)
{
    close();
    const QDeadlineTimer deadline(waitMs);
    for (const QPointer<QThread> &thread : std::as_const(m_threads))
        if (thread)
            thread->requestInterruption();
    bool allEnded = true;
    for (const QPointer<QThread> &thread : std::as_const(m_threads)) {
        if (thread && !thread->wait(deadline)) {
            qCWarning(daemonLogCategory) << "a long call still runs; it ends with the process";
            // Never destroyed while it runs.
            QObject::disconnect(thread, &QThread::finished, thread, &QObject::deleteLater);
            allEnded = false;
        }
    }
    m_threads.clear();
    return allEnded;
}

} // namespace AppStore
