#include "service_bus.h"

#include "common/daemon_log.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QMutex>

namespace AppStore {

namespace {

const QString kName = QStringLiteral("tarnwick-service-questions");
const QString kOwnName = QStringLiteral("com.tarnwick.daemon.questions");

QMutex connectionMutex;
// Kept once made: each connectToBus() waits for Qt's bus thread, which a
// flood keeps busy.
QDBusConnection *kept = nullptr;

// Where the bus does not let the connection own its name (the policy file of
// an older daemon in force), it serves unnamed all the same: closed, it would
// take with it the prompt answers and the look at what callers leave unread,
// which is asked on it alone. Any user's signals reach it then, as the
// warning says.
void takeOwnName(const QDBusConnection &questions)
{
    QDBusConnectionInterface *bus = questions.interface();
    if (!bus)
        return;
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> owned =
        bus->registerService(kOwnName);
    if (owned.isValid() && owned.value() == QDBusConnectionInterface::ServiceRegistered)
        return;
    qCWarning(daemonLogCategory).noquote()
        << QStringLiteral("The connection the daemon asks other services on cannot own \"%1\" "
                          "(%2): the bus takes any user's signals to it")
               .arg(kOwnName, owned.isValid() ? QStringLiteral("another connection owns it")
                                              : owned.error().message());
}

} // namespace

void ServiceBus::open()
{
    sideConnection();
}

QDBusConnection ServiceBus::connection()
{
    const QDBusConnection side = sideConnection();
    return side.isConnected() ? side : QDBusConnection::systemBus();
}

QDBusConnection ServiceBus::sideConnection()
{
    QMutexLocker locker(&connectionMutex);
    if (kept && kept->isConnected())
        return *kept;
    delete kept;
    kept = nullptr;
    QDBusConnection questions = QDBusConnection::connectToBus(QDBusConnection::SystemBus, kName);
    if (questions.isConnected()) {
        takeOwnName(questions);
        kept = new QDBusConnection(questions);
        return questions;
    }
    // Not kept under its name, so that the next question tries again.
    QDBusConnection::disconnectFromBus(kName);
    return questions;
}

void ServiceBus::ask(const QDBusConnection &connection, const QDBusMessage &query, int timeoutMs,
                     QObject *context, const std::function<void(const QDBusMessage &)> &answer)
{
    auto *watcher = new QDBusPendingCallWatcher(connection.asyncCall(query, timeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [answer](QDBusPendingCallWatcher *finished) {
                         finished->deleteLater();
                         answer(finished->reply());
                     });
}

} // namespace AppStore
