#pragma once

#include "dbus/bus_bounds.h"

#include <QMutex>
#include <QtGlobal>

#include <functional>

namespace AppStore {

// What the bus holds of the daemon's broadcasts for listeners that do not
// read. The bus keeps every broadcast a subscriber has not taken and counts
// it against the daemon's connection, which it stops reading at its own
// limit: then nobody is answered, root included, until that listener goes.
// The bus tells only what it holds of the connection in all; what the
// callers' unread answers do not explain (UnreadReplies) is taken as the
// broadcasts', and to that is added what was broadcast since the bus was
// asked. Past its bound for a kind of broadcast, broadcasts of that kind
// wait in the outbox (BroadcastOutbox). Any thread.
class BroadcastHold
{
public:
    enum class Kind {
        // What any caller can make the daemon broadcast: the open calls'
        // announcements, states told again, a task's progress, news of a
        // request that made no task.
        Announcement,
        // A task's start and end, the system notices and the dpkg hook's
        // reports: only root and the seat user's store client start tasks,
        // each paid for in the install pool, and a task has a few of them.
        // Every listener that reads hears them, while a listener that does
        // not holds the announcements back.
        TaskEvent,
    };
    // What the bus may hold of the broadcasts before those of each kind
    // wait.
    struct Bounds
    {
        qint64 announcements;
        qint64 taskEvents;
    };
    // The daemon's.
    static constexpr Bounds daemons()
    {
        return {BusBounds::kMaxHeldBroadcastBytes, BusBounds::kMaxHeldTaskBroadcastBytes};
    }

    explicit BroadcastHold(const Bounds &bounds = daemons());

    // Broadcasts of bytes leave; the first while nobody looks wakes the
    // looks.
    void sent(qint64 bytes);
    // Whether a broadcast of kind may leave now. The task events of
    // requesters other than root and the daemon itself leave only while
    // the hold is below their bound less the part kept for root's and the
    // daemon's own (BusBounds::kTaskBroadcastsKeptDivisor), which another
    // requester's loop then never holds back.
    bool hasRoom(Kind kind, bool rootOrDaemon) const;
    // Whether the bus must be asked again: broadcasts left since it was, or
    // they wait.
    bool watched() const;
    // What the bus holds of the broadcasts, as last told and sent since.
    qint64 held() const;
    // Whether the announcements wait while the bus holds this much of the
    // broadcasts.
    bool fills(qint64 held) const { return held >= m_bounds.announcements; }

    // What was broadcast so far, as the bus is asked.
    qint64 sentSoFar() const;
    // The bus held this much of the broadcasts when it was asked, which was
    // when sentSoFar() told sentWhenAsked.
    void told(qint64 held, qint64 sentWhenAsked);
    // Called, under the hold's lock, when a broadcast leaves while nobody
    // looks; null to stop it.
    void onUnwatchedSend(std::function<void()> wake);

private:
    qint64 heldLocked() const;

    const Bounds m_bounds;
    mutable QMutex m_mutex;
    qint64 m_sent = 0;
    qint64 m_held = 0;
    qint64 m_sentWhenAsked = 0;
    bool m_woken = false;
    std::function<void()> m_wake;
};

} // namespace AppStore
