#pragma once

#include "dbus/broadcast_hold.h"
#include "dbus/outgoing_ledger.h"
#include "dbus/seat_user.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <sys/types.h>

#include <memory>

class QDBusMessage;

namespace AppStore {

// What the bus holds unread of the daemon's answers, by caller and user, as
// the bus daemon tells it and as sent since. The bus keeps what a peer does
// not read (up to that peer's own bound) and counts it against the daemon's
// connection, whose reading it stops once that passes the daemon's bound: a
// few connections that never read big answers, or never read their
// refusals, would make the daemon deaf to everyone. So every message the
// daemon sends a caller leaves through answer() and is counted, refusals
// too. A caller, or a user over all its connections, with more than
// BusBounds::kMaxUnreadBytesPerUser unread is refused until the bus has
// passed it on; while the users other than root and the seat's together
// leave more than BusBounds::kMaxUnreadBytesOfOthers unread, so is each of
// them who leaves more than BusBounds::kMaxUnreadBytesOfAReader. Once a user
// beyond a bound was sent BusBounds::kUnreadRefusalRoom more, its calls are
// dropped unanswered, as the bus does to a peer whose queue is full.
//
// While it answers callers the daemon looks at its own connection every
// BusBounds::kUnreadLookMs, on the side connection (never on the one the bus
// may have stopped reading) and without waiting; only when the bus holds much
// of it are the callers looked at, a question each, and the login manager
// asked who sits at the seat. What was sent before a caller's look and has
// left the daemon's own queue (OutgoingLedger) is then in the bus's figure,
// which counts whatever the bus holds for that connection: of it, no more is
// taken as the daemon's than the daemon sent since the caller last read.
// Where the bus does not tell (its statistics interface missing or denied),
// this says so once and bounds only what was sent since the last look that
// answered.
//
// What the bus holds of the connection beyond what the callers leave unread
// is the broadcasts' (BroadcastHold): the looks go on while broadcasts leave
// or wait, callers or not. What a caller was sent and not looked at since,
// while the bus held little, is taken as still held by it, not by the
// broadcasts' listeners, until the bus holds less of the daemon or the
// caller is looked at: it is, once that could make the broadcasts wait.
class UnreadReplies : public QObject
{
    Q_OBJECT
public:
    // What a call of a caller gets for what its user leaves unread.
    enum class Verdict { Answered, OwnUnread, UnreadTogether, Dropped };

    // The broadcasts wait past bounds of what the bus holds of them.
    explicit UnreadReplies(const BroadcastHold::Bounds &broadcastBounds = BroadcastHold::daemons(),
                           QObject *parent = nullptr);
    ~UnreadReplies() override;

    // What the bus holds of the broadcasts sent on connection, as the looks
    // find it.
    std::shared_ptr<BroadcastHold> watchBroadcasts(const QDBusConnection &connection);

    Verdict verdictOn(const QDBusConnection &connection, const QString &sender);
    // The text of a refusal for verdict.
    static QString refusalText(Verdict verdict);
    // Sends message to sender of connection, counted as its caller's; false
    // when its caller is beyond its bound: then nothing is sent, and that is
    // logged within the caller's budget.
    bool answer(const QDBusConnection &connection, const QString &sender,
                const QDBusMessage &message);
    // Whether the bus's answer to a look says that it does not tell, for
    // good: its statistics interface missing or denied. Any other error, as
    // a bus too busy to answer in time, leaves the next look to ask again.
    static bool saysUnavailable(const QDBusMessage &answer);

    // Whether sender's user must be known before it is answered: the callers
    // whose user is not known share a small budget between them, and may be
    // among the users who leave too much unread together.
    bool mustKnowUser(const QDBusConnection &connection, const QString &sender) const;
    // What the callers of uid known to be its leave unread, as last counted.
    qint64 ofUser(uid_t uid) const { return m_byUser.value(uid); }
    // sender has left the bus, which dropped what it held.
    void left(const QString &sender);

private:
    struct Unread
    {
        qint64 atBus = 0;
        qint64 sinceLook = 0;
        // sinceLook when the bus was last asked about the caller.
        qint64 asked = 0;
        // A question about its user is out.
        bool userAsked = false;
        // Counted in its user's sum, not in that of unknown users.
        bool attributed = false;
        // What it was sent while beyond a bound, its user not known.
        qint64 refused = 0;
        // What it was sent before looks that did not look at it, and may
        // still hold: not the broadcasts'. Never judged as its unread.
        qint64 mayHold = 0;
    };

    // Counts bytes sent to sender; whose they are, for the outgoing queue.
    OutgoingLedger::Owner count(const QDBusConnection &connection, const QString &sender,
                                qint64 bytes);
    // What was counted of caller and has left the daemon's own queue.
    qint64 leftTheDaemon(const QString &sender, const Unread &caller) const;
    // Moves what caller holds into its user's sum once that is known.
    bool userOf(const QString &sender, Unread &caller, uid_t &uid);
    void addToUser(uid_t uid, qint64 bytes);
    bool isSeatUser(uid_t uid) const { return m_seat.is(uid); }
    // Whether the users other than root and the seat's leave too much unread.
    bool othersAreOver() const;
    // The verdict on a call of sender; refused, when it is refused, the
    // tally of what its user was sent since.
    Verdict judge(const QDBusConnection &connection, const QString &sender, qint64 *&refused);
    // The bound a call of caller meets, whose user is uid when known.
    Verdict boundMet(const Unread &caller, bool known, uid_t uid) const;

    void recount();
    // Whether a caller holds what the looks must follow: an answer sent
    // since the last look, or more than the bus passed on.
    bool callersToWatch() const;
    // Forgets a caller that only may hold what it was sent, to track
    // another; false when there is none.
    bool forgetOneThatMayHold();
    // The callers are looked at one by one: the bus holds much of the
    // daemon, or enough for the broadcasts to wait were it theirs.
    bool mustLookAtCallers() const;
    void look();
    // Tells the broadcasts' hold what the bus holds of the connection beyond
    // what the callers leave unread.
    void toldOfBroadcasts();
    void ownLooked(const QDBusMessage &reply);
    void callerLooked(const QString &sender, const QDBusMessage &reply);
    void lookedAtAll();

    QDBusConnection m_connection{QString()};
    QTimer m_timer;
    bool m_unavailable = false;
    bool m_looking = false;
    int m_waiting = 0;
    QHash<QString, Unread> m_callers;
    // The sums of m_callers by user, and of those whose user is not known,
    // as of the last look and what was sent since.
    QHash<uid_t, qint64> m_byUser;
    qint64 m_ofUnknownUsers = 0;
    // The sum of m_byUser without root's.
    qint64 m_ofUsers = 0;
    // What each user was sent while beyond a bound.
    QHash<uid_t, qint64> m_refusedOfUser;
    SeatUser m_seat;
    std::shared_ptr<BroadcastHold> m_broadcasts;
    // What the bus held of the connection, and what was broadcast so far,
    // at the last look.
    qint64 m_ownAtBus = 0;
    qint64 m_broadcastWhenAsked = 0;
};

} // namespace AppStore
