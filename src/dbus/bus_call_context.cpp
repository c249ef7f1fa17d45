/*
 * Tells which bus call a method is being worked for: each Scope points the context at its own copy
 * of the call and puts the outer one back when it ends, so nested scopes must end innermost first.
 */
#include "bus_call_context.h"

namespace AppStore {

QDBusConnection BusCallContext::connection() const
{
    return m_call ? m_call->connection : QDBusConnection(QString());
}

const QDBusMessage &BusCallContext::message() const
{
    // Outside a call a shared empty message is handed out, so the returned reference stays valid
    // whatever the caller keeps it for.
    static const QDBusMessage none;
    return m_call ? m_call->message : none;
}

void BusCallContext::setDelayedReply(bool delayed) const
{
    if (m_call)
        m_call->delayed = delayed;
}

bool BusCallContext::isDelayedReply() const
{
    return m_call && m_call->delayed;
}

BusCallContext::Scope::Scope(const BusCallContext &context, const QDBusConnection &connection,
                             const QDBusMessage &message)
    : m_context(context)
    , m_call{connection, message, false}
    , m_outer(context.m_call)
{
    context.m_call = &m_call;
}

BusCallContext::Scope::~Scope()
{
    m_context.m_call = m_outer;
}

} // namespace AppStore
