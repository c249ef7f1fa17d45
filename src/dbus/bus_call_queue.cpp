/*
 * Holds the daemon's bus calls per sender in arrival order and answers them. Each call taken is
 * first counted in a room of CallBounds (root's, the seat user's, other users', callers whose user
 * is not known yet, or the waiting rooms), or refused at once when no room fits. advance then
 * steps the sender's main and long lanes, asking CallAdmission for the caller's user or the seat's
 * user where the room or the call's level needs it, judging the level, and holding the call while
 * OutgoingRoom says its user's answers fill the bus queue. A started call runs here, on the worker
 * pool or on a target object's thread; complete, refuse, fail and limit all end in finishCall,
 * which answers through UnreadReplies, uncounts the call and steps its sender again.
 */
#include "bus_call_queue.h"

#include "bus_bounds.h"
#include "bus_message_size.h"

#include "common/daemon_log.h"
#include "task/task_manager.h"
#include "utils/caller_log_budget.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QMutex>

#include <algorithm>
#include <utility>

namespace AppStore {

namespace {

const QString kStoppingText = QStringLiteral("The daemon is stopping");
const QString kNoUserText = QStringLiteral("The caller's user could not be read");
const QString kNoWorkerText = QStringLiteral("The call could not be worked");
const QString kSeatNotLearntText =
    QStringLiteral("The user at the seat could not be learnt from the login manager");
const QString kNotAtSeatText = QStringLiteral("The caller's user is not the user at the seat");

// What a refused caller is told, and the log line's opening, by why: a
// program on the allow-list is refused for the seat alone.
struct Refusal
{
    const char *line;
    QString text;
};

// Any verdict other than the two seat ones is reported as a bad executable path; the path echoed
// back is cut to kMaxEchoedLength characters, so a long path cannot make the answer big.
Refusal refusalOf(CallAdmission::Verdict why, const QString &executable)
{
    switch (why) {
    case CallAdmission::Verdict::SeatNotLearnt:
        return {"Authentication failed: the user at the seat could not be learnt;",
                kSeatNotLearntText};
    case CallAdmission::Verdict::NotAtSeat:
        return {"Authentication failed: the caller's user is not the user at the seat;",
                kNotAtSeatText};
    default:
        return {"Authentication failed: Invalid exeFilePath:",
                QStringLiteral("Invalid caller executable path: %1")
                    .arg(executable.left(BusBounds::kMaxEchoedLength))};
    }
}
// Sent with LimitsExceeded when a call finds no room in its bounds, both at take and when
// placement in a user's room fails later.
const QString kHeldCallsText = QStringLiteral("Too many calls of this user are waiting");

// The last hold on a received message goes on the connection's own thread,
// where the bus library may switch reading on again.
void letGo(const QDBusConnection &connection, std::shared_ptr<void> hold)
{
    // With no interface object there is no thread to send the hold to, and the hold is then
    // released here when the parameter goes out of scope.
    QObject *busSide = connection.interface();
    if (!busSide)
        return;
    // The lambda is mutable so that reset can run on the moved-in hold; queued, it runs on the
    // interface object's thread after this function returns.
    QMetaObject::invokeMethod(
        busSide, [hold = std::move(hold)]() mutable { hold.reset(); }, Qt::QueuedConnection);
}

} // namespace

// Where work done on another object's thread reports its end.
struct BusCallQueue::PostBox
{
    // Guards queue, which a target's thread reads in post while the destructor clears it on the
    // queue's own thread.
    QMutex mutex;
    BusCallQueue *queue = nullptr;

