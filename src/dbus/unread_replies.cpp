#include "unread_replies.h"

#include "dbus/bus_bounds.h"
#include "dbus/bus_message_size.h"
#include "dbus/caller_check.h"
#include "dbus/caller_identity.h"

#include "common/daemon_log.h"
#include "utils/caller_log_budget.h"
#include "utils/service_bus.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QVariantMap>

#include <algorithm>
#include <iterator>
#include <utility>

namespace AppStore {

namespace {

// Looks that find the users over their bound together come a few times a
// second: their lines have a budget of their own.
const QString kOwnBudget = QStringLiteral("the unread answers");

QDBusMessage statsOf(const QString &name)
{
    QDBusMessage query = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus.Debug.Stats"), QStringLiteral("GetConnectionStats"));
    query << name;
    return query;
}

qint64 statOf(const QDBusMessage &reply, const QString &key)
{
    return qdbus_cast<QVariantMap>(reply.arguments().value(0)).value(key).toLongLong();
}

} // namespace

UnreadReplies::UnreadReplies(const BroadcastHold::Bounds &broadcastBounds, QObject *parent)
    : QObject(parent)
    , m_broadcasts(std::make_shared<BroadcastHold>(broadcastBounds))
{
    m_timer.setInterval(BusBounds::kUnreadLookMs);
    connect(&m_timer, &QTimer::timeout, this, &UnreadReplies::look);
}

UnreadReplies::~UnreadReplies()
{
    m_broadcasts->onUnwatchedSend(nullptr);
}

std::shared_ptr<BroadcastHold> UnreadReplies::watchBroadcasts(const QDBusConnection &connection)
{
    m_connection = connection;
    // Told on the thread the broadcasts leave from.
    m_broadcasts->onUnwatchedSend([this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!m_timer.isActive())
                    m_timer.start();
            },
            Qt::QueuedConnection);
    });
    return m_broadcasts;
}

QString UnreadReplies::refusalText(Verdict verdict)
{
    return verdict == Verdict::UnreadTogether
               ? QStringLiteral("Too many answers of the users together are unread")
               : QStringLiteral("Too many answers of this user are unread");
}

bool UnreadReplies::answer(const QDBusConnection &connection, const QString &sender,
                           const QDBusMessage &message)
{
    qint64 *refused = nullptr;
    const Verdict verdict = judge(connection, sender, refused);
    if (verdict == Verdict::Dropped) {
        BusCaller caller;
        caller.fromBus = true;
        caller.uidKnown = CallerIdentity::knownUserOf(connection, sender, caller.uid);
        if (CallerLogBudget::admit(caller.budget()))
            qCWarning(daemonLogCategory).noquote()
                << "dropped a call of" << sender << "(uid"
                << (caller.uidKnown ? QString::number(caller.uid) : QStringLiteral("not known"))
                << ") unanswered: its user's answers left unread are beyond their bound";
        return false;
    }
    const qint64 bytes = BusMessageSize::ofSent(message, sender);
    if (refused)
        *refused += bytes;
    OutgoingLedger::of(connection).send(message, count(connection, sender, bytes), bytes);
    return true;
}

OutgoingLedger::Owner UnreadReplies::count(const QDBusConnection &connection, const QString &sender,
                                           qint64 bytes)
{
    OutgoingLedger::Owner owner{sender};
    m_connection = connection;
    auto caller = m_callers.find(sender);
    if (caller == m_callers.end()) {
        if (m_callers.size() >= BusBounds::kMaxTrackedCallers && !forgetOneThatMayHold()) {
            owner.userKnown = CallerIdentity::knownUserOf(connection, sender, owner.uid);
            return owner;
        }
        caller = m_callers.insert(sender, Unread());
    }
    // The caller's user takes over what it held before these bytes, which
    // are then added once, to whichever sum it is in.
    owner.userKnown = userOf(sender, *caller, owner.uid);
    caller->sinceLook += bytes;
    if (owner.userKnown) {
        addToUser(owner.uid, bytes);
    } else {
        m_ofUnknownUsers += bytes;
        if (!caller->userAsked &&
            caller->atBus + caller->sinceLook > BusBounds::kAskUserUnreadBytes) {
            caller->userAsked = true;
            // Asked again whenever its user is not known once this answer is
            // in: the bus could not tell, or the sweep of remembered senders
            // forgot it since, and a caller of root must not stay unknown.
            CallerIdentity::ask(connection, sender, this, [this, sender](const CallerIdentity &) {
                const auto asked = m_callers.find(sender);
                if (asked != m_callers.end())
                    asked->userAsked = false;
            });
        }
    }
    if (!m_timer.isActive())
        m_timer.start();
    return owner;
}

