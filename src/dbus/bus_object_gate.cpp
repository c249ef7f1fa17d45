/*
 * Puts one QObject on the bus behind a virtual object registered at the root with sub-paths, so
 * every incoming message passes through handleMessage. open registers the object with Qt only long
 * enough to get Qt's introspection texts and hand its signal relay to BroadcastOutbox. It then
 * unregisters the object and builds a table of offered methods from the object and two adaptors.
 * Each message is dispatched under a BusCallContext scope, first by path, then by member,
 * interface and signature. A match is invoked through a meta-call, and every miss is refused
 * through BusCallQueue.
 */
#include "bus_object_gate.h"

#include "broadcast_outbox.h"
#include "bus_bounds.h"
#include "bus_call_context.h"
#include "bus_call_queue.h"
#include "large_message_release.h"
#include "object_xml_adaptor.h"
#include "properties_adaptor.h"

#include "common/daemon_log.h"

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QMetaClassInfo>
#include <QMetaMethod>
#include <QVarLengthArray>

namespace AppStore {

namespace {

const QString kIntrospectable = QStringLiteral("org.freedesktop.DBus.Introspectable");

// What Qt answers an introspection of path on connection, asked in-process.
QString introspectionOf(const QDBusConnection &connection, const QString &path)
{
    const QDBusMessage reply = connection.call(QDBusMessage::createMethodCall(
        connection.baseService(), path, kIntrospectable, QStringLiteral("Introspect")));
    // An error reply gives an empty text, which open treats as a failed step.
    return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().value(0).toString()
                                                      : QString();
}

// Logs the failing step with the connection's last error and passes done through, so the checks
// can be chained in conditions.
bool opened(bool done, const char *step, const QDBusConnection &connection)
{
    if (!done)
        qCWarning(daemonLogCategory).noquote()
            << "The daemon's object was not put on the bus:" << step
            << connection.lastError().message();
    return done;
}

} // namespace

std::unique_ptr<BusObjectGate> BusObjectGate::open(QDBusConnection &connection, const QString &path,
                                                   QObject *object, const BusCallContext &context,
                                                   BusCallQueue &calls)
{
    const auto options =
        QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableSignals |
        QDBusConnection::ExportScriptableProperties | QDBusConnection::ExportScriptableInvokables;
    // Qt's registration is needed only briefly: it yields the introspection texts and the signal
    // relay below.
    if (!opened(connection.registerObject(path, object, options), "Qt's registration", connection))
        return nullptr;
    const QString objectText = introspectionOf(connection, path);
    const QString rootText = introspectionOf(connection, QStringLiteral("/"));
    // The relay stays wired to the object's signals once Qt lets go of it.
    const bool relayed = BroadcastOutbox::takeOver(connection, object, path, interfaceOf(object),
                                                   calls.watchBroadcasts(connection));
    // Unregistered before the checks, so no failure below leaves Qt's registration in place; from
    // here the gate alone answers the path.
    connection.unregisterObject(path);
    if (!opened(!objectText.isEmpty() && !rootText.isEmpty(), "no introspection", connection) ||
        !opened(relayed, "no relay of its signals", connection))
        return nullptr;
    auto *introspection = new ObjectXmlAdaptor(object, context, calls, objectText);
    auto *properties = new PropertiesAdaptor(object, context, calls);
    std::unique_ptr<BusObjectGate> gate(new BusObjectGate(path, rootText, context, calls));
    // The object offers only its scriptable slots and invokables; the adaptors below offer all
    // their public slots.
    gate->offer(object, true);
    gate->offer(introspection, false);
    gate->offer(properties, false);
    // SubPath makes the gate receive messages for every path under the root, including unknown
    // ones it must refuse itself.
    if (!opened(connection.registerVirtualObject(QStringLiteral("/"), gate.get(),
                                                 QDBusConnection::SubPath),
                "the gate's registration", connection))
        return nullptr;
    return gate;
}

QString BusObjectGate::interfaceOf(const QObject *object)
{
    const QMetaObject *meta = object->metaObject();
    const int info = meta->indexOfClassInfo("D-Bus Interface");
    // An object without this class info yields an empty interface, which callObject matches only
    // against calls that name no interface.
    return info < 0 ? QString() : QString::fromLatin1(meta->classInfo(info).value());
}

QString BusObjectGate::echoed(const QString &text)
{
    // Caps the echoed text at kMaxEchoedLength characters, so a long caller-supplied name cannot
    // make an error answer large.
    return text.left(BusBounds::kMaxEchoedLength);
}

BusObjectGate::BusObjectGate(const QString &path, const QString &rootText,
                             const BusCallContext &context, BusCallQueue &calls)
    : m_path(path)
    , m_rootText(rootText)
    , m_context(context)
    , m_calls(calls)
{}

void BusObjectGate::offer(QObject *target, bool scriptableOnly)
{
    const QMetaObject *meta = target->metaObject();
    const QString interface = interfaceOf(target);
    m_interfaces.insert(interface);
    // Method indices below first belong to QObject or QDBusAbstractAdaptor, so inherited slots
    // such as deleteLater are never offered.
    const int first = scriptableOnly ? QObject::staticMetaObject.methodCount()
                                     : QDBusAbstractAdaptor::staticMetaObject.methodCount();
    for (int i = first; i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        // Adaptors offer slots only; the object may also offer Q_INVOKABLE methods.
        const bool kind = method.methodType() == QMetaMethod::Slot ||
                          (scriptableOnly && method.methodType() == QMetaMethod::Method);
        if (!kind || method.access() != QMetaMethod::Public ||
            (scriptableOnly && !(method.attributes() & QMetaMethod::Scriptable)))
            continue;
        Method offered{target, interface, QString(), i, {}, method.returnMetaType()};
        // A void return needs no signature. Any other return or parameter type without a D-Bus
        // signature drops the whole method.
        bool marshalled = method.returnMetaType().id() == QMetaType::Void ||
                          QDBusMetaType::typeToSignature(method.returnMetaType());
        for (int p = 0; p < method.parameterCount() && marshalled; ++p) {
            const char *signature = QDBusMetaType::typeToSignature(method.parameterMetaType(p));
            marshalled = signature != nullptr;
            // Example: parameters QString and int build the signature "si", which callObject
            // compares exactly with the message's signature.
            offered.signature += QLatin1String(signature);
            offered.arguments.append(method.parameterMetaType(p));
        }
        if (marshalled)
            m_methods.insert(QString::fromLatin1(method.name()), offered);
    }
}

bool BusObjectGate::handleMessage(const QDBusMessage &message, const QDBusConnection &connection)
{
    {
        // The scope sets the current call context for the whole dispatch, refusals included, and
        // ends before the large message is released.
        const BusCallContext::Scope scope(m_context, connection, message);
        if (message.path() == m_path)
            callObject(message);
        else if (message.path() == QLatin1String("/"))
            callRoot(message);
        else
            refuse(QDBusError::UnknownObject,
                   QStringLiteral("No such object path '%1'").arg(echoed(message.path())));
    }
    if (LargeMessageRelease::isLarge(message))
        LargeMessageRelease::releaseLater(message);
    // Returning true claims every message, so Qt never answers one by itself.
    return true;
}

QString BusObjectGate::introspect(const QString &) const
{
    // Introspection is answered by the adaptor and by callRoot, so Qt is given no text here.
    return {};
}

void BusObjectGate::callObject(const QDBusMessage &message)
{
    const QString interface = message.interface();
    const auto offered = m_methods.equal_range(message.member());
    // The first entry with the same signature and a matching or absent interface wins. With no
    // interface named, the hash's order decides among same-named methods.
    for (auto method = offered.first; method != offered.second; ++method) {
        if ((interface.isEmpty() || interface == method->interface) &&
            message.signature() == method->signature) {
            invoke(*method, message);
            return;
        }
    }
    // An interface no target offers is reported as unknown; an offered or absent one gets
    // UnknownMethod, as Qt would answer.
    if (!interface.isEmpty() && !m_interfaces.contains(interface))
        refuse(QDBusError::UnknownInterface, QStringLiteral("No such interface '%1' at object "
                                                            "path '%2'")
                                                 .arg(echoed(interface), m_path));
    else
        refuseMethod(message);
}

void BusObjectGate::callRoot(const QDBusMessage &message)
{
    const QString interface = message.interface();
    if ((interface.isEmpty() || interface == kIntrospectable) &&
        message.member() == QLatin1String("Introspect") && message.signature().isEmpty())
        m_calls.now<QString>(m_context, [text = m_rootText] { return text; });
    else if (interface.isEmpty() || interface == kIntrospectable)
        refuseMethod(message);
    else
        refuse(QDBusError::UnknownInterface,
               QStringLiteral("No such interface '%1' at object path '/'").arg(echoed(interface)));
}

void BusObjectGate::invoke(const Method &method, const QDBusMessage &message)
{
    QVariantList arguments = message.arguments();
    // A QVariant of the return type provides storage that the meta-call writes into; argv's first
    // slot is null for a void method.
    QVariant result = method.result.id() == QMetaType::Void ? QVariant() : QVariant(method.result);
    QVarLengthArray<void *, 8> argv{result.isValid() ? result.data() : nullptr};
    // method.arguments has one entry per message argument, because the signatures matched exactly
    // before invoke was called.
    for (int i = 0; i < arguments.size(); ++i) {
        QVariant &argument = arguments[i];
        const QMetaType type = method.arguments.at(i);
        // Arguments of non-basic types arrive still marshalled as a QDBusArgument and are decoded
        // into the parameter's type; a failed decode refuses with InvalidArgs.
        if (argument.metaType() == QMetaType::fromType<QDBusArgument>()) {
            QVariant value(type);
            if (!QDBusMetaType::demarshall(qvariant_cast<QDBusArgument>(argument), type,
                                           value.data())) {
                refuse(QDBusError::InvalidArgs, QStringLiteral("Invalid arguments"));
                return;
            }
            argument = value;
        }
        // argv holds pointers into arguments, which stays alive until the meta-call returns.
        argv.append(argument.data());
    }
    QMetaObject::metacall(method.target, QMetaObject::InvokeMetaMethod, method.index, argv.data());
    // Every method takes its call into the queue; one that did not is
    // answered there all the same.
    if (!m_context.isDelayedReply())
        m_calls.now<QVariant>(m_context, [result] { return result; });
}

void BusObjectGate::refuse(QDBusError::ErrorType type, const QString &text)
{
    m_calls.refuseNow(m_context, type, text);
}

void BusObjectGate::refuseMethod(const QDBusMessage &message)
{
    // Example: member "Foo" with no interface on "/x" and no arguments gives "No such method 'Foo'
    // in any interface at object path '/x' (signature '')".
    const QString interface =
        message.interface().isEmpty()
            ? QStringLiteral("any interface")
            : QStringLiteral("interface '%1'").arg(echoed(message.interface()));
    refuse(QDBusError::UnknownMethod,
           QStringLiteral("No such method '%1' in %2 at object path '%3' (signature '%4')")
               .arg(echoed(message.member()), interface, echoed(message.path()),
                    echoed(message.signature())));
}

} // namespace AppStore
