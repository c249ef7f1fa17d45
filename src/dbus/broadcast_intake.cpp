/*
 * Captures each relayed signal on the thread that emits it, together with that thread's cause (its
 * log-budget requester and a thread-local no-task flag), and queues both to the outbox's thread.
 * AboutNoTask and Cause::Scope set the flag and restore the outer value when destroyed, so nested
 * guards unwind in order.
 */
#include "broadcast_intake.h"

#include "broadcast_outbox.h"

#include <utility>

namespace AppStore {

namespace {

thread_local bool toldAboutNoTask = false;

} // namespace

BroadcastIntake::BroadcastIntake(BroadcastOutbox *outbox, QObject *parent)
    : QObject(parent)
    , m_outbox(outbox)
{}

BroadcastIntake::AboutNoTask::AboutNoTask()
    : m_outer(std::exchange(toldAboutNoTask, true))
{}

BroadcastIntake::AboutNoTask::~AboutNoTask()
{
    toldAboutNoTask = m_outer;
}

BroadcastIntake::Cause BroadcastIntake::Cause::ofThisThread()
{
    return {CallerLogBudget::current(), toldAboutNoTask};
}

BroadcastIntake::Cause::Scope::Scope(const Cause &cause)
    : m_budget(cause.requester)
    , m_outer(std::exchange(toldAboutNoTask, cause.aboutNoTask))
{}

BroadcastIntake::Cause::Scope::~Scope()
{
    toldAboutNoTask = m_outer;
}

void BroadcastIntake::relay(QObject *, const QMetaObject *metaObject, int signalIndex,
                            const QVariantList &arguments)
{
    BroadcastOutbox *outbox = m_outbox;
    // Taken here, before queuing: both parts are per-thread, and the outbox's thread would see its
    // own.
    const Cause cause = Cause::ofThisThread();
    QMetaObject::invokeMethod(
        outbox,
        [outbox, metaObject, signalIndex, arguments, cause] {
            outbox->relay(metaObject, signalIndex, arguments, cause);
        },
        Qt::QueuedConnection);
}

} // namespace AppStore
