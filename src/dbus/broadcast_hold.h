#pragma once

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
// asked. Past BusBounds::kMaxHeldBroadcastBytes, broadcasts wait in the
// outbox (BroadcastOutbox). Any thread.
class BroadcastHold
{
public:
    // Broadcasts of bytes leave; the first while nobody looks wakes the
    // looks.
    void sent(qint64 bytes);
    // Whether a broadcast may leave now.
    bool hasRoom() const;
    // Whether the bus must be asked again: broadcasts left since it was, or
    // they wait.
    bool watched() const;

    // What was broadcast so far, as the bus is asked.
    qint64 sentSoFar() const;
    // The bus held this much of the broadcasts when it was asked, which was
    // when sentSoFar() told sentWhenAsked.
    void told(qint64 held, qint64 sentWhenAsked);
    // Called, under the hold's lock, when a broadcast leaves while nobody
    // looks; null to stop it.
    void onUnwatchedSend(std::function<void()> wake);

private:
    bool isFull() const;

    mutable QMutex m_mutex;
    qint64 m_sent = 0;
    qint64 m_held = 0;
    qint64 m_sentWhenAsked = 0;
    bool m_woken = false;
    std::function<void()> m_wake;
};

} // namespace AppStore
