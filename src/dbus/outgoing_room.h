#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>

#include <sys/types.h>

namespace AppStore {

// Whether the connection has room for what working a user's call adds to
// what it has queued for the bus, and the senders whose calls wait for that
// room. The queue leaves first in, first out, as fast as the bus takes it:
// a user whose answers fill it (OutgoingLedger) waits until the bus has
// taken them, and no other user waits behind them for long. While the bus
// takes nothing of the connection (its own bound for peers that do not read
// is reached), the calls of those whose answers are queued wait within their
// bounds, and what the daemon queues, replies included, stays bounded. The
// queue's size is read under the bus library's lock, which the bus thread
// holds while it reads: for a flood's calls it is looked at afresh only
// every few milliseconds.
class OutgoingRoom
{
public:
    // Whose call it is: a user, or a caller whose user is not known yet.
    // Root's and the seat user's are kept going while others fill the queue.
    struct User
    {
        bool known = false;
        uid_t uid = 0;
        bool kept = false;
    };
    // Told the senders that waited, once there is room for them again.
    using RoomAgain = std::function<void(const QSet<QString> &keys)>;

    explicit OutgoingRoom(RoomAgain roomAgain);

    // Whether a call of user must wait for the bus to take what connection
    // has queued.
    bool holdsBack(const QDBusConnection &connection, const User &user) const;
    // key's calls, of user, wait until connection has room for them.
    void waitFor(const QString &key, const QDBusConnection &connection, const User &user);
    void forget(const QString &key) { m_waiting.remove(key); }
    void clear();

private:
    void poll();

    RoomAgain m_roomAgain;
    QDBusConnection m_connection{QString()};
    QHash<QString, User> m_waiting;
    QTimer m_poll;
};

} // namespace AppStore
