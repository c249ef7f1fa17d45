/*
 * Serves Get, GetAll and Set for the parent object's own scriptable properties through
 * BusCallQueue. Interface and property lookups happen at once, refusing via refuseNow, while the
 * reads run via now with the parent captured. Set never writes: it refuses as read-only, or sends
 * nothing more when the lookup has already refused.
 */
#include "properties_adaptor.h"

#include "bus_call_queue.h"
#include "bus_object_gate.h"

#include <QDBusError>
#include <QDBusMessage>

namespace AppStore {

PropertiesAdaptor::PropertiesAdaptor(QObject *object, const BusCallContext &context,
                                     BusCallQueue &calls)
    : QDBusAbstractAdaptor(object)
    , m_context(context)
    , m_calls(calls)
    , m_interface(BusObjectGate::interfaceOf(object))
{}

bool PropertiesAdaptor::isOwnInterface(const QString &interfaceName)
{
    // An empty interface name counts as the object's own, as the Properties interface allows.
    if (interfaceName.isEmpty() || interfaceName == m_interface)
        return true;
    m_calls.refuseNow(m_context, QDBusError::UnknownInterface,
                      QStringLiteral("Interface %1 was not found in object %2")
                          .arg(BusObjectGate::echoed(interfaceName), m_context.message().path()));
    return false;
}

std::optional<QMetaProperty> PropertiesAdaptor::property(const QString &interfaceName,
                                                         const QString &name)
{
    if (!isOwnInterface(interfaceName))
        return std::nullopt;
    const QMetaObject *meta = parent()->metaObject();
    const int index = meta->indexOfProperty(name.toLatin1().constData());
    // Indices below QObject's own property count belong to QObject and are never offered. An
    // unknown name gives -1, which fails this test too.
    if (index >= QObject::staticMetaObject.propertyCount() && meta->property(index).isScriptable())
        return meta->property(index);
    m_calls.refuseNow(
        m_context, QDBusError::UnknownProperty,
        QStringLiteral("Property %1.%2 was not found in object %3")
            .arg(m_interface, BusObjectGate::echoed(name), m_context.message().path()));
    return std::nullopt;
}

QDBusVariant PropertiesAdaptor::Get(const QString &interfaceName, const QString &propertyName)
{
    const std::optional<QMetaProperty> found = property(interfaceName, propertyName);
    // The error has already been sent by property().
    if (!found)
        return {};
    return m_calls.now<QDBusVariant>(
        m_context, [object = parent(), read = *found] { return QDBusVariant(read.read(object)); });
}

QVariantMap PropertiesAdaptor::GetAll(const QString &interfaceName)
{
    if (!isOwnInterface(interfaceName))
        return {};
    return m_calls.now<QVariantMap>(m_context, [object = parent()] {
        QVariantMap values;
        const QMetaObject *meta = object->metaObject();
        // Uses the same range and scriptable test as property(), so GetAll returns exactly the
        // properties Get accepts.
        for (int i = QObject::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i)
            if (meta->property(i).isScriptable())
                values.insert(QString::fromLatin1(meta->property(i).name()),
                              meta->property(i).read(object));
        return values;
    });
}

void PropertiesAdaptor::Set(const QString &interfaceName, const QString &propertyName,
                            const QDBusVariant &)
{
    if (property(interfaceName, propertyName))
        m_calls.refuseNow(
            m_context, QDBusError::PropertyReadOnly,
            QStringLiteral("Property %1.%2 is read-only").arg(m_interface, propertyName));
}

} // namespace AppStore
