/*
 * Estimates what the bus holds of the daemon's broadcasts as the last figure given to told() plus
 * the bytes sent() has counted since. hasRoom() compares that estimate with a bound for each kind.
 * sent() fires the wake callback only on the first send after each told(). One mutex guards all of
 * this state.
 */
#include "broadcast_hold.h"

#include <utility>

namespace AppStore {

BroadcastHold::BroadcastHold(const Bounds &bounds)
    : m_bounds(bounds)
{}

void BroadcastHold::sent(qint64 bytes)
{
    QMutexLocker locker(&m_mutex);
    m_sent += bytes;
    if (m_woken || !m_wake)
        return;
    m_woken = true;
    m_wake();
}

bool BroadcastHold::hasRoom(Kind kind, bool rootOrDaemon) const
{
    qint64 bound = m_bounds.announcements;
    if (kind == Kind::TaskEvent) {
        bound = m_bounds.taskEvents;
        // Requesters other than root and the daemon lose one divisor-th of the task bound: with a
        // divisor of 4 and a bound of 1000 they stop at 750, while root goes on to 1000.
        if (!rootOrDaemon)
            bound -= bound / BusBounds::kTaskBroadcastsKeptDivisor;
    }
    QMutexLocker locker(&m_mutex);
    return heldLocked() < bound;
}

qint64 BroadcastHold::heldLocked() const
{
    // Each listener that does not read holds what was sent since, at least
    // once.
    return m_held + (m_sent - m_sentWhenAsked);
}

qint64 BroadcastHold::held() const
{
    QMutexLocker locker(&m_mutex);
    return heldLocked();
}

bool BroadcastHold::watched() const
{
    QMutexLocker locker(&m_mutex);
    return m_sent != m_sentWhenAsked || fills(heldLocked());
}

qint64 BroadcastHold::sentSoFar() const
{
    QMutexLocker locker(&m_mutex);
    return m_sent;
}

void BroadcastHold::told(qint64 held, qint64 sentWhenAsked)
{
    QMutexLocker locker(&m_mutex);
    m_held = held;
    m_sentWhenAsked = sentWhenAsked;
    // What leaves from now on wakes the looks again once they stop.
    m_woken = false;
}

void BroadcastHold::onUnwatchedSend(std::function<void()> wake)
{
    QMutexLocker locker(&m_mutex);
    m_wake = std::move(wake);
}

} // namespace AppStore
