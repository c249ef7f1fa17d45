#include "broadcast_outbox.h"

#include "broadcast_intake.h"
#include "bus_bounds.h"
#include "bus_connection_limits.h"
#include "bus_message_size.h"
#include "outgoing_ledger.h"

#include "common/daemon_log.h"
#include "utils/caller_log_budget.h"

#include <QDBusConnectionInterface>
#include <QMetaMethod>
#include <QSet>

#include <utility>

namespace AppStore {

namespace {

const char kConnectorClass[] = "QDBusAdaptorConnector";
const char kRelaySignal[] = SIGNAL(relaySignal(QObject *, const QMetaObject *, int, QVariantList));
const char kQtRelaySlot[] = SLOT(relaySignal(QObject *, const QMetaObject *, int, QVariantList));
const char kIntakeSlot[] = SLOT(relay(QObject *, const QMetaObject *, int, QVariantList));

// A listener that reads slowly may make broadcasts wait and flow again a few
// times a second: the lines have a budget of their own.
const QString kOwnBudget = QStringLiteral("the broadcasts' hold");
const QString kProgress = QStringLiteral("sigIntallProgress");

// How many leading arguments say what a broadcast is about, so that a later
// one about the same replaces it while it waits: a package's progress, a
// node's value, a state of its own. Any other broadcast replaces only its
// exact copy.
int aboutArguments(const QString &member)
{
    static const QHash<QString, int> about{
        {QStringLiteral("sigIntallProgress"), 2},
        {QStringLiteral("sigConfigNodeStatusChanged"), 1},
        {QStringLiteral("sigGetLocalUpgradeCheckStatus"), 0},
        {QStringLiteral("sigLocalAppsUpgradeNotify"), 0},
        {QStringLiteral("sigGetIsQSMotherBoard"), 0},
        {QStringLiteral("WineAutoStartChanged"), 0},
    };
    return about.value(member, -1);
}

QString textOf(const QVariant &value)
{
    return value.metaType() == QMetaType::fromType<QStringList>()
               ? value.toStringList().join(QChar(u'\x1f'))
               : value.toString();
}

// A progress message that ends its stage: the download's or the install's
// total reached, or -1 for a failure.
bool endsStage(const QVariantList &arguments)
{
    if (arguments.size() < 5)
        return false;
    const qlonglong total = arguments.at(3).toLongLong();
    const qlonglong progress = arguments.at(4).toLongLong();
    return progress == -1 || (total >= 0 && progress == total);
}

// A task's start and end, the system notices, the dpkg hook's reports: only
// root's and the seat user's calls and the daemon's own work cause them, and
// only tasks the engine took, each of which the install pool pays for.
BroadcastHold::Kind kindOf(const QString &member, const QVariantList &arguments, bool aboutNoTask)
{
    if (aboutNoTask)
        return BroadcastHold::Kind::Announcement;
    static const QSet<QString> events{
        QStringLiteral("sigStartInstall"),           QStringLiteral("sigStartPurge"),
        QStringLiteral("sigRemoveProgress"),         QStringLiteral("sigPauseFinished"),
        QStringLiteral("sigCancelInstall"),          QStringLiteral("sigSystemNotificationSent"),
        QStringLiteral("sigInstallPackageFromHook"), QStringLiteral("sigRemovePackageFromHook")};
    return events.contains(member) || (member == kProgress && endsStage(arguments))
               ? BroadcastHold::Kind::TaskEvent
               : BroadcastHold::Kind::Announcement;
}

// The task whose start, progress or end a broadcast tells: its requester's
// id and its package.
QString taskOf(const QString &member, const QVariantList &arguments)
{
    static const QSet<QString> ofTasks{
        kProgress, QStringLiteral("sigStartInstall"), QStringLiteral("sigRemoveProgress"),
        QStringLiteral("sigPauseFinished"), QStringLiteral("sigCancelInstall")};
    if (!ofTasks.contains(member) || arguments.size() < 2)
        return QString();
    return textOf(arguments.at(0)) + u'\x1e' + textOf(arguments.at(1));
}

// What a broadcast tells, as the key of the one it replaces.
QString keyOf(const QString &member, const QVariantList &arguments)
{
    QString key = member;
    for (const QVariant &argument : arguments)
        key += u'\x1e' + QString::fromLatin1(argument.typeName());
    const int about = aboutArguments(member);
    const qsizetype count = about < 0 ? arguments.size() : about;
    for (qsizetype i = 0; i < count && i < arguments.size(); ++i)
        key += u'\x1e' + textOf(arguments.at(i));
    return key;
}

} // namespace

bool BroadcastOutbox::takeOver(const QDBusConnection &connection, QObject *object,
                               const QString &path, const QString &interface,
                               std::shared_ptr<BroadcastHold> hold)
{
    QObject *connector = nullptr;
    for (QObject *child : object->children())
        if (qstrcmp(child->metaObject()->className(), kConnectorClass) == 0)
            connector = child;
    QDBusConnectionInterface *busInterface = connection.interface();
    if (!connector || !busInterface) {
        qCWarning(daemonLogCategory)
            << "The bus signals go out unbounded: Qt's relay was not found";
        return false;
    }
    QObject *busSide = busInterface->parent();
    BroadcastOutbox *outbox = nullptr;
    QMetaObject::invokeMethod(
        busSide, [&] { outbox = new BroadcastOutbox(connection, path, interface, hold, busSide); },
        Qt::BlockingQueuedConnection);
    if (!QObject::disconnect(connector, kRelaySignal, busSide, kQtRelaySlot)) {
        qCWarning(daemonLogCategory) << "The bus signals go out unbounded: Qt's relay stays";
        outbox->deleteLater();
        return false;
    }
    // Direct: the intake must see what the emitter's thread tells of the
    // signal; it only hands it on.
    QObject::connect(connector, kRelaySignal, new BroadcastIntake(outbox, connector), kIntakeSlot,
                     Qt::DirectConnection);
    return true;
}

BroadcastOutbox::BroadcastOutbox(const QDBusConnection &connection, const QString &path,
                                 const QString &interface, std::shared_ptr<BroadcastHold> hold,
                                 QObject *parent)
    : QObject(parent)
    , m_connection(connection)
    , m_path(path)
    , m_interface(interface)
    , m_hold(std::move(hold))
{
    m_flush.setInterval(BusBounds::kBroadcastPollMs);
    connect(&m_flush, &QTimer::timeout, this, &BroadcastOutbox::flush);
}

void BroadcastOutbox::relay(const QMetaObject *metaObject, int signalIndex,
                            const QVariantList &arguments, const BroadcastIntake::Cause &cause)
{
    // Qt's relay hands over every signal of the object; only the ones
    // declared for the bus are exported.
    const QMetaMethod method = metaObject->method(signalIndex);
    if (!(method.attributes() & QMetaMethod::Scriptable))
        return;
    const QString member = QString::fromLatin1(method.name());
    Waiting broadcast{kindOf(member, arguments, cause.aboutNoTask), QString(),
                      taskOf(member, arguments), cause.requester,
                      QDBusMessage::createSignal(m_path, m_interface, member)};
    broadcast.message.setArguments(arguments);
    bool leaves = false;
    if (broadcast.kind == Kind::TaskEvent) {
        // What still waits of the task would tell an older state after it.
        replaceWhatWaitsOf(broadcast.task);
        // Only the requester's own earlier events go first.
        leaves = !hasWaiting(broadcast.kind, broadcast.requester) &&
                 hasRoom(broadcast.kind, broadcast.requester);
    } else {
        broadcast.key = keyOf(member, arguments);
        leaves = m_waiting.isEmpty() && hasRoom(broadcast.kind, broadcast.requester);
    }
    if (!leaves) {
        hold(std::move(broadcast));
        return;
    }
    send(broadcast.message);
    // A task's end may have replaced all that waited.
    if (m_waiting.isEmpty())
        flowAgain();
}

bool BroadcastOutbox::hasRoom(Kind kind, const QString &requester) const
{
    return BusConnectionLimits::outgoingBytes(m_connection) <
               BusBounds::kMaxOutgoingBroadcastBytes &&
           m_hold->hasRoom(kind, requester.isEmpty());
}

bool BroadcastOutbox::hasWaiting(Kind kind, const QString &requester) const
{
    return m_placesOfRequester[int(kind)].contains(requester);
}

QString BroadcastOutbox::mostWaiting(Kind kind, const QString &newcomer) const
{
    const QHash<QString, std::set<quint64>> &places = m_placesOfRequester[int(kind)];
    const auto own = places.constFind(newcomer);
    QString most = newcomer;
    std::size_t mostCount = (own == places.cend() ? 0 : own->size()) + 1;
    for (auto it = places.cbegin(); it != places.cend(); ++it) {
        if (it.value().size() > mostCount) {
            most = it.key();
            mostCount = it.value().size();
        }
    }
    return most;
}

void BroadcastOutbox::send(const QDBusMessage &message)
{
    const qint64 bytes = BusMessageSize::ofSent(message, QString());
    m_hold->sent(bytes);
    // Nobody's: in the queue, but held against no caller.
    OutgoingLedger::of(m_connection).send(message, OutgoingLedger::Owner::nobody(), bytes);
}

void BroadcastOutbox::hold(Waiting waiting)
{
    const bool event = waiting.kind == Kind::TaskEvent;
    if (!event)
        replace(waiting.key);
    if (!m_waitingSince.isValid())
        beginToWait();
    const int ofKind = event ? m_waitingTaskEvents : int(m_waiting.size()) - m_waitingTaskEvents;
    if (ofKind >= BusBounds::kMaxWaitingBroadcasts) {
        if (!std::exchange(m_dropsTold, true) && CallerLogBudget::admit(kOwnBudget))
            qCWarning(daemonLogCategory)
                << "The bus takes no more of the daemon's broadcasts: they are dropped";
        ++m_dropped;
        // The requester with the most waiting pays, with its oldest.
        const QHash<QString, std::set<quint64>> &places = m_placesOfRequester[int(waiting.kind)];
        const auto payer = places.constFind(mostWaiting(waiting.kind, waiting.requester));
        if (payer == places.cend()) {
            if (event)
                dropTaskEvent(waiting);
            return;
        }
        const Place oldest = m_waiting.find(*payer->cbegin());
        if (event)
            dropTaskEvent(*oldest);
        forget(oldest);
    }
    ++m_lastPlace;
    if (event)
        ++m_waitingTaskEvents;
    else
        m_waitingPlace.insert(waiting.key, m_lastPlace);
    m_placesOfRequester[int(waiting.kind)][waiting.requester].insert(m_lastPlace);
    m_waiting.insert(m_lastPlace, std::move(waiting));
    if (!m_flush.isActive())
        m_flush.start();
}

BroadcastOutbox::Place BroadcastOutbox::forget(Place place)
{
    if (place->kind == Kind::TaskEvent)
        --m_waitingTaskEvents;
    else
        m_waitingPlace.remove(place->key);
    QHash<QString, std::set<quint64>> &places = m_placesOfRequester[int(place->kind)];
    const auto own = places.find(place->requester);
    if (own != places.end()) {
        own->erase(place.key());
        if (own->empty())
            places.erase(own);
    }
    return m_waiting.erase(place);
}

void BroadcastOutbox::replace(const QString &key)
{
    const auto place = m_waitingPlace.constFind(key);
    if (place == m_waitingPlace.cend())
        return;
    forget(m_waiting.find(*place));
    ++m_replaced;
}

void BroadcastOutbox::dropTaskEvent(const Waiting &event)
{
    ++m_droppedTaskEvents;
    // The requester's own line: its loop made the events wait.
    if (!CallerLogBudget::admit(event.requester))
        return;
    const QVariantList arguments = event.message.arguments();
    QStringList about;
    for (qsizetype i = 0; i < 2 && i < arguments.size(); ++i)
        about.append(textOf(arguments.at(i)).left(BusBounds::kMaxEchoedLength));
    // Quoted: the texts are the requester's.
    qCWarning(daemonLogCategory)
        << "A task's event is dropped, the bus taking no more of the daemon's broadcasts:"
        << event.message.member() << "of" << about << "requested by"
        << (event.requester.isEmpty() ? QStringLiteral("root or the daemon") : event.requester)
        << "," << m_droppedTaskEvents << "task events dropped since the last count told";
}

void BroadcastOutbox::replaceWhatWaitsOf(const QString &task)
{
    if (task.isEmpty() || m_waiting.size() == m_waitingTaskEvents)
        return;
    for (Place place = m_waiting.begin(); place != m_waiting.end();) {
        if (place->kind == Kind::Announcement && place->task == task) {
            place = forget(place);
            ++m_replaced;
        } else {
            ++place;
        }
    }
}

void BroadcastOutbox::flush()
{
    // An announcement leaves behind every broadcast before it, a task's
    // event behind every event of its requester before it.
    bool announcements = true;
    QSet<QString> waitingRequesters;
    for (Place place = m_waiting.begin(); place != m_waiting.end();) {
        const bool event = place->kind == Kind::TaskEvent;
        if (!event && !announcements) {
            if (m_waitingTaskEvents == 0)
                break;
            ++place;
        } else if (event && waitingRequesters.contains(place->requester)) {
            ++place;
        } else if (!hasRoom(place->kind, place->requester)) {
            if (event)
                waitingRequesters.insert(place->requester);
            announcements = false;
            ++place;
        } else {
            const QDBusMessage message = place->message;
            place = forget(place);
            send(message);
        }
    }
    if (m_waiting.isEmpty())
        flowAgain();
}

void BroadcastOutbox::beginToWait()
{
    m_waitingSince.start();
    m_dropsTold = false;
    if (CallerLogBudget::admit(kOwnBudget))
        qCWarning(daemonLogCategory).noquote()
            << "The daemon's broadcasts wait: the bus holds" << m_hold->held()
            << "bytes of them for listeners that do not read, and"
            << BusConnectionLimits::outgoingBytes(m_connection)
            << "bytes are queued for the bus; a task's start and end and the system notices "
               "still leave while there is room for them";
}

void BroadcastOutbox::flowAgain()
{
    m_flush.stop();
    if (!m_waitingSince.isValid())
        return;
    const qint64 waited = m_waitingSince.elapsed();
    m_waitingSince.invalidate();
    // Counted on until a line tells them: a listener that reads slowly may
    // make the broadcasts wait more often than the budget tells.
    if (!CallerLogBudget::admit(kOwnBudget))
        return;
    qCInfo(daemonLogCategory).noquote()
        << "The daemon's broadcasts flow again after" << waited << "ms; since last told,"
        << m_replaced << "were replaced by a later one," << m_dropped << "dropped, of them"
        << m_droppedTaskEvents << "a task's events";
    m_replaced = 0;
    m_dropped = 0;
    m_droppedTaskEvents = 0;
}

} // namespace AppStore
