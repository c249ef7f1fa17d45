#pragma once

#include <QList>
#include <QPointer>
#include <QVariant>

#include <functional>
#include <memory>
#include <sys/types.h>

class QObject;
class QThread;

namespace AppStore {

// A thread per user with work queued, which works that user's jobs one at a
// time in the order they came; different users' jobs run side by side. A
// job's result is handed to done on the owner's thread. A job no longer
// wanted is taken out, or, in work, told to stop (its thread's interruption,
// which what it runs gives way to); a thread told so cannot be told
// otherwise, so it leaves the user's later jobs to a fresh one. Not
// thread-safe itself: the owner's thread only.
class UserWorkers
{
public:
    using Done = std::function<void(quint64 id, const QVariant &result)>;
    // Jobs that will not be worked: their worker could not be started.
    using Dropped = std::function<void(const QList<quint64> &ids)>;

    UserWorkers(QObject *owner, const Done &done, const Dropped &dropped);
    ~UserWorkers();

    void post(uid_t uid, quint64 id, const std::function<QVariant()> &job);
    // The job id of uid is not wanted: true when it was taken out before it
    // started, false when it is in work (told to stop; its result still
    // comes) or done already.
    bool drop(uid_t uid, quint64 id);
    // No job is started any more and no result is handed on.
    void close();
    // close(), then the workers are told to end and waited for, at most
    // waitMs in all; false when one still runs, which is then left to the
    // ending process.
    bool stop(int waitMs);

private:
    struct State;
    void start(uid_t uid);
    static void work(const std::shared_ptr<State> &state, uid_t uid);
    // Whether the worker of uid, told to stop one job, leaves: its next
    // jobs go to a fresh worker, started on the owner's thread.
    static bool handOver(const std::shared_ptr<State> &state, uid_t uid);

    std::shared_ptr<State> m_state;
    Dropped m_dropped;
    QList<QPointer<QThread>> m_threads;
};

} // namespace AppStore
