#pragma once

#include "utils/caller_log_budget.h"

#include <QObject>
#include <QString>
#include <QVariantList>

class QMetaObject;

namespace AppStore {

class BroadcastOutbox;

// Takes the signals Qt relays for the daemon's object on the thread that
// emits them, and hands each to the outbox on the bus thread in the order
// they came, with its cause: whose request it tells of and whether that
// request made no task, what an emitter knows only while it emits.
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

    // What this thread's broadcasts tell of now: the requester, as the log
    // budget the thread works under (CallerLogBudget; empty for root's
    // calls and the daemon's own work), and whether it is news of no task.
    // Work that goes on on another thread takes it along (Scope).
    struct Cause
    {
        QString requester;
        bool aboutNoTask = false;

        static Cause ofThisThread();
        class Scope;
    };

public Q_SLOTS:
    void relay(QObject *object, const QMetaObject *metaObject, int signalIndex,
               const QVariantList &arguments);

private:
    BroadcastOutbox *const m_outbox;
};

// While it lives, this thread's broadcasts have the cause, and its lines
// count against the requester's budget.
class BroadcastIntake::Cause::Scope
{
public:
    explicit Scope(const Cause &cause);
    ~Scope();
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

private:
    const CallerLogBudget::Scope m_budget;
    const bool m_outer;
};

} // namespace AppStore
