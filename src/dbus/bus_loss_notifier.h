#pragma once

#include <QObject>

class QDBusConnection;

// Tells once that the daemon's own bus connection has closed: its bus daemon
// ended or restarted. No caller can reach the daemon any more and every call
// on the connection fails, so the daemon stops as on SIGTERM. Lives on the
// main thread.
class BusLossNotifier : public QObject
{
    Q_OBJECT
public:
    explicit BusLossNotifier(const QDBusConnection &connection, QObject *parent = nullptr);

Q_SIGNALS:
    void connectionLost();

private Q_SLOTS:
    void onDisconnected();

private:
    bool m_lost = false;
};
