/*
 * Tests a CallBounds ledger row by row. Each row builds a fresh ledger, caps its whole with
 * limitCallsTo, and counts every held call into it one by one. It then asks whether one more call
 * of a given room, uid and size fits. A fitting call needs room in the room and, where isUsersRoom
 * marks the room as a user's, room in that user's share. A second case fills one user's call share
 * and uncounts the same calls, expecting the user's calls and the room's bytes back at zero.
 */
#include "dbus/call_bounds.h"

#include <QTest>

#include <vector>

using AppStore::CallBounds;
namespace BusBounds = AppStore::BusBounds;

namespace {

// Calls already held: count calls of bytes each in room for uid.
struct Held
{
    CallBounds::Room room;
    uid_t uid;
    // Not a batch size: oneMoreCall makes one count() call per unit, so a row holding thousands of
    // calls makes thousands of counts.
    int count;
    qint64 bytes;
};

// The size used where a row is decided by counts of calls rather than by bytes.
constexpr qint64 kSmall = 100;
constexpr uid_t kSeat = 1000;
// The calls kept back for each of the two kept rooms, root's and the seat user's; rows derive the
// others' share from it.
constexpr int kKept = BusBounds::kMaxCalls / BusBounds::kKeptRoomDivisor;

} // namespace

// Needed so that these types can be test-data columns and be read back with QFETCH.
Q_DECLARE_METATYPE(std::vector<Held>)
Q_DECLARE_METATYPE(CallBounds::Room)

