#pragma once

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QString>

#include <sys/types.h>

#include <deque>

class QDBusMessage;

namespace AppStore {

// Whose bytes the daemon's connection has queued for the bus. The bus
// library tells only how much its queue holds, and writes it first in,
// first out: so every message the daemon sends on the connection goes in
// through here, noted in the order it joins that queue with the caller it is
// for, and what the queue no longer holds are the oldest noted bytes.
// Messages sent from another thread join the queue on the connection's own
// thread, where Qt sends them: they are noted as on their way until then,
// and counted as queued meanwhile. Broadcasts are nobody's; what the bus
// library sent itself (an error for a call it could not deliver) is counted
// as nobody's where it is found. One ledger per connection, for the life of
// the process; any thread.
class OutgoingLedger
{
public:
    // Who a message is for: a caller (its unique name), with its user once
    // known; nobody for a broadcast.
    struct Owner
    {
        QString sender;
        bool userKnown = false;
        uid_t uid = 0;

        static Owner nobody() { return Owner(); }
    };

    static OutgoingLedger &of(const QDBusConnection &connection);

    // Sends message, of about bytes, for owner.
    void send(const QDBusMessage &message, const Owner &owner, qint64 bytes);

    // What is queued, or on its way to the queue: for one caller, for uid's
    // callers, for the callers whose user was not known when they were sent
    // to, in all. Read afresh at most every BusBounds::kOutgoingSampleMs.
    qint64 queuedFor(const QString &sender);
    qint64 queuedForUser(uid_t uid);
    qint64 queuedForUnknownUsers();
    qint64 queued();

private:
    explicit OutgoingLedger(const QDBusConnection &connection);

    // An owner's user as a key: a uid, or one of these.
    static constexpr qint64 kUnknownUser = -1;
    static constexpr qint64 kNobody = -2;
    static qint64 userKey(const Owner &owner);

    struct Entry
    {
        QString sender;
        qint64 user = kNobody;
        qint64 bytes = 0;
    };

    void add(const Entry &entry, qint64 bytes);
    // Joins the queue, on the connection's thread; onTheWay when it was
    // counted already.
    void enqueue(const Entry &entry, const QDBusMessage &message, bool onTheWay);
    // Takes out what the bus library no longer holds.
    void settle();
    qint64 ofUser(qint64 user);

    QDBusConnection m_connection;
    QMutex m_mutex;
    std::deque<Entry> m_queue;
    qint64 m_queueBytes = 0;
    qint64 m_onTheWayBytes = 0;
    // Queued and on the way, by caller and by user.
    QHash<QString, qint64> m_bySender;
    QHash<qint64, qint64> m_byUser;
    QElapsedTimer m_settled;
};

} // namespace AppStore
