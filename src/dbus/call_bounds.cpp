/*
 * Counts the calls held and their bytes by room and by user, and tells whether one more call fits.
 * The call queue asks roomFits and userFits before it holds a call, then calls count when it holds
 * it and uncount with the same room, uid and bytes when it lets it go, which keeps the tallies
 * balanced. Root's room and the seat user's room each keep a part of the whole that the other
 * rooms cannot take while it is unused.
 */
#include "call_bounds.h"

#include <QtGlobal>

namespace AppStore {

bool CallBounds::fits(const Usage &usage, int maxCalls, qint64 maxBytes, qint64 bytes)
{
    // The call count must be below maxCalls before the new call, so at most maxCalls are held; the
    // bytes include the new call: with 100 bytes allowed and 60 held, a call of 40 fits and one of
    // 41 does not.
    return usage.calls < maxCalls && usage.bytes + bytes <= maxBytes;
}

bool CallBounds::senderMayAwait(const Usage &awaiting, qint64 bytes)
{
    return fits(awaiting, BusBounds::kMaxCallsPerUser, BusBounds::kMaxBytesPerUser, bytes);
}

bool CallBounds::senderMayWait(int waiting)
{
    return waiting <= BusBounds::kMaxWaitingCallsBehind;
}

void CallBounds::limitCallsTo(int calls)
{
    // Clamped between one call and kMaxCalls, so a zero or negative request still allows one call.
    m_maxCalls = qBound(1, calls, BusBounds::kMaxCalls);
}

bool CallBounds::roomFits(Room room, qint64 bytes) const
{
    // A small first call always has a place; a bigger one, and one behind
    // it, while the room has.
    const qint64 waitingBytes = m_rooms[WaitingRoom].bytes + m_rooms[WaitingBehind].bytes;
    // Together the two waiting rooms take bytes only up to the same part of the whole that a kept
    // room reserves.
    const bool waitingRoomHas =
        waitingBytes + bytes <= BusBounds::kMaxBytes / BusBounds::kKeptRoomDivisor;
    const int waitingCalls = m_rooms[WaitingRoom].calls + m_rooms[WaitingBehind].calls;
    if (room == WaitingRoom)
        return waitingCalls < BusBounds::kMaxWaitingCalls &&
               (bytes <= BusBounds::kMaxWaitingCallBytes || waitingRoomHas);
    if (room == WaitingBehind)
        return waitingCalls < BusBounds::kMaxWaitingCalls &&
               m_rooms[room].calls < BusBounds::kMaxWaitingCallsBehindAll &&
               bytes <= BusBounds::kMaxWaitingCallBytes && waitingRoomHas;
    // Calls of unknown users must also fit their room's own part of calls and bytes, which is
    // never less than one call.
    if (room == UnknownRoom &&
        !fits(m_rooms[room], qMax(1, m_maxCalls / BusBounds::kUnknownRoomDivisor),
              BusBounds::kMaxBytes / BusBounds::kUnknownRoomDivisor, bytes))
        return false;
    // What root's and the seat user's rooms have not used stays theirs.
    const int keptCalls = qMax(1, m_maxCalls / BusBounds::kKeptRoomDivisor);
    const qint64 keptBytes = BusBounds::kMaxBytes / BusBounds::kKeptRoomDivisor;
    int calls = m_maxCalls;
    qint64 allBytes = BusBounds::kMaxBytes;
    Usage held;
    // Only these four rooms count against the whole; the waiting rooms are bounded apart, above.
    for (const Room counted : {RootRoom, SeatRoom, OthersRoom, UnknownRoom}) {
        held.calls += m_rooms[counted].calls;
        held.bytes += m_rooms[counted].bytes;
        // Each kept room other than the one asked about holds back what it has not used: with
        // keptCalls 8 and 3 calls in the seat room, a call for the others' room sees 5 fewer calls
        // in all. A room at or over its part holds back nothing.
        if (isUsersRoom(counted) && counted != OthersRoom && counted != room) {
            calls -= qMax(0, keptCalls - m_rooms[counted].calls);
            allBytes -= qMax<qint64>(0, keptBytes - m_rooms[counted].bytes);
        }
    }
    return fits(held, calls, allBytes, bytes);
}

bool CallBounds::userFits(uid_t uid, qint64 bytes) const
{
    return fits(m_users.value(uid), BusBounds::kMaxCallsPerUser, BusBounds::kMaxBytesPerUser,
                bytes);
}

void CallBounds::count(Room room, uid_t uid, qint64 bytes)
{
    m_rooms[room].calls += 1;
    m_rooms[room].bytes += bytes;
    if (!isUsersRoom(room))
        return;
    // Only calls in a user's room are charged to the uid; unknown and waiting calls are not.
    Usage &share = m_users[uid];
    share.calls += 1;
    share.bytes += bytes;
}

void CallBounds::uncount(Room room, uid_t uid, qint64 bytes)
{
    m_rooms[room].calls -= 1;
    m_rooms[room].bytes -= bytes;
    if (!isUsersRoom(room))
        return;
    const auto share = m_users.find(uid);
    if (share == m_users.end())
        return;
    share->calls -= 1;
    share->bytes -= bytes;
    // A user's entry is dropped once its calls reach zero, so the table holds only users with
    // calls held.
    if (share->calls <= 0)
        m_users.erase(share);
}

} // namespace AppStore
