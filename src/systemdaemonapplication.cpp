#include "systemdaemonapplication.h"

#include "common/daemon_log.h"
#include "database/cachedatabase.h"
#include "dbus/app_store_interface.h"
#include "service/app_brief_info_interface.h"
#include "service/thread_pool_manager.h"
#include "utils/caller_log_budget.h"
#include "utils/lazy_singleton.h"
#include "utils/proxy_system.h"
#include "utils/system_info_storer.h"
#include "utils/utils.h"
#include "utils/wine_autostart_watcher.h"
#include "utils/worker_thread.h"

#include <blogmanager.h>

#include <cstdio>

#include <unistd.h>

using Bexa::Core::BLogManager;

namespace {

template<typename Worker> Worker *existing()
{
    return AppStore::LazySingleton<Worker>::existingInstance();
}

} // namespace

SystemDaemonApplication::SystemDaemonApplication(int &argc, char **argv)
    : QCoreApplication(argc, argv)
{
    setOrganizationName(QStringLiteral("velkor"));
    setApplicationName(QStringLiteral("tarnwick-daemon"));
    setApplicationVersion(QStringLiteral(TARNWICK_VERSION));
    connect(this, &QCoreApplication::aboutToQuit, this, &SystemDaemonApplication::slotAboutToQuit);
}

void SystemDaemonApplication::initConsoleLog()
{
    BLogManager::registerConsoleAppender();
}

void SystemDaemonApplication::initLog()
{
    BLogManager::registerJournalAppender();
    // What a bus caller's call writes is logged within that caller's budget.
    AppStore::CallerLogBudget::filterLines();
}

// The log file is shared with any daemon that already runs: rotating it
// before the name is owned would move the running daemon's log aside.
void SystemDaemonApplication::initLogFile()
{
    const QString logPath = AppStore::Utils::initLogFilePath();
    if (!logPath.isEmpty()) {
        BLogManager::setlogFilePath(logPath);
    }
    // Past its bound the running log is moved aside as a start moves it.
    BLogManager::setFileSizeBound(AppStore::Utils::MAX_LOG_FILE_BYTES,
                                  &AppStore::Utils::rotateRunningLog);
    BLogManager::registerFileAppender();
}

int SystemDaemonApplication::finishProcess(int status)
{
    qCInfo(daemonLogCategory) << "stopped, exit status" << status;
    // A thread still at work past its stop's bound (a long call, a hook
    // task, a worker in a job) would meet the singletons it uses being
    // destroyed under it; the log is written line by line, the databases
    // commit as they go.
    if (AppStore::anyThreadLeftRunning()) {
        std::fflush(nullptr);
        BLogManager::flushConsole();
        ::_exit(status);
    }
    return status;
}

void SystemDaemonApplication::slotAboutToQuit()
{
    // Only workers that exist are stopped: none is created just for that.
    if (auto *lookup = existing<AppBriefInfoInterface>())
        lookup->stopThread();
    if (auto *index = existing<CacheDatabase>())
        index->stop();
    if (auto *facts = existing<SystemInfoStorer>())
        facts->stopThread();
    if (auto *statistics = existing<ThreadPoolManager>())
        statistics->stopThread();
    if (auto *wine = existing<WineAutoStartWatcher>())
        wine->stop();
    if (auto *bus = existing<AppStoreInterface>())
        bus->stopWorkers();
    ProxySystem::saveProxy();
    AppStore::CallerLogBudget::tellOpenWindows();
}
