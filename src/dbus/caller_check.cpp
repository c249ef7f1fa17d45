/*
 * Tells which bus caller a method is serving, and whether a caller identity may call a method of a
 * given level. A Scope points a thread-local at its own copy of a caller and puts back the outer
 * one when it ends, so nested scopes unwind in order. of() and current() prefer that pointer to
 * the message's sender.
 */
#include "caller_check.h"

#include "bus_call_context.h"
#include "caller_identity.h"

#include <QDBusConnection>
#include <QDBusMessage>

namespace AppStore {

namespace {

thread_local const BusCaller *workedCaller = nullptr;

} // namespace

BusCaller BusCaller::of(const BusCallContext &context)
{
    if (workedCaller)
        return *workedCaller;
    BusCaller caller;
    if (!context.calledFromDBus())
        return caller;
    caller.fromBus = true;
    caller.sender = context.message().service();
    // The uid comes only from what an earlier identity answer remembered; a sender not yet asked
    // about keeps uidKnown false.
    caller.uidKnown = CallerIdentity::knownUserOf(context.connection(), caller.sender, caller.uid);
    return caller;
}

BusCaller BusCaller::current()
{
    return workedCaller ? *workedCaller : BusCaller();
}

QString BusCaller::budget() const
{
    // Root may write the log whole anyway; its calls are logged in full.
    if (!fromBus || (uidKnown && uid == 0))
        return {};
    return uidKnown ? QStringLiteral("uid %1").arg(uid) : budgetOfUnknownUsers();
}

QString BusCaller::budgetOfUnknownUsers()
{
    return QStringLiteral("callers not yet known");
}

BusCaller::Scope::Scope(const BusCaller &caller)
    : m_caller(caller)
    , m_outer(workedCaller)
    , m_budget(caller.budget())
{
    workedCaller = &m_caller;
}

BusCaller::Scope::~Scope()
{
    workedCaller = m_outer;
}

bool mayCall(const CallerIdentity &caller, CallerLevel level, bool seatKnown, uid_t seatUid)
{
    if (level == CallerLevel::Open)
        return true;
    if (!caller.hasUser())
        return false;
    if (caller.userId() == 0)
        return true;
    if (level == CallerLevel::RootOnly || !caller.isAllowedExecutable())
        return false;
    // A non-root caller of a Checked method also needs an allow-listed program, and passes only
    // when the seat is known and its uid is the seat's.
    return seatKnown && seatUid == caller.userId();
}

QString callerName(const BusCallContext &context)
{
    return BusCaller::of(context).budget();
}

} // namespace AppStore
