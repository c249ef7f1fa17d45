#pragma once

#include <QObject>
#include <QVariantList>

class QMetaObject;

namespace AppStore {

class BroadcastOutbox;

// Takes the signals Qt relays for the daemon's object on the thread that
// emits them, and hands each to the outbox on the bus thread in the order
// they came, noting whether it tells of a request that made no task: what
// an emitter knows only while it emits.
class BroadcastIntake : public QObject
{
    Q_OBJECT
public:
    // The outbox lives as long as the connection it sends on.
    BroadcastIntake(BroadcastOutbox *outbox, QObject *parent);

    // While it lives, what this thread broadcasts tells of a request that
    // made no task (a cancel that found nothing, an intake refused before
    // the engine took it): a caller can send such news in a loop, so it
    // waits as what it tells anew, never as a task's start or end.
    class AboutNoTask
    {
    public:
        AboutNoTask();
        ~AboutNoTask();
        AboutNoTask(const AboutNoTask &) = delete;
        AboutNoTask &operator=(const AboutNoTask &) = delete;

    private:
        const bool m_outer;
    };

public Q_SLOTS:
    void relay(QObject *object, const QMetaObject *metaObject, int signalIndex,
               const QVariantList &arguments);

private:
    BroadcastOutbox *const m_outbox;
};

} // namespace AppStore
