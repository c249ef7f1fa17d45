#pragma once

#include "daemon_under_test.h"
#include "local_https_server.h"
#include "private_system_bus.h"
#include "server_process.h"
#include "system_file_guard.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <sys/types.h>

// The real daemon of a bus suite and what it runs in: the machine's files it
// changes guarded, a private system bus open to all users, the login
// manager's stand-in and a store on 127.0.0.1 where the suite wants them.
// Each starts when the suite asks, so that the suite prepares the machine
// and its own connections in between; what stop() leaves is ended and put
// back when the object goes.
class BusSuiteSetup
{
public:
    // Guards the daemon's state folders and paths until restoreFiles().
    bool guardFiles(const QStringList &paths = {});
    // Add policy here before startBus().
    PrivateSystemBus &bus() { return m_bus; }
    // The bus, open to all users.
    bool startBus();
    // The same, with the login manager's stand-in putting seatLogin (uid
    // seatUid) at the seat.
    bool startBus(const QString &seatLogin, uid_t seatUid);
    // The stand-in leaves the bus, and comes back with the same seat.
    void stopLoginManager() { m_login1.stop(); }
    bool startLoginManager();
    // The stand-in stays on the bus but answers nothing (stopped) while
    // silent, as a login manager that hangs.
    bool silenceLoginManager(bool silent);
    // Set routes here once startStore() has started it.
    LocalHttpsServer &store() { return m_store; }
    bool startStore();
    // The daemon, pointed at the store when that was started.
    bool startDaemon(bool debugLog = false);
    DaemonUnderTest &daemon() { return m_daemon; }
    // Ends the daemon, the stand-in, the bus and the store.
    bool stopServices();
    bool restoreFiles();
    // Both, the files put back also when an end failed.
    bool stop();
    QString errorString() const { return m_error; }

private:
    bool fail(const QString &message);

    std::unique_ptr<SystemFileGuard> m_guard;
    PrivateSystemBus m_bus;
    ServerProcess m_login1;
    QStringList m_seat;
    LocalHttpsServer m_store;
    bool m_storeStarted = false;
    DaemonUnderTest m_daemon{m_bus};
    QString m_error;
};