qint64 UnreadReplies::leftTheDaemon(const QString &sender, const Unread &caller) const
{
    // The daemon's own queue holds the last bytes sent to the caller.
    return qMax<qint64>(0, caller.sinceLook - OutgoingLedger::of(m_connection).queuedFor(sender));
}

bool UnreadReplies::userOf(const QString &sender, Unread &caller, uid_t &uid)
{
    if (!CallerIdentity::knownUserOf(m_connection, sender, uid))
        return false;
    if (!caller.attributed) {
        caller.attributed = true;
        m_ofUnknownUsers -= caller.atBus + caller.sinceLook;
        addToUser(uid, caller.atBus + caller.sinceLook);
    }
    return true;
}

void UnreadReplies::addToUser(uid_t uid, qint64 bytes)
{
    m_byUser[uid] += bytes;
    if (uid != 0)
        m_ofUsers += bytes;
}

void UnreadReplies::recount()
{
    m_byUser.clear();
    m_ofUnknownUsers = 0;
    m_ofUsers = 0;
    for (auto caller = m_callers.begin(); caller != m_callers.end(); ++caller) {
        uid_t uid = 0;
        caller->attributed = CallerIdentity::knownUserOf(m_connection, caller.key(), uid);
        if (caller->attributed)
            addToUser(uid, caller->atBus + caller->sinceLook);
        else
            m_ofUnknownUsers += caller->atBus + caller->sinceLook;
    }
    // What a user was sent beyond a bound goes with the last of its callers
    // counted here: a later caller of that user is refused before it is
    // dropped, as the first was.
    m_refusedOfUser.removeIf([this](const QHash<uid_t, qint64>::iterator &user) {
        return !m_byUser.contains(user.key());
    });
}

UnreadReplies::Verdict UnreadReplies::verdictOn(const QDBusConnection &connection,
                                                const QString &sender)
{
    qint64 *refused = nullptr;
    return judge(connection, sender, refused);
}

UnreadReplies::Verdict UnreadReplies::judge(const QDBusConnection &connection,
                                            const QString &sender, qint64 *&refused)
{
    const auto caller = m_callers.find(sender);
    if (caller == m_callers.end())
        return Verdict::Answered;
    m_connection = connection;
    uid_t uid = 0;
    const bool known = userOf(sender, *caller, uid);
    const Verdict verdict = boundMet(*caller, known, uid);
    // What a user is sent while beyond a bound, whichever, is tallied until
    // it is within them again: past the room, nothing more.
    if (verdict == Verdict::Answered) {
        caller->refused = 0;
        if (known)
            m_refusedOfUser.remove(uid);
        return verdict;
    }
    refused = known ? &m_refusedOfUser[uid] : &caller->refused;
    return *refused > BusBounds::kUnreadRefusalRoom ? Verdict::Dropped : verdict;
}

UnreadReplies::Verdict UnreadReplies::boundMet(const Unread &caller, bool known, uid_t uid) const
{
    // Root's own calls are never refused for what it leaves unread.
    if (known && uid == 0)
        return Verdict::Answered;
    const qint64 ofUser = known ? m_byUser.value(uid) : 0;
    if (qMax(caller.atBus + caller.sinceLook, ofUser) > BusBounds::kMaxUnreadBytesPerUser)
        return Verdict::OwnUnread;
    // Users each within their share may still fill the bus together: while
    // they do, those who leave more than a reader has on its way wait for
    // the bus to pass it.
    if (!known || isSeatUser(uid) || ofUser <= BusBounds::kMaxUnreadBytesOfAReader ||
        !othersAreOver())
        return Verdict::Answered;
    return Verdict::UnreadTogether;
}

