#pragma once

#include "dbus/bus_call_context.h"

#include <QDBusAbstractAdaptor>
#include <QDBusVariant>
#include <QMetaProperty>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace AppStore {

class BusCallQueue;

// Answers "org.freedesktop.DBus.Properties" on the daemon's object in place
// of Qt, so that its reads and its refusals pass the same bounds as every
// other call (BusCallQueue), its reads in their sender's order. It offers
// the object's scriptable properties of its own interface (or of none
// named), read-only; any other interface or property is refused with an
// error of the kind Qt gives, the caller's text cut short.
class PropertiesAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.DBus.Properties")
public:
    // The call's context is the object's (BusObjectGate sets it there).
    PropertiesAdaptor(QObject *object, const BusCallContext &context, BusCallQueue &calls);

public Q_SLOTS:
    QDBusVariant Get(const QString &interfaceName, const QString &propertyName);
    QVariantMap GetAll(const QString &interfaceName);
    void Set(const QString &interfaceName, const QString &propertyName, const QDBusVariant &value);

private:
    // False, with the error sent, when the interface is not the object's.
    bool isOwnInterface(const QString &interfaceName);
    // The scriptable property of that name; the error sent when there is none.
    std::optional<QMetaProperty> property(const QString &interfaceName, const QString &name);

    const BusCallContext &m_context;
    BusCallQueue &m_calls;
    const QString m_interface;
};

} // namespace AppStore