// Whether one more call fits, after what others hold: one row per rule.
class TestCallBounds : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void oneMoreCall_data()
    {
        // Passed to limitCallsTo; most rows use BusBounds::kMaxCalls, and the last two rows a low
        // whole of 64.
        QTest::addColumn<int>("limit");
        QTest::addColumn<std::vector<Held>>("held");
        QTest::addColumn<CallBounds::Room>("room");
        QTest::addColumn<uid_t>("uid");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<bool>("fits");

        // Gives users 1 to users each a full kMaxCallsPerUser share of small calls in the others'
        // room.
        const auto others = [](int users) {
            std::vector<Held> held;
            for (int user = 1; user <= users; ++user)
                held.push_back(
                    {CallBounds::OthersRoom, uid_t(user), BusBounds::kMaxCallsPerUser, kSmall});
            return held;
        };
        // What is left for everyone else once both kept rooms are set aside; holding exactly rest
        // fills the others' share.
        const int rest = BusBounds::kMaxCalls - 2 * kKept;
        QTest::newRow("a user's share in calls")
            << BusBounds::kMaxCalls << others(1) << CallBounds::OthersRoom << uid_t(1) << kSmall
            << false;
        QTest::newRow("another user beside it")
            << BusBounds::kMaxCalls << others(1) << CallBounds::OthersRoom << uid_t(2) << kSmall
            << true;
        QTest::newRow("a user's share in bytes")
            << BusBounds::kMaxCalls
            << std::vector<Held>{{CallBounds::OthersRoom, 1, 1, BusBounds::kMaxBytesPerUser}}
            << CallBounds::OthersRoom << uid_t(1) << qint64(1) << false;
        QTest::newRow("others never take the kept rooms")
            << BusBounds::kMaxCalls << std::vector<Held>{{CallBounds::OthersRoom, 1, rest, kSmall}}
            << CallBounds::OthersRoom << uid_t(2) << kSmall << false;
        QTest::newRow("root keeps its room")
            << BusBounds::kMaxCalls << std::vector<Held>{{CallBounds::OthersRoom, 1, rest, kSmall}}
            << CallBounds::RootRoom << uid_t(0) << kSmall << true;
        QTest::newRow("the seat user keeps its room")
            << BusBounds::kMaxCalls << std::vector<Held>{{CallBounds::OthersRoom, 1, rest, kSmall}}
            << CallBounds::SeatRoom << kSeat << kSmall << true;
        // rest - 10 others plus kKept + 10 seat calls hold kMaxCalls - kKept, so one more seat
        // call would reach into root's kept room.
        QTest::newRow("the seat user never takes root's room")
            << BusBounds::kMaxCalls
            << std::vector<Held>{{CallBounds::OthersRoom, 1, rest - 10, kSmall},
                                 {CallBounds::SeatRoom, kSeat, kKept + 10, kSmall}}
            << CallBounds::SeatRoom << kSeat << kSmall << false;
        // Root's kept room is full, but calls remain free in the whole, so root still fits.
        QTest::newRow("root past its room takes what is free")
            << BusBounds::kMaxCalls << std::vector<Held>{{CallBounds::RootRoom, 0, kKept, kSmall}}
            << CallBounds::RootRoom << uid_t(0) << kSmall << true;
        QTest::newRow("unknown users take half at most")
            << BusBounds::kMaxCalls
            << std::vector<Held>{{CallBounds::UnknownRoom, 0, BusBounds::kMaxCalls / 2, kSmall}}
            << CallBounds::UnknownRoom << uid_t(0) << kSmall << false;
        // rest - 10 others plus 10 unknown calls fill the others' share, which unknown callers
        // also draw on.
        QTest::newRow("unknown users never take the kept rooms")
            << BusBounds::kMaxCalls
            << std::vector<Held>{{CallBounds::OthersRoom, 1, rest - 10, kSmall},
                                 {CallBounds::UnknownRoom, 0, 10, kSmall}}
            << CallBounds::UnknownRoom << uid_t(0) << kSmall << false;
        // Calls of exactly kMaxWaitingCallBytes still wait even beside a full others' share.
        QTest::newRow("a small call always waits")
            << BusBounds::kMaxCalls
            << std::vector<Held>{{CallBounds::OthersRoom, 1, rest, kSmall},
                                 {CallBounds::WaitingRoom, 0, 1, BusBounds::kMaxBytes / 8}}
            << CallBounds::WaitingRoom << uid_t(0) << BusBounds::kMaxWaitingCallBytes << true;
        QTest::newRow("a big one within the waiting room's bytes")
            << BusBounds::kMaxCalls
            << std::vector<Held>{{CallBounds::WaitingRoom, 0, 1, BusBounds::kMaxBytes / 8}}
            << CallBounds::WaitingRoom << uid_t(0) << BusBounds::kMaxWaitingCallBytes + 1 << false;
        QTest::newRow("one waiting call per connection the bus allows")
            << BusBounds::kMaxCalls
            << std::vector<Held>{{CallBounds::WaitingRoom, 0, BusBounds::kMaxWaitingCalls, 1}}
            << CallBounds::WaitingRoom << uid_t(0) << qint64(1) << false;
        QTest::newRow("small calls wait behind a sender's first")
            << BusBounds::kMaxCalls
            << std::vector<Held>{{CallBounds::OthersRoom, 1, rest, kSmall},
                                 {CallBounds::WaitingRoom, 0, 1, kSmall}}
            << CallBounds::WaitingBehind << uid_t(0) << BusBounds::kMaxWaitingCallBytes << true;
        QTest::newRow("big ones do not")
            << BusBounds::kMaxCalls << std::vector<Held>{{CallBounds::WaitingRoom, 0, 1, kSmall}}
            << CallBounds::WaitingBehind << uid_t(0) << BusBounds::kMaxWaitingCallBytes + 1
            << false;
        QTest::newRow("calls behind are bounded over all senders")
            << BusBounds::kMaxCalls
            << std::vector<Held>{{CallBounds::WaitingBehind, 0,
                                  BusBounds::kMaxWaitingCallsBehindAll, 1}}
            << CallBounds::WaitingBehind << uid_t(0) << qint64(1) << false;
        // The call waiting behind counts toward the waiting room's calls, so with kMaxWaitingCalls
        // - 1 waiting the room is already full.
        QTest::newRow("and they never grow the waiting room")
            << BusBounds::kMaxCalls
            << std::vector<Held>{{CallBounds::WaitingRoom, 0, BusBounds::kMaxWaitingCalls - 1, 1},
                                 {CallBounds::WaitingBehind, 0, 1, 1}}
            << CallBounds::WaitingRoom << uid_t(0) << qint64(1) << false;
        // These rows take each kept room as 8 calls at this whole, so 64 - 2 * 8 others fill it
        // for uid 2.
        QTest::newRow("a low open-file limit lowers the whole")
            << 64 << std::vector<Held>{{CallBounds::OthersRoom, 1, 64 - 2 * 8, kSmall}}
            << CallBounds::OthersRoom << uid_t(2) << kSmall << false;
        QTest::newRow("and keeps root's room in it")
            << 64 << std::vector<Held>{{CallBounds::OthersRoom, 1, 64 - 2 * 8, kSmall}}
            << CallBounds::RootRoom << uid_t(0) << kSmall << true;
    }

    void oneMoreCall()
    {
        QFETCH(int, limit);
        QFETCH(std::vector<Held>, held);
        QFETCH(CallBounds::Room, room);
        QFETCH(uid_t, uid);
        QFETCH(qint64, bytes);
        QFETCH(bool, fits);
        CallBounds bounds;
        bounds.limitCallsTo(limit);
        // Each Held entry expands into count separate calls of its bytes, all in its room and
        // under its uid.
        for (const Held &calls : held)
            for (int i = 0; i < calls.count; ++i)
                bounds.count(calls.room, calls.uid, calls.bytes);
        // Rooms that isUsersRoom does not mark skip the per-user check, so their rows rest on
        // roomFits alone.
        const bool userFits = !CallBounds::isUsersRoom(room) || bounds.userFits(uid, bytes);
        QCOMPARE(bounds.roomFits(room, bytes) && userFits, fits);
    }

    // What is let go is free again, to the last call of a user.
    void letGoIsFreeAgain()
    {
        CallBounds bounds;
        for (int i = 0; i < BusBounds::kMaxCallsPerUser; ++i)
            bounds.count(CallBounds::OthersRoom, 1, kSmall);
        // kMaxCallsPerUser calls fill user 1's share, as in the row on a user's share in calls.
        QVERIFY(!bounds.userFits(1, kSmall));
        for (int i = 0; i < BusBounds::kMaxCallsPerUser; ++i)
            bounds.uncount(CallBounds::OthersRoom, 1, kSmall);
        QCOMPARE(bounds.ofUser(1).calls, 0);
        QCOMPARE(bounds.ofRoom(CallBounds::OthersRoom).bytes, 0);
        // With every call uncounted, even a call of the whole per-user byte share fits again.
        QVERIFY(bounds.userFits(1, BusBounds::kMaxBytesPerUser));
    }
};

QTEST_GUILESS_MAIN(TestCallBounds)
#include "tst_call_bounds.moc"