bool UnreadReplies::othersAreOver() const
{
    // The seat's user is never refused for it: nobody is, until the login
    // manager has told who that is.
    if (!m_seat.told() || m_ofUsers <= BusBounds::kMaxUnreadBytesOfOthers)
        return false;
    const qint64 ofSeat = m_seat.isKnown() ? m_byUser.value(m_seat.uid()) : 0;
    return m_ofUsers - ofSeat > BusBounds::kMaxUnreadBytesOfOthers;
}

void UnreadReplies::left(const QString &sender)
{
    if (m_callers.remove(sender))
        recount();
}

bool UnreadReplies::saysUnavailable(const QDBusMessage &answer)
{
    static const QDBusError::ErrorType kMissingOrDenied[] = {
        QDBusError::UnknownMethod,  QDBusError::UnknownInterface, QDBusError::UnknownObject,
        QDBusError::ServiceUnknown, QDBusError::NotSupported,     QDBusError::AccessDenied};
    if (answer.type() != QDBusMessage::ErrorMessage)
        return false;
    return std::any_of(std::cbegin(kMissingOrDenied), std::cend(kMissingOrDenied),
                       [&answer](QDBusError::ErrorType type) {
                           return answer.errorName() == QDBusError::errorString(type);
                       });
}

bool UnreadReplies::mustKnowUser(const QDBusConnection &connection, const QString &sender) const
{
    uid_t uid = 0;
    if (CallerIdentity::knownUserOf(connection, sender, uid))
        return false;
    // While the users other than root and the seat's are over their bound,
    // a caller who leaves anything unread may be one of them.
    return m_ofUnknownUsers > BusBounds::kMaxUnreadBytesOfUnknownUsers ||
           (m_callers.contains(sender) && othersAreOver());
}

bool UnreadReplies::callersToWatch() const
{
    return std::any_of(m_callers.cbegin(), m_callers.cend(), [](const Unread &caller) {
        return caller.atBus > 0 || caller.sinceLook > 0;
    });
}

bool UnreadReplies::forgetOneThatMayHold()
{
    // What it may hold is taken as the broadcasts' from then on.
    for (auto caller = m_callers.begin(); caller != m_callers.end(); ++caller) {
        if (caller->atBus == 0 && caller->sinceLook == 0) {
            m_callers.erase(caller);
            return true;
        }
    }
    return false;
}

bool UnreadReplies::mustLookAtCallers() const
{
    if (m_callers.isEmpty())
        return false;
    if (m_ownAtBus >= BusBounds::kLookAtCallersBytes)
        return true;
    return m_broadcasts->fills(m_ownAtBus) &&
           std::any_of(m_callers.cbegin(), m_callers.cend(),
                       [](const Unread &caller) { return caller.mayHold > 0 || caller.asked > 0; });
}

void UnreadReplies::look()
{
    if (m_looking)
        return;
    if (!callersToWatch() && !m_broadcasts->watched()) {
        m_timer.stop();
        return;
    }
    if (m_unavailable) {
        m_callers.clear();
        recount();
        m_broadcasts->told(0, m_broadcasts->sentSoFar());
        return;
    }
    // Never asked on the daemon's own connection, which the bus may have
    // stopped reading: without the side connection there is no look.
    const QDBusConnection side = ServiceBus::sideConnection();
    if (!side.isConnected())
        return;
    m_looking = true;
    for (auto caller = m_callers.begin(); caller != m_callers.end(); ++caller)
        caller->asked = leftTheDaemon(caller.key(), *caller);
    m_broadcastWhenAsked = m_broadcasts->sentSoFar();
    ServiceBus::ask(side, statsOf(m_connection.baseService()), BusBounds::kStatsQuestionTimeoutMs,
                    this, [this](const QDBusMessage &reply) { ownLooked(reply); });
}