    void post(quint64 id)
    {
        QMutexLocker locker(&mutex);
        // Once the queue is gone the report is dropped; otherwise complete runs queued on the
        // queue's thread with an empty result, so a target's work never hands a value back.
        if (BusCallQueue *owner = queue)
            QMetaObject::invokeMethod(
                owner, [owner, id] { owner->complete(id, QVariant()); }, Qt::QueuedConnection);
    }
};

// Identity and seat answers re-place or refuse the waiting calls, freed outgoing room advances
// each waiting key, a worker's end completes its call, and a sender leaving the bus drops its
// unread count and finishes its calls for nobody.
BusCallQueue::BusCallQueue(const BroadcastHold::Bounds &broadcastBounds, QObject *parent)
    : QObject(parent)
    , m_admission(
          this,
          [this](const QString &key, quint64 covers, const CallerIdentity &identity) {
              identityAnswered(key, covers, identity);
          },
          [this](const QSet<QString> &waiting) { seatAnswered(waiting); })
    , m_outgoing([this](const QSet<QString> &keys) {
        for (const QString &key : keys)
            advance(key);
    })
    , m_postBox(std::make_shared<PostBox>())
    , m_workers(
          this, [this](quint64 id, const QVariant &result) { complete(id, result); },
          [this](const QList<quint64> &ids) {
              // Answered from the event loop: this runs inside a call's start.
              QMetaObject::invokeMethod(
                  this,
                  [this, ids] {
                      // Failed a turn later, so that fail and its advance never run inside the
                      // start that handed the work to the pool.
                      for (const quint64 id : ids)
                          fail(id, kNoWorkerText);
                  },
                  Qt::QueuedConnection);
          })
    , m_unread(broadcastBounds)
    , m_departures([this](const QDBusConnection &connection, const QString &sender) {
        m_unread.left(sender);
        senderLeft(keyOf(connection, sender));
    })
{
    // The post box is shared with lambdas queued to targets; it outlives the queue, and this
    // pointer is how their reports find it.
    m_postBox->queue = this;
}

BusCallQueue::~BusCallQueue()
{
    // stop(0) answers every held call with the stopping text before the post box is cut loose, so
    // a target finishing afterwards reports to nobody.
    stop(0);
    QMutexLocker locker(&m_postBox->mutex);
    m_postBox->queue = nullptr;
}

void BusCallQueue::now(const BusCallContext &context, const std::function<void()> &work)
{
    // A caller over its unread bound gets the short error and the work never runs.
    if (refusedForUnread(context))
        return;
    // With nothing of the sender in its main lane and no outgoing hold the work runs inline and is
    // answered at once; otherwise it is queued as an Open call here, so it keeps its turn behind
    // the sender's earlier calls.
    if (!mustWait(context)) {
        const BusCaller::Scope scope(BusCaller::of(context));
        work();
        answerNow(context, QVariant());
        return;
    }
    take(context, Plan{CallerLevel::Open,
                       Where::Here,
                       nullptr,
                       [work](const BusCaller &) {
                           work();
                           return QVariant();
                       },
                       {},
                       {}});
}

void BusCallQueue::refuseNow(const BusCallContext &context, QDBusError::ErrorType type,
                             const QString &text)
{
    // In-process calls have nobody to answer, so nothing happens for them.
    if (!context.calledFromDBus() || refusedForUnread(context))
        return;
    // In its sender's turn, as every other call of it.
    if (mustWait(context)) {
        // A no-op plan whose error take turns into the prepared reply, so the error leaves after
        // the sender's earlier answers.
        Plan plan;
        plan.work = [](const BusCaller &) { return QVariant(); };
        plan.error = QDBusError(type, text);
        take(context, std::move(plan));
        return;
    }
    // Marking the reply delayed keeps the caller of the method from sending its own answer beside
    // this error.
    context.setDelayedReply(true);
    if (context.message().isReplyRequired())
        m_unread.answer(context.connection(), context.message().service(),
                        context.message().createErrorReply(type, text));
}

void BusCallQueue::sendTo(const QDBusConnection &connection, const QString &receiver,
                          const QDBusMessage &message)
{
    // Through UnreadReplies so the message's bytes count against what the receiver leaves unread.
    m_unread.answer(connection, receiver, message);
}

void BusCallQueue::checked(const BusCallContext &context, CallerLevel level,
                           const std::function<void(const BusCaller &)> &work)
{
    // Calls made in-process run at once with a default caller, skipping every bound and judgment.
    if (!context.calledFromDBus()) {
        work(BusCaller());
        return;
    }
    take(context, Plan{level,
                       Where::Here,
                       nullptr,
                       [work](const BusCaller &caller) {
                           work(caller);
                           return QVariant();
                       },
                       {},
                       {}});
}

void BusCallQueue::late(const BusCallContext &context, CallerLevel level,
                        const std::function<void()> &work)
{
    if (!context.calledFromDBus()) {
        work();
        return;
    }
    // Worker calls go in the sender's long lane, so they never hold up the sender's main-lane
    // calls.
    take(context, Plan{level,
                       Where::Worker,
                       nullptr,
                       [work](const BusCaller &) {
                           work();
                           return QVariant();
                       },
                       {},
                       {}});
}

void BusCallQueue::lateOn(QObject *target, const BusCallContext &context, CallerLevel level,
                          const std::function<void()> &work, const std::function<void()> &finish)
{
    // In-process both run at once, work first, on this thread.
    if (!context.calledFromDBus()) {
        work();
        if (finish)
            finish();
        return;
    }
    std::function<void(const QVariant &)> onResult;
    // Result ignored: a target's work hands no value back, and complete calls finish only when the
    // call was neither refused nor left by its sender.
    if (finish)
        onResult = [finish](const QVariant &) { finish(); };
    take(context, Plan{level,
                       Where::Target,
                       target,
                       [work](const BusCaller &) {
                           work();
                           return QVariant();
                       },
                       onResult,
                       {}});
}

QString BusCallQueue::keyOf(const QDBusConnection &connection, const QString &sender)
{
    // The newline separates the connection's name from the sender's bus name, so calls of one
    // sender on different connections are held apart.
    return connection.name() + u'\n' + sender;
}

bool BusCallQueue::needsUser(const Call &call)
{
    // Only an Open call run here that does not ask for its user may start before the user is
    // known; anything else waits for the identity.
    return call.plan.where != Where::Here || call.plan.level != CallerLevel::Open ||
           call.plan.knowUser;
}

BusCallQueue::Lane BusCallQueue::laneOf(const Call &call)
{
    // Two lanes per sender, each run one call at a time in order: worker calls in the long lane,
    // all others in the main lane.
    return call.plan.where == Where::Worker ? LongLane : MainLane;
}

bool BusCallQueue::refusedForUnread(const BusCallContext &context)
{
    if (!context.calledFromDBus())
        return false;
    const QString sender = context.message().service();
    // Any verdict but Answered means the caller leaves too much unread; it gets a LimitsExceeded
    // error with the verdict's text, if it wants a reply, and true tells the caller to drop the
    // work.
    const UnreadReplies::Verdict verdict = m_unread.verdictOn(context.connection(), sender);
    if (verdict == UnreadReplies::Verdict::Answered)
        return false;
    context.setDelayedReply(true);
    if (context.message().isReplyRequired())
        m_unread.answer(context.connection(), sender,
                        context.message().createErrorReply(QDBusError::LimitsExceeded,
                                                           UnreadReplies::refusalText(verdict)));
    return true;
}

void BusCallQueue::answerNow(const BusCallContext &context, const QVariant &result)
{
    if (!context.calledFromDBus())
        return;
    context.setDelayedReply(true);
    // An invalid result gives a reply with no arguments.
    if (context.message().isReplyRequired())
        m_unread.answer(context.connection(), context.message().service(),
                        result.isValid() ? context.message().createReply(result)
                                         : context.message().createReply());
}

OutgoingRoom::User BusCallQueue::outgoingUserOf(bool uidKnown, uid_t uid) const
{
    // Root and the seat user are kept, and only when their uid is known; an unknown caller is
    // never kept, even when it turns out to be root.
    return OutgoingRoom::User{uidKnown, uid, uidKnown && (uid == 0 || m_admission.isSeatUser(uid))};
}

bool BusCallQueue::mustWait(const BusCallContext &context) const
{
    // Once closed nothing waits, so late calls run or are refused at once rather than queued.
    if (!context.calledFromDBus() || m_closed)
        return false;
    const QString key = keyOf(context.connection(), context.message().service());
    const auto sender = m_senders.constFind(key);
    // Any main-lane call still held makes later calls wait behind it, so the sender's answers keep
    // their order.
    if (sender != m_senders.cend() && sender->inLane[MainLane] > 0)
        return true;
    uid_t uid = 0;
    const bool uidKnown =
        CallerIdentity::knownUserOf(context.connection(), context.message().service(), uid);
    return m_outgoing.holdsBack(context.connection(), outgoingUserOf(uidKnown, uid));
}

void BusCallQueue::take(const BusCallContext &context, Plan &&plan)
{
    // Set before any branch, since every path below answers the call itself or leaves it to
    // finishCall.
    context.setDelayedReply(true);
    const QDBusMessage &message = context.message();
    const bool wantsReply = message.isReplyRequired();
    // What a refusal needs is looked at first: a flood is mostly refused.
    Call call;
    call.connection = context.connection();
    call.sender = message.service();
    call.key = keyOf(call.connection, call.sender);
    call.bytes = BusMessageSize::of(message);
    // After close no call is held; its caller is told the daemon is stopping.
    if (m_closed) {
        if (wantsReply)
            m_unread.answer(call.connection, call.sender,
                            message.createErrorReply(QDBusError::Failed, kStoppingText));
        return;
    }
    if (refusedForUnread(context))
        return;
    const auto known = m_senders.constFind(call.key);
    uid_t uid = 0;
    // A sender already held keeps the uid recorded at its first call; a new one is asked of
    // CallerIdentity without waiting for an answer.
    const bool uidKnown = known != m_senders.cend()
                              ? (uid = known->uid, known->uidKnown)
                              : CallerIdentity::knownUserOf(call.connection, call.sender, uid);
    static const Sender none;
    const Sender &record = known != m_senders.cend() ? *known : none;
    // The waiting room is the fallback. A known user whose room fits moves to root's, the seat's
    // or others' room; Beyond refuses; AwaitsSeat leaves the waiting room choice. An unknown user
    // goes to UnknownRoom when it and the sender's awaiting share fit. Example: a third call of an
    // unknown sender whose UnknownRoom share is full, with two calls already waiting, takes
    // WaitingBehind if it fits, else kRooms.
    Room room = waitingRoomFor(record, call.bytes);
    if (uidKnown) {
        const Fit fit = fitOfUser(uid, call.bytes, m_lastSeq + 1);
        if (fit == Fit::Fits)
            room = roomOfUser(uid);
        else if (fit == Fit::Beyond)
            room = CallBounds::kRooms;
    } else if (m_bounds.roomFits(CallBounds::UnknownRoom, call.bytes) &&
               CallBounds::senderMayAwait(record.awaiting, call.bytes)) {
        room = CallBounds::UnknownRoom;
    }
    // kRooms means no room fits: the refusal is logged only within the caller's log budget, so a
    // flood cannot flood the log too.
    if (room == CallBounds::kRooms) {
        BusCaller caller;
        caller.fromBus = true;
        caller.uidKnown = uidKnown;
        caller.uid = uid;
        if (CallerLogBudget::admit(caller.budget())) {
            if (uidKnown)
                qCWarning(daemonLogCategory)
                    << "refused a call of uid" << uid
                    << "beyond the bounds of its held calls:" << m_bounds.ofUser(uid).calls
                    << "held";
            else
                qCWarning(daemonLogCategory)
                    << "refused a call of" << call.sender << "(its user not yet known)"
                    << "beyond the bounds of the held calls:" << record.awaiting.calls
                    << "of its connection held";
        }
        if (wantsReply)
            m_unread.answer(call.connection, call.sender,
                            message.createErrorReply(QDBusError::LimitsExceeded, kHeldCallsText));
        return;
    }
    call.method = message.member();
    call.wantsReply = wantsReply;
    // The answers are prepared while the message is at hand, with empty texts filled in later;
    // each keeps the received message alive until letGo releases it.
    call.answer = std::make_shared<Answer>(
        Answer{plan.error.isValid() ? message.createErrorReply(plan.error) : message.createReply(),
               message.createErrorReply(QDBusError::LimitsExceeded, QString()),
               message.createErrorReply(QDBusError::AccessDenied, QString()),
               message.createErrorReply(QDBusError::Failed, QString())});
    call.plan = std::move(plan);

    // Lets senderLeft run if the sender leaves the bus while its calls are held.
    m_departures.watch(call.connection);
    Sender &sender = m_senders[call.key];
    // A new record is filled and registered with admission once; later calls of the sender reuse
    // its uid.
    if (sender.name.isEmpty()) {
        sender.connection = call.connection;
        sender.name = call.sender;
        sender.uidKnown = uidKnown;
        sender.uid = uid;
        m_admission.addSender(call.key, call.connection, call.sender);
    }
    // Ids rise strictly, so a question asked with m_lastSeq covers every call taken up to then;
    // later calls are asked about again.
    const quint64 id = ++m_lastSeq;
    call.seq = id;
    call.uidKnown = uidKnown;
    call.uid = uid;
    count(call, sender, room);
    // A known user kept in a waiting room awaits the seat's answer; seatAnswered then places it in
    // its user's room.
    if (CallBounds::isWaiting(room) && uidKnown)
        m_admission.askSeat(call.key, m_lastSeq);
    // One task per held call, removed again in finishCall.
    TaskManager::instance()->addTask();
    sender.calls.push_back(id);
    sender.inLane[laneOf(call)] += 1;
    const QString key = call.key;
    // Stored before advance, which may start and even finish the call right away.
    m_calls.insert(id, std::move(call));
    advance(key);
}

void BusCallQueue::advance(const QString &key)
{
    // A call answered while its sender's calls are being stepped through
    // comes back here; the outer loop takes the next one.
    if (m_advancing.contains(key)) {
        m_again.insert(key);
        return;
    }
    m_advancing.insert(key);
    do {
        m_again.remove(key);
        step(key);
    } while (m_again.contains(key));
    m_advancing.remove(key);
    // Only the outermost advance drops an idle sender, so the record never disappears while an
    // inner step uses it.
    forgetIfIdle(key);
}

void BusCallQueue::step(const QString &key)
{
    // The main lane first, so calls answered here are not held behind a long call being posted.
    stepLane(key, MainLane);
    stepLane(key, LongLane);
}

void BusCallQueue::stepLane(const QString &key, Lane lane)
{
    while (!m_closed) {
        // Looked up afresh each round, since the work of a started call may insert into or erase
        // from m_senders.
        const auto sender = m_senders.find(key);
        if (sender == m_senders.end() || sender->inLane[lane] == 0)
            return;
        const auto first =
            std::find_if(sender->calls.cbegin(), sender->calls.cend(), [this, lane](quint64 id) {
                const auto held = m_calls.constFind(id);
                return held != m_calls.cend() && laneOf(*held) == lane;
            });
        if (first == sender->calls.cend())
            return;
        const quint64 id = *first;
        Call &call = m_calls[id];
        // A lane runs one call at a time; the running one's end advances the key again.
        if (call.running)
            return;
        // A call outside a user's room that needs its user, waits in a waiting room, or whose
        // sender's user is already known, is started only once placed; the answer comes back
        // through identityAnswered or seatAnswered. An Open call run here of an unknown user in
        // UnknownRoom passes.
        if (!CallBounds::isUsersRoom(call.room) && !call.byPolicy &&
            (needsUser(call) || CallBounds::isWaiting(call.room) || sender->uidKnown)) {
            // Judged once its user is known, and the seat's where that
            // decides its room.
            if (sender->uidKnown)
                m_admission.askSeat(key, m_lastSeq);
            else
                m_admission.askIdentity(key, m_lastSeq);
            return;
        }
        // Judged once; judged stays set so a call held back below by outgoing room is not judged
        // again.
        if (call.plan.level != CallerLevel::Open && !call.judged) {
            using Verdict = CallAdmission::Verdict;
            const Verdict verdict =
                m_admission.judge(key, call.uid, call.plan.level, call.seq, m_lastSeq);
            if (verdict == Verdict::Wait)
                return;
            // A refused call leaves the lane, and the loop goes on to the next one.
            if (verdict != Verdict::Admitted) {
                refuse(id, verdict);
                continue;
            }
            call.judged = true;
        }
        const BusCaller caller = callerOf(call);
        const OutgoingRoom::User user = outgoingUserOf(caller.uidKnown, caller.uid);
        // While the bus queue holds back this user the call waits; OutgoingRoom advances the key
        // when room frees. An unknown user is asked about, and a known one not yet kept is checked
        // against the seat, since either may change which share weighs the call.
        if (m_outgoing.holdsBack(call.connection, user)) {
            // Weighed by its own user's answers once that is known, and kept
            // going once the login manager has told that it is the seat's.
            if (!user.known)
                m_admission.askIdentity(key, m_lastSeq);
            else if (!user.kept && !m_admission.seatCovers(call.seq))
                m_admission.askSeat(key, m_lastSeq);
            m_outgoing.waitFor(key, call.connection, user);
            return;
        }
        // true means the call runs elsewhere and its end will advance the key; false means it was
        // answered here, so the loop takes the next call.
        if (start(id))
            return;
    }
}

void BusCallQueue::identityAnswered(const QString &key, quint64 covers,
                                    const CallerIdentity &identity)
{
    const auto sender = m_senders.find(key);
    // Its calls were all answered meanwhile, at a stop.
    if (sender == m_senders.end())
        return;
    QList<quint64> unknown;
    QList<quint64> beyondShare;
    bool byPolicy = false;
    // No user learnt. A sender that left has its Open calls marked for nobody; calls up to covers
    // that need a user or wait are failed with kNoUserText, except RootOnly calls of a gone
    // sender, which are taken as root's and placed in root's room by policy.
    if (!identity.hasUser()) {
        if (identity.senderGone())
            markCallsForNobody(*sender);
        // Nothing can be decided about the calls the question was for; the
        // ones that came after it are asked about again.
        for (const quint64 id : sender->calls) {
            Call &call = m_calls[id];
            if (id > covers || call.running || call.gone ||
                (!needsUser(call) && !CallBounds::isWaiting(call.room)))
                continue;
            // The bus takes root's methods only from root where the daemon
            // owns its name, so such a call of a caller that sent it and left
            // (the dpkg hook does) is root's.
            if (identity.senderGone() && call.plan.level == CallerLevel::RootOnly) {
                call.judged = call.byPolicy = byPolicy = true;
                continue;
            }
            unknown.append(id);
        }
        if (byPolicy)
            beyondShare = placeInUsersRoom(*sender, 0, true);
    } else if (!sender->uidKnown) {
        sender->uidKnown = true;
        sender->uid = identity.userId();
        beyondShare = placeInUsersRoom(*sender, sender->uid);
    }
    // Runs even with both lists empty, so calls marked gone are finished and the sender is stepped
    // again.
    refuseOutOfTurn(key, unknown, beyondShare);
}

void BusCallQueue::refuseOutOfTurn(const QString &key, const QList<quint64> &unknown,
                                   const QList<quint64> &beyond)
{
    // They are out of the sender's turn before any is answered: answering
    // one steps through the sender's calls, which must not start them.
    std::deque<quint64> &calls = m_senders[key].calls;
    QList<quint64> forNobody;
    // Gone calls not running are taken out too and finished with an empty message; since they no
    // longer want a reply, nothing is sent.
    calls.erase(std::remove_if(calls.begin(), calls.end(),
                               [&](quint64 id) {
                                   const Call &call = m_calls[id];
                                   if (call.gone && !call.running) {
                                       forNobody.append(id);
                                       return true;
                                   }
                                   return unknown.contains(id) || beyond.contains(id);
                               }),
                calls.end());
    // From here on the sender's entry may go with its last call.
    for (const quint64 id : forNobody)
        finishCall(id, QDBusMessage());
    for (const quint64 id : unknown)
        fail(id, kNoUserText);
    for (const quint64 id : beyond)
        limit(id);
    advance(key);
}

void BusCallQueue::senderLeft(const QString &key)
{
    const auto sender = m_senders.find(key);
    if (sender == m_senders.end())
        return;
    // Running calls stay and are finished for nobody when their work ends.
    markCallsForNobody(*sender);
    refuseOutOfTurn(key, {}, {});
}

void BusCallQueue::markCallsForNobody(Sender &sender)
{
    for (const quint64 id : sender.calls) {
        Call &call = m_calls[id];
        // Only Open calls are left unanswered for nobody; calls of other levels still carry their
        // reply.
        if (call.gone || call.plan.level != CallerLevel::Open)
            continue;
        call.gone = true;
        call.wantsReply = false;
        // A worker call the pool gives up counts as not running, so refuseOutOfTurn finishes it at
        // once.
        if (call.running && call.plan.where == Where::Worker &&
            m_workers.drop(callerOf(call).uid, id))
            call.running = false;
    }
}

// Example: uid 0 gives RootRoom whatever the seat; a uid the admission knows as the seat's gives
// SeatRoom; any other gives OthersRoom.
BusCallQueue::Room BusCallQueue::roomOfUser(uid_t uid) const
{
    if (uid == 0)
        return CallBounds::RootRoom;
    return m_admission.isSeatUser(uid) ? CallBounds::SeatRoom : CallBounds::OthersRoom;
}

BusCallQueue::Room BusCallQueue::waitingRoomFor(const Sender &sender, qint64 bytes) const
{
    // A sender's first waiting call goes to WaitingRoom and the later ones to WaitingBehind;
    // kRooms when that room's bytes or the sender's waiting count is full.
    const Room room = sender.waiting == 0 ? CallBounds::WaitingRoom : CallBounds::WaitingBehind;
    return m_bounds.roomFits(room, bytes) && CallBounds::senderMayWait(sender.waiting)
               ? room
               : CallBounds::kRooms;
}

BusCallQueue::Fit BusCallQueue::fitOfUser(uid_t uid, qint64 bytes, quint64 seq) const
{
    // Both the room's total and the user's own share must have room for the bytes.
    if (m_bounds.roomFits(roomOfUser(uid), bytes) && m_bounds.userFits(uid, bytes))
        return Fit::Fits;
    // The user may be the seat's since the seat was last asked.
    if (roomOfUser(uid) == CallBounds::OthersRoom && !m_admission.seatCovers(seq))
        return Fit::AwaitsSeat;
    return Fit::Beyond;
}

void BusCallQueue::count(Call &call, Sender &sender, Room room)
{
    call.room = room;
    m_bounds.count(room, call.uid, call.bytes);
    if (room == CallBounds::UnknownRoom) {
        sender.awaiting.calls += 1;
        sender.awaiting.bytes += call.bytes;
    } else if (CallBounds::isWaiting(room)) {
        sender.waiting += 1;
    }
}

// With onlyByPolicy only calls marked by policy move, to root's room as uid 0.
QList<quint64> BusCallQueue::placeInUsersRoom(Sender &sender, uid_t uid, bool onlyByPolicy)
{
    QList<quint64> beyond;
    bool awaitsSeat = false;
    for (const quint64 id : sender.calls) {
        Call &call = m_calls[id];
        if (CallBounds::isUsersRoom(call.room) || (onlyByPolicy && !call.byPolicy))
            continue;
        // Judged without itself, which it counts in where it waits.
        const Room waits = call.room;
        uncount(call, &sender);
        const Fit fit = fitOfUser(uid, call.bytes, call.seq);
        if (fit == Fit::Fits) {
            call.uidKnown = true;
            call.uid = uid;
            count(call, sender, roomOfUser(uid));
            continue;
        }
        count(call, sender, waits);
        // Kept waiting, with its uid not yet stamped; the seat is asked once after the loop for
        // all such calls.
        if (fit == Fit::AwaitsSeat) {
            awaitsSeat = true;
            continue;
        }
        // Beyond: stamped with the uid so its refusal is logged under its user, and returned for
        // limit.
        call.uidKnown = true;
        call.uid = uid;
        beyond.append(id);
    }
    if (awaitsSeat)
        m_admission.askSeat(keyOf(sender.connection, sender.name), m_lastSeq);
    return beyond;
}

void BusCallQueue::seatAnswered(const QSet<QString> &waiting)
{
    for (const QString &key : waiting) {
        const auto sender = m_senders.find(key);
        if (sender == m_senders.end())
            continue;
        // A known user's calls are re-placed now that the seat is known; an unknown user's calls
        // are only stepped again.
        const QList<quint64> beyond =
            sender->uidKnown ? placeInUsersRoom(*sender, sender->uid) : QList<quint64>();
        refuseOutOfTurn(key, {}, beyond);
    }
}

BusCaller BusCallQueue::callerOf(const Call &call) const
{
    // The call's own uid comes first, then the sender's; unknown leaves uid 0 with uidKnown false,
    // which does not mean root.
    BusCaller caller;
    caller.fromBus = true;
    caller.sender = call.sender;
    const auto sender = m_senders.constFind(call.key);
    if (call.uidKnown) {
        caller.uid = call.uid;
    } else if (sender != m_senders.cend() && sender->uidKnown) {
        caller.uid = sender->uid;
    } else {
        caller.uidKnown = false;
        caller.uid = 0;
    }
    return caller;
}

bool BusCallQueue::start(quint64 id)
{
    Call &call = m_calls[id];
    const BusCaller caller = callerOf(call);
    // Copied because complete removes the call's entry, and the posted lambdas need the work after
    // that.
    const std::function<QVariant(const BusCaller &)> work = call.plan.work;
    switch (call.plan.where) {
    // Run inline under the caller's scope and answered at once; false tells stepLane to go on.
    case Where::Here: {
        QVariant result;
        {
            BusCaller::Scope scope(caller);
            result = work(caller);
        }
        complete(id, result);
        return false;
    }
    case Where::Worker:
        call.running = true;
        // Posted to the pool under the caller's uid; the pool's end runs complete through the
        // constructor's callback.
        m_workers.post(caller.uid, id, [work, caller] {
            BusCaller::Scope scope(caller);
            return work(caller);
        });
        return true;
    case Where::Target:
        // A null target cannot run the work, so the call fails at once.
        if (!call.plan.target) {
            fail(id, kNoWorkerText);
            return false;
        }
        call.running = true;
        QMetaObject::invokeMethod(
            call.plan.target,
            [postBox = m_postBox, id, work, caller] {
                {
                    BusCaller::Scope scope(caller);
                    work(caller);
                }
                // Reported through the post box, so a target finishing after the queue is gone
                // reaches nobody.
                postBox->post(id);
            },
            Qt::QueuedConnection);
        return true;
    }
    return false;
}

void BusCallQueue::complete(quint64 id, const QVariant &result, bool refused)
{
    const auto call = m_calls.constFind(id);
    // Answered already when the queue closed meanwhile.
    if (call == m_calls.cend())
        return;
    // A stopped call's result may be cut short.
    const std::function<void(const QVariant &)> finish =
        refused || call->gone ? nullptr : call->plan.finish;
    QDBusMessage reply = call->answer->reply;
    // A short error in place of what its user would leave unread too.
    const UnreadReplies::Verdict verdict = m_unread.verdictOn(call->connection, call->sender);
    // A caller over its unread bound gets the short LimitsExceeded error in place of the prepared
    // reply, whatever the result.
    if (verdict != UnreadReplies::Verdict::Answered) {
        reply = call->answer->limits;
        reply.setArguments({UnreadReplies::refusalText(verdict)});
    } else if (result.isValid()) {
        reply.setArguments({result});
    }
    // finish runs here under the caller's scope, before finishCall answers and steps the sender
    // on.
    if (finish) {
        BusCaller::Scope scope(callerOf(*call));
        finish(result);
    }
    finishCall(id, std::move(reply));
}

void BusCallQueue::refuse(quint64 id, CallAdmission::Verdict why)
{
    const auto call = m_calls.constFind(id);
    if (call == m_calls.cend())
        return;
    // A plan with its own refusal runs it and answers its result as a normal reply, with finish
    // skipped.
    if (call->plan.refusal) {
        const std::function<QVariant()> refusal = call->plan.refusal;
        QVariant result;
        {
            BusCaller::Scope scope(callerOf(*call));
            result = refusal();
        }
        complete(id, result, true);
        return;
    }
    // Refusals may come by the thousand: the sender's record is read, not
    // copied with its held calls.
    const CallerIdentity &identity = m_admission.identityOf(call->key);
    const BusCaller caller = callerOf(*call);
    const Refusal refusal = refusalOf(why, identity.executable());
    // Logged only within the caller's log budget; the answer is AccessDenied with the reason's
    // text.
    if (CallerLogBudget::admit(caller.budget()))
        qCWarning(daemonLogCategory).noquote()
            << refusal.line << identity.executable() << "(sender" << call->sender << "pid"
            << identity.processId() << "uid" << caller.uid << "method" << call->method << ")";
    QDBusMessage denied = call->answer->denied;
    denied.setArguments({refusal.text});
    finishCall(id, std::move(denied));
}

void BusCallQueue::fail(quint64 id, const QString &text)
{
    const auto call = m_calls.constFind(id);
    if (call == m_calls.cend())
        return;
    QDBusMessage failed = call->answer->failed;
    failed.setArguments({text});
    finishCall(id, std::move(failed));
}

void BusCallQueue::limit(quint64 id)
{
    const auto call = m_calls.constFind(id);
    if (call == m_calls.cend())
        return;
    const BusCaller caller = callerOf(*call);
    if (CallerLogBudget::admit(caller.budget()))
        qCWarning(daemonLogCategory)
            << "refused a call of uid" << caller.uid << "beyond the bounds of its held calls";
    QDBusMessage limits = call->answer->limits;
    limits.setArguments({kHeldCallsText});
    finishCall(id, std::move(limits));
}

void BusCallQueue::finishCall(quint64 id, QDBusMessage message)
{
    // Taken out first, so nothing that follows can find the call again.
    Call call = m_calls.take(id);
    // A reply nobody asked for is refused by the bus, which then sends an
    // error back to read.
    if (call.wantsReply)
        m_unread.answer(call.connection, call.sender, message);
    // Each copy keeps the received message; the last hold goes with the
    // prepared replies, on the connection's own thread.
    message = QDBusMessage();
    const auto sender = m_senders.find(call.key);
    // Uncounted even when the sender's record is gone, so the room and user totals stay balanced.
    uncount(call, sender != m_senders.end() ? &*sender : nullptr);
    if (sender != m_senders.end()) {
        std::deque<quint64> &calls = sender->calls;
        calls.erase(std::remove(calls.begin(), calls.end(), id), calls.end());
        sender->inLane[laneOf(call)] -= 1;
    }
    // The last hold on the received message goes on the connection's thread.
    letGo(call.connection, std::move(call.answer));
    TaskManager::instance()->removeTask();
    // The lane's count dropped above, so advance can start the sender's next call.
    advance(call.key);
}

void BusCallQueue::uncount(const Call &call, Sender *sender)
{
    m_bounds.uncount(call.room, call.uid, call.bytes);
    if (call.room == CallBounds::UnknownRoom && sender) {
        sender->awaiting.calls -= 1;
        sender->awaiting.bytes -= call.bytes;
    } else if (CallBounds::isWaiting(call.room) && sender) {
        sender->waiting -= 1;
    }
}

void BusCallQueue::forgetIfIdle(const QString &key)
{
    const auto sender = m_senders.find(key);
    // Dropped only with no calls held; admission and outgoing records go with it, and the next
    // call of the sender starts a fresh record.
    if (sender == m_senders.end() || !sender->calls.empty())
        return;
    m_senders.erase(sender);
    m_admission.forget(key);
    m_outgoing.forget(key);
}

void BusCallQueue::close()
{
    if (m_closed)
        return;
    // Set before the workers close and the calls fail, so the advance each failure makes starts
    // nothing.
    m_closed = true;
    m_workers.close();
    QDBusConnection connection(QString{});
    const QList<quint64> ids = m_calls.keys();
    for (const quint64 id : ids) {
        // Only the last call's connection is kept, for the flush below.
        connection = m_calls.value(id).connection;
        fail(id, kStoppingText);
    }
    m_senders.clear();
    m_admission.clear();
    m_outgoing.clear();
    // With nothing answered there is nothing to flush.
    if (ids.isEmpty())
        return;
    // Replies leave through the connection's own thread, in order: once a
    // call made after them is answered, they have gone out, even when the
    // process ends right after this.
    connection.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                   QStringLiteral("/org/freedesktop/DBus"),
                                                   QStringLiteral("org.freedesktop.DBus.Peer"),
                                                   QStringLiteral("Ping")),
                    QDBus::Block, BusBounds::kFlushWaitMs);
}

// Returns the worker pool's own result of waiting up to waitMs; the destructor waits 0.
bool BusCallQueue::stop(int waitMs)
{
    close();
    return m_workers.stop(waitMs);
}

} // namespace AppStore
