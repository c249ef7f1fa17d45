/*
 * Returns its stored introspection text through BusCallQueue::now. The text is copied into the
 * lambda, so the queued call does not refer back to the adaptor.
 */
#include "object_xml_adaptor.h"

#include "bus_call_queue.h"

namespace AppStore {

ObjectXmlAdaptor::ObjectXmlAdaptor(QObject *object, const BusCallContext &context,
                                   BusCallQueue &calls, const QString &text)
    : QDBusAbstractAdaptor(object)
    , m_context(context)
    , m_calls(calls)
    , m_text(text)
{}

QString ObjectXmlAdaptor::Introspect()
{
    return m_calls.now<QString>(m_context, [text = m_text] { return text; });
}

} // namespace AppStore