void UnreadReplies::ownLooked(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage) {
        m_looking = false;
        if (!saysUnavailable(reply))
            return;
        qCWarning(daemonLogCategory).noquote()
            << "The bus does not tell what it holds of the daemon's answers ("
            << reply.errorMessage()
            << "): answers callers leave unread are bounded only between two looks";
        m_unavailable = true;
        return;
    }
    // Little is held of the daemon: none of its callers holds much of what
    // was sent before the question; what was sent since stays counted. What
    // they were sent may still be held by them, as far as the bus holds it.
    m_ownAtBus = statOf(reply, QStringLiteral("IncomingBytes"));
    if (!mustLookAtCallers()) {
        for (auto caller = m_callers.begin(); caller != m_callers.end();) {
            caller->mayHold = qMin(caller->mayHold + caller->atBus + caller->asked, m_ownAtBus);
            caller->sinceLook -= std::exchange(caller->asked, 0);
            caller->atBus = 0;
            caller = caller->sinceLook == 0 && caller->mayHold == 0 ? m_callers.erase(caller)
                                                                    : std::next(caller);
        }
        recount();
        toldOfBroadcasts();
        m_looking = false;
        return;
    }
    const QDBusConnection side = ServiceBus::sideConnection();
    if (!side.isConnected()) {
        m_looking = false;
        return;
    }
    // Who was known to sit at the seat stays so while the login manager does
    // not answer, or nobody is refused for the users together.
    m_seat.ask(m_connection, this);
    m_waiting = int(m_callers.size());
    for (auto caller = m_callers.begin(); caller != m_callers.end(); ++caller) {
        const QString sender = caller.key();
        caller->asked = leftTheDaemon(sender, *caller);
        ServiceBus::ask(
            side, statsOf(sender), BusBounds::kStatsQuestionTimeoutMs, this,
            [this, sender](const QDBusMessage &answer) { callerLooked(sender, answer); });
    }
}

void UnreadReplies::callerLooked(const QString &sender, const QDBusMessage &reply)
{
    const auto caller = m_callers.find(sender);
    const bool gone =
        reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
    if (caller != m_callers.end()) {
        // An answer the bus did not give in time tells nothing: what was
        // counted stays. Gone from the bus, or holding nothing: forgotten.
        // What the bus holds for the caller may be others' messages too (its
        // own errors, other peers'): of it, no more is the daemon's than it
        // sent since the caller last read.
        if (reply.type() == QDBusMessage::ReplyMessage || gone) {
            const qint64 held = gone ? 0 : statOf(reply, QStringLiteral("OutgoingBytes"));
            caller->atBus =
                qMin(held, caller->atBus + std::exchange(caller->mayHold, 0) + caller->asked);
            caller->sinceLook -= caller->asked;
        }
        caller->asked = 0;
        if (caller->atBus == 0 && caller->sinceLook == 0)
            m_callers.erase(caller);
    }
    if (--m_waiting == 0)
        lookedAtAll();
}

void UnreadReplies::toldOfBroadcasts()
{
    // The callers' figures are what the bus holds for them of what the
    // daemon sent them, or may: the rest of its hold is the broadcasts'.
    qint64 ofCallers = 0;
    for (const Unread &caller : std::as_const(m_callers))
        ofCallers += caller.atBus + caller.mayHold;
    m_broadcasts->told(qMax<qint64>(0, m_ownAtBus - ofCallers), m_broadcastWhenAsked);
}

void UnreadReplies::lookedAtAll()
{
    m_looking = false;
    recount();
    toldOfBroadcasts();
    if (othersAreOver() && CallerLogBudget::admit(kOwnBudget))
        qCWarning(daemonLogCategory).noquote()
            << "the bus holds" << m_ofUsers
            << "bytes of answers users other than root and the seat's have not read; the calls "
               "of those who leave more than a reader has on its way are refused meanwhile";
    for (auto caller = m_callers.cbegin(); caller != m_callers.cend(); ++caller) {
        uid_t uid = 0;
        if (caller->atBus <= BusBounds::kMaxUnreadBytesPerUser ||
            !CallerIdentity::knownUserOf(m_connection, caller.key(), uid) || uid == 0)
            continue;
        BusCaller owner;
        owner.fromBus = true;
        owner.uid = uid;
        if (CallerLogBudget::admit(owner.budget()))
            qCWarning(daemonLogCategory).noquote()
                << "the bus holds" << caller->atBus << "bytes of answers" << caller.key() << "(uid"
                << uid << ") has not read; its calls are refused meanwhile";
    }
}

} // namespace AppStore
