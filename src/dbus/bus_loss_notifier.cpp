#include "bus_loss_notifier.h"

#include "common/daemon_log.h"

#include <QDBusConnection>

BusLossNotifier::BusLossNotifier(const QDBusConnection &connection, QObject *parent)
    : QObject(parent)
{
    // The bus library's own signal on the closing connection. It names no
    // sender, so Qt looks up no owner for the watch: a look-up on a closed
    // connection aborts the process.
    QDBusConnection bus(connection);
    bus.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                QStringLiteral("org.freedesktop.DBus.Local"), QStringLiteral("Disconnected"), this,
                SLOT(onDisconnected()));
    // Closed before the watch was made: told from the event loop all the same.
    if (!bus.isConnected())
        QMetaObject::invokeMethod(this, &BusLossNotifier::onDisconnected, Qt::QueuedConnection);
}

void BusLossNotifier::onDisconnected()
{
    if (m_lost)
        return;
    m_lost = true;
    qCWarning(daemonLogCategory) << "The connection to the system bus has closed (the bus daemon "
                                    "ended or restarted): stopping";
    emit connectionLost();
}
