#include "bus_suite_setup.h"

#include "store_test_setup.h"

#include <csignal>

// Keeps message for errorString() and returns false, so any check can end in "|| fail(...)".
bool BusSuiteSetup::fail(const QString &message)
{
    m_error = message;
    return false;
}

bool BusSuiteSetup::guardFiles(const QStringList &paths)
{
    // The daemon's own state folders are always guarded together with the caller's paths; a second
    // call replaces the earlier guard object.
    m_guard = std::make_unique<SystemFileGuard>(DaemonUnderTest::statePaths() + paths);
    return m_guard->isValid() || fail(m_guard->errorString());
}

bool BusSuiteSetup::startBus()
{
    // An empty answer from start() means the bus did not come up.
    if (m_bus.start().isEmpty())
        return fail(m_bus.errorString());
    return m_bus.openToAllUsers() || fail(QStringLiteral("the bus is not open to all users"));
}

bool BusSuiteSetup::startBus(const QString &seatLogin, uid_t seatUid)
{
    m_bus.allowService(QStringLiteral("org.freedesktop.login1"));
    m_seat = QStringList{seatLogin, QString::number(seatUid)};
    return startBus() && startLoginManager();
}

bool BusSuiteSetup::startLoginManager()
{
    return m_login1.start(qEnvironmentVariable("TWK_LOGIN1_STANDIN"), m_seat,
                          m_bus.environment()) ||
           fail(m_login1.errorString());
}

bool BusSuiteSetup::silenceLoginManager(bool silent)
{
    return m_login1.signal(silent ? SIGSTOP : SIGCONT);
}

bool BusSuiteSetup::startStore()
{
    m_storeStarted = m_store.start();
    return m_storeStarted || fail(m_store.errorString());
}

bool BusSuiteSetup::startDaemon(bool debugLog)
{
    // Only a store that started is handed to the daemon; without one the daemon gets no store
    // entries.
    if (m_storeStarted) {
        const QStringList storeEnvironment = StoreTestSetup::daemonEnvironment(m_store);
        if (storeEnvironment.isEmpty())
            return fail(QStringLiteral("cannot point the daemon at the local store"));
        m_daemon.addEnvironment(storeEnvironment);
    }
    // On failure the daemon's stderr lines so far become the error text.
    return m_daemon.start(debugLog) || fail(m_daemon.logLines().join(u'\n'));
}

bool BusSuiteSetup::stopServices()
{
    // The daemon goes first, while the bus it has to leave still runs; the other services are
    // ended whatever the daemon did.
    const bool daemonStopped = m_daemon.stop();
    m_login1.stop();
    m_bus.stop();
    m_store.stop();
    return daemonStopped || fail(QStringLiteral("the daemon is still on the bus"));
}

bool BusSuiteSetup::restoreFiles()
{
    // Without guardFiles() there is nothing to put back, which counts as success.
    return !m_guard || m_guard->restore() || fail(m_guard->errorString());
}

bool BusSuiteSetup::stop()
{
    // Services end before the files are restored, and restoreFiles() runs even when stopping
    // failed.
    const bool stopped = stopServices();
    return restoreFiles() && stopped;
}
