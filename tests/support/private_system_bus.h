#pragma once

#include "server_process.h"

#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

// A dbus-daemon of its own standing in for the system bus: deny by default
// like a Debian system bus, with the daemon's own policy file and whatever
// policy a test adds.
class PrivateSystemBus
{
public:
    PrivateSystemBus();
    ~PrivateSystemBus();

    // A policy snippet: the elements that go inside <busconfig>. Only policy
    // added before start() counts.
    void addPolicy(const QString &busconfigElements);
    // Lets anyone call name, and own it, as a stand-in service needs; but
    // the names whose owners the daemon believes (the login manager's among
    // them) only root may own, whatever a test adds: the bus's own
    // configuration (data/dbus/standin-system-bus.conf.in) says which.
    void allowService(const QString &name);
    // A folder of activation files the bus starts services from.
    void addServiceDirectory(const QString &path);

    // Starts the bus and points DBUS_SYSTEM_BUS_ADDRESS at it. Must run before
    // the first QDBusConnection::systemBus() of the process, which keeps the
    // address it found. Returns the address, empty on failure.
    QString start();
    void stop();

    QString address() const { return m_address; }
    // The bus daemon's, for a look at its memory; -1 when it does not run.
    qint64 processId() const { return m_daemon.processId(); }
    // For child processes: {"DBUS_SYSTEM_BUS_ADDRESS=..."}.
    QStringList environment() const;
    QString errorString() const { return m_error; }
    // Lets every user reach the socket, for clients run as other users.
    bool openToAllUsers();
    // What the bus tells root of the connection that owns name
    // ("GetConnectionStats"), asked on connection and waiting with the event
    // loop running; empty when it does not tell, and then why in why.
    static QVariantMap statsOf(const QString &name, QString *why = nullptr,
                               const QDBusConnection &connection = QDBusConnection::systemBus());

private:
    bool writeConfiguration();

    QTemporaryDir m_dir;
    QStringList m_policies;
    ServerProcess m_daemon;
    QString m_address;
    QString m_error;
};
