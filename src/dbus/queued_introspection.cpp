/*
 * Answers Introspect with fixed text through BusCallQueue::now. Unlike the other adaptors, it
 * holds a QDBusContext rather than a BusCallContext.
 */
#include "queued_introspection.h"

#include "bus_call_queue.h"

namespace AppStore {

QueuedIntrospection::QueuedIntrospection(QObject *object, const QDBusContext &context,
                                         BusCallQueue &calls, const QString &text)
    : QDBusAbstractAdaptor(object)
    , m_context(context)
    , m_calls(calls)
    , m_text(text)
{}

QString QueuedIntrospection::Introspect()
{
    return m_calls.now<QString>(m_context, [text = m_text] { return text; });
}

} // namespace AppStore
