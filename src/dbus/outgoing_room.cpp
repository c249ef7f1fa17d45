/*
 * Decides whether a user's calls must wait for the bus to drain the connection's queue, and
 * releases waiting senders once there is room. waitFor records a sender key with its user and
 * starts the poll timer. poll rechecks each key with holdsBack, hands the freed keys to the
 * callback, and stops the timer once none wait.
 */
#include "outgoing_room.h"

#include "bus_bounds.h"
#include "outgoing_ledger.h"

namespace AppStore {

OutgoingRoom::OutgoingRoom(RoomAgain roomAgain)
    : m_roomAgain(std::move(roomAgain))
{
    m_poll.setInterval(BusBounds::kRoomPollMs);
    QObject::connect(&m_poll, &QTimer::timeout, [this] { poll(); });
}

bool OutgoingRoom::holdsBack(const QDBusConnection &connection, const User &user) const
{
    OutgoingLedger &ledger = OutgoingLedger::of(connection);
    const qint64 queued =
        user.known ? ledger.queuedForUser(user.uid) : ledger.queuedForUnknownUsers();
    // Going over the per-user bound always holds back. Going over the total bound holds back only
    // a user who is not kept and has something queued, so a user with nothing queued is never held
    // by others' bytes.
    if (queued > BusBounds::kMaxOutgoingBytesPerUser)
        return true;
    return !user.kept && queued > 0 && ledger.queued() > BusBounds::kMaxOutgoingBytes;
}

void OutgoingRoom::waitFor(const QString &key, const QDBusConnection &connection, const User &user)
{
    // The last connection given is the one every waiting key is polled against.
    m_connection = connection;
    m_waiting.insert(key, user);
    if (!m_poll.isActive())
        m_poll.start();
}

void OutgoingRoom::clear()
{
    m_waiting.clear();
    m_poll.stop();
}

void OutgoingRoom::poll()
{
    QSet<QString> again;
    for (auto waiting = m_waiting.begin(); waiting != m_waiting.end();) {
        if (holdsBack(m_connection, *waiting)) {
            ++waiting;
            continue;
        }
        again.insert(waiting.key());
        waiting = m_waiting.erase(waiting);
    }
    if (m_waiting.isEmpty())
        m_poll.stop();
    if (!again.isEmpty())
        m_roomAgain(again);
}

} // namespace AppStore
