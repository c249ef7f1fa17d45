/*
 * Keeps per-connection accounts of the bytes the daemon has queued for the bus, by caller and by
 * user. send notes each message and either enqueues it at once on the connection's thread, or
 * counts it as on the way and posts enqueue there. enqueue appends to a first-in, first-out list
 * and hands the message to Qt under m_mutex. Readers call settle, which compares the noted total
 * with the library's queue size and drains the oldest entries by the difference, or books an
 * excess as nobody's.
 */
#include "outgoing_ledger.h"

#include "bus_bounds.h"
#include "bus_connection_limits.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QThread>

#include <map>
#include <memory>

namespace AppStore {

namespace {

// Guards the static ledger map in of, which any thread may call.
QMutex ledgersMutex;

} // namespace

OutgoingLedger &OutgoingLedger::of(const QDBusConnection &connection)
{
    // Keyed by connection name. Entries are never removed, so the returned reference stays valid
    // for the process.
    static std::map<QString, std::unique_ptr<OutgoingLedger>> ledgers;
    QMutexLocker locker(&ledgersMutex);
    std::unique_ptr<OutgoingLedger> &ledger = ledgers[connection.name()];
    if (!ledger)
        ledger.reset(new OutgoingLedger(connection));
    return *ledger;
}

OutgoingLedger::OutgoingLedger(const QDBusConnection &connection)
    : m_connection(connection)
{}

qint64 OutgoingLedger::userKey(const Owner &owner)
{
    // No sender means a broadcast, which is nobody's; a sender whose user is not yet known goes
    // under kUnknownUser.
    if (owner.sender.isEmpty())
        return kNobody;
    return owner.userKnown ? qint64(owner.uid) : kUnknownUser;
}

void OutgoingLedger::send(const QDBusMessage &message, const Owner &owner, qint64 bytes)
{
    const Entry entry{owner.sender, userKey(owner), bytes};
    QObject *busSide = m_connection.interface();
    // With no interface object, or already on its thread, the message is sent and counted straight
    // away.
    if (!busSide || busSide->thread() == QThread::currentThread()) {
        enqueue(entry, message, false);
        return;
    }
    {
        QMutexLocker locker(&m_mutex);
        // Counted before posting so readers see it meanwhile. enqueue then moves it from
        // on-the-way without adding it again.
        m_onTheWayBytes += bytes;
        add(entry, bytes);
    }
    // Qt would hand it to the connection's thread too; there it joins the
    // queue in the order it is noted.
    QMetaObject::invokeMethod(
        busSide, [this, entry, message] { enqueue(entry, message, true); }, Qt::QueuedConnection);
}

void OutgoingLedger::enqueue(const Entry &entry, const QDBusMessage &message, bool onTheWay)
{
    // Sent under the lock: a look at the library's queue finds it in both
    // or in neither.
    QMutexLocker locker(&m_mutex);
    if (onTheWay)
        m_onTheWayBytes -= entry.bytes;
    else
        add(entry, entry.bytes);
    // Consecutive entries of the same sender and user merge: two 100-byte replies to one caller
    // become one 200-byte entry.
    if (!m_queue.empty() && m_queue.back().sender == entry.sender &&
        m_queue.back().user == entry.user)
        m_queue.back().bytes += entry.bytes;
    else
        m_queue.push_back(entry);
    m_queueBytes += entry.bytes;
    m_connection.send(message);
}

void OutgoingLedger::add(const Entry &entry, qint64 bytes)
{
    if (!entry.sender.isEmpty()) {
        qint64 &ofSender = m_bySender[entry.sender];
        ofSender += bytes;
        // Totals at zero or below are removed, so the hashes hold only owners with bytes
        // outstanding.
        if (ofSender <= 0)
            m_bySender.remove(entry.sender);
    }
    qint64 &ofUser = m_byUser[entry.user];
    ofUser += bytes;
    if (ofUser <= 0)
        m_byUser.remove(entry.user);
}

void OutgoingLedger::settle()
{
    if (m_settled.isValid() && !m_settled.hasExpired(BusBounds::kOutgoingSampleMs))
        return;
    m_settled.start();
    // For example, with 1000 bytes noted and the library holding 600, gone is 400. An oldest entry
    // of 300 is popped, and the next is cut by 100.
    qint64 gone = m_queueBytes - BusConnectionLimits::outgoingBytes(m_connection);
    if (gone < 0) {
        // What the bus library queued itself, or more than was counted of
        // the daemon's messages.
        const Entry surplus{QString(), kNobody, -gone};
        m_queue.push_back(surplus);
        m_queueBytes += surplus.bytes;
        add(surplus, surplus.bytes);
        return;
    }
    while (gone > 0 && !m_queue.empty()) {
        Entry &oldest = m_queue.front();
        const qint64 taken = qMin(gone, oldest.bytes);
        add(oldest, -taken);
        oldest.bytes -= taken;
        m_queueBytes -= taken;
        gone -= taken;
        if (oldest.bytes == 0)
            m_queue.pop_front();
    }
}

qint64 OutgoingLedger::ofUser(qint64 user)
{
    QMutexLocker locker(&m_mutex);
    settle();
    return m_byUser.value(user);
}

qint64 OutgoingLedger::queuedFor(const QString &sender)
{
    QMutexLocker locker(&m_mutex);
    settle();
    return m_bySender.value(sender);
}

qint64 OutgoingLedger::queuedForUser(uid_t uid)
{
    return ofUser(qint64(uid));
}

qint64 OutgoingLedger::queuedForUnknownUsers()
{
    return ofUser(kUnknownUser);
}

qint64 OutgoingLedger::queued()
{
    QMutexLocker locker(&m_mutex);
    settle();
    return m_queueBytes + m_onTheWayBytes;
}

} // namespace AppStore
