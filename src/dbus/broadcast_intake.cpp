#include "broadcast_intake.h"

#include "broadcast_outbox.h"

#include <utility>

namespace AppStore {

namespace {

thread_local bool aboutNoTask = false;

} // namespace

BroadcastIntake::BroadcastIntake(BroadcastOutbox *outbox, QObject *parent)
    : QObject(parent)
    , m_outbox(outbox)
{}

BroadcastIntake::AboutNoTask::AboutNoTask()
    : m_outer(std::exchange(aboutNoTask, true))
{}

BroadcastIntake::AboutNoTask::~AboutNoTask()
{
    aboutNoTask = m_outer;
}

void BroadcastIntake::relay(QObject *, const QMetaObject *metaObject, int signalIndex,
                            const QVariantList &arguments)
{
    BroadcastOutbox *outbox = m_outbox;
    const bool noTask = aboutNoTask;
    QMetaObject::invokeMethod(
        outbox,
        [outbox, metaObject, signalIndex, arguments, noTask] {
            outbox->relay(metaObject, signalIndex, arguments, noTask);
        },
        Qt::QueuedConnection);
}

} // namespace AppStore
