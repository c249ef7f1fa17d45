#include "sender_departures.h"

#include "common/daemon_log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>

#include <utility>

namespace AppStore {

namespace {

const QString kBusService = QStringLiteral("org.freedesktop.DBus");

} // namespace

SenderDepartures::SenderDepartures(Left left, QObject *parent)
    : QObject(parent)
    , m_left(std::move(left))
{}

void SenderDepartures::watch(const QDBusConnection &connection)
{
    if (m_watched.contains(connection.name()))
        return;
    m_watched.insert(connection.name());
    // The third argument, the new owner, empty: a name that lost its owner.
    const QStringList lost{QString(), QString(), QStringLiteral("")};
    QDBusConnection bus(connection);
    if (!bus.connect(kBusService, QStringLiteral("/org/freedesktop/DBus"), kBusService,
                     QStringLiteral("NameOwnerChanged"), lost, QString(), this,
                     SLOT(ownerChanged(QString, QString, QString))))
        qCWarning(daemonLogCategory) << "Callers that leave the bus are not seen: no watch on"
                                     << connection.name() << bus.lastError().message();
}

void SenderDepartures::ownerChanged(const QString &name, const QString &oldOwner,
                                    const QString &newOwner)
{
    if (!calledFromDBus() || message().service() != kBusService || !newOwner.isEmpty() ||
        !name.startsWith(u':') || name != oldOwner)
        return;
    m_left(connection(), name);
}

} // namespace AppStore
