/*
 * Answers Introspect with the fixed text given at construction. The answer goes through
 * BusCallQueue::now under the shared context, so it waits its turn like other calls.
 */
#include "introspection_adaptor.h"

#include "bus_call_queue.h"

namespace AppStore {

IntrospectionAdaptor::IntrospectionAdaptor(QObject *object, const BusCallContext &context,
                                           BusCallQueue &calls, const QString &text)
    : QDBusAbstractAdaptor(object)
    , m_context(context)
    , m_calls(calls)
    , m_text(text)
{}

QString IntrospectionAdaptor::Introspect()
{
    return m_calls.now<QString>(m_context, [text = m_text] { return text; });
}

} // namespace AppStore
