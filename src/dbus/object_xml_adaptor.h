#pragma once

#include "dbus/bus_call_context.h"

#include <QDBusAbstractAdaptor>
#include <QString>

namespace AppStore {

class BusCallQueue;

// Answers "org.freedesktop.DBus.Introspectable" on the daemon's object in
// place of Qt, which would answer it at once outside the bounds and the
// sender's order that every other call keeps (BusCallQueue). The text is the
// one Qt gives for the object without it.
class ObjectXmlAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.DBus.Introspectable")
public:
    // The call's context is the object's (BusObjectGate sets it there).
    ObjectXmlAdaptor(QObject *object, const BusCallContext &context, BusCallQueue &calls,
                     const QString &text);

public Q_SLOTS:
    QString Introspect();

private:
    const BusCallContext &m_context;
    BusCallQueue &m_calls;
    const QString m_text;
};

} // namespace AppStore
