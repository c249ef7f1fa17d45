#pragma once

#include <QDBusError>
#include <QDBusVirtualObject>
#include <QList>
#include <QMetaType>
#include <QMultiHash>
#include <QSet>
#include <QString>

#include <memory>

class QDBusConnection;

namespace AppStore {

class BusCallContext;
class BusCallQueue;

// Takes every call that reaches the daemon's connection, whatever its path,
// interface, member or signature. Qt's object registration would answer by
// itself, at once, what the object cannot take (an unknown member, a wrong
// signature, another interface or path) outside the queue's bounds and the
// count of what callers leave unread: a few connections that never read such
// answers would make the daemon deaf. Here a call of a method the object
// offers is handed to that method with its context set, as Qt would; every
// other call is refused through the queue with the error Qt gives, the
// caller's texts cut short, and a method that answered nothing itself is
// answered with its return value through the queue too.
//
// The object offers its scriptable slots and invokables on its interface (its
// "D-Bus Interface"), and its adaptors their public slots on theirs: the
// introspection (the text Qt gives for the object) and the properties
// (PropertiesAdaptor). The root of the tree may be looked at.
class BusObjectGate : public QDBusVirtualObject
{
public:
    // Puts object at path on connection behind a gate, with the adaptors of
    // its standard interfaces, and its bus signals through BroadcastOutbox:
    // Qt registers it for a moment, for the texts Qt gives and for its relay
    // of the object's signals, which the outbox takes over. Null (logged)
    // when Qt refused any of it.
    static std::unique_ptr<BusObjectGate> open(QDBusConnection &connection, const QString &path,
                                               QObject *object, const BusCallContext &context,
                                               BusCallQueue &calls);

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;
    QString introspect(const QString &path) const override;

    // The interface object's members are offered on (its "D-Bus Interface").
    static QString interfaceOf(const QObject *object);
    // A caller's text as an answer repeats it.
    static QString echoed(const QString &text);

private:
    struct Method
    {
        QObject *target = nullptr;
        QString interface;
        QString signature;
        int index = -1;
        QList<QMetaType> arguments;
        QMetaType result;
    };

    BusObjectGate(const QString &path, const QString &rootText, const BusCallContext &context,
                  BusCallQueue &calls);
    // The methods of target on its interface; all public slots, or only the
    // scriptable slots and invokables.
    void offer(QObject *target, bool scriptableOnly);

    void callObject(const QDBusMessage &message);
    void callRoot(const QDBusMessage &message);
    void invoke(const Method &method, const QDBusMessage &message);
    void refuse(QDBusError::ErrorType type, const QString &text);
    void refuseMethod(const QDBusMessage &message);

    const QString m_path;
    const QString m_rootText;
    const BusCallContext &m_context;
    BusCallQueue &m_calls;
    QMultiHash<QString, Method> m_methods;
    QSet<QString> m_interfaces;
};

} // namespace AppStore
