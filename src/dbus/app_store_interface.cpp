#include "app_store_interface.h"

#include "app_store_interface_shared.h"

#include "service/app_brief_info_interface.h"
#include "service/service.h"
#include "service/upload_hardware.h"

#include "apt_utils/aptcache.h"
#include "apt_utils/aptupdatethread.h"
#include "apt_utils/clearcachedirthread.h"
#include "apt_utils/updatesrcdirthread.h"
#include "common/apt_task.h"
#include "common/daemon_log.h"
#include "database/appstoredb.h"
#include "dbus/broadcast_intake.h"
#include "dbus/bus_connection_limits.h"
#include "dbus/bus_watchdog.h"
#include "dbus/caller_check.h"
#include "task/app_upgrade_check.h"
#include "task/apt_install_manager.h"
#include "task/hookcachedata.h"
#include "task/task_manager.h"
#include "utils/bus_argument_checks.h"
#include "utils/hardware_info_saver.h"
#include "utils/kapla_gate.h"
#include "utils/service_bus.h"
#include "utils/system_info_storer.h"
#include "utils/utils.h"
#include "utils/wine_autostart_watcher.h"
#include "utils/worker_thread.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>
#include <QThread>

namespace {

using AppStore::InterfaceShared::kObjectPath;

const QString kServiceName = QStringLiteral("com.tarnwick.daemon");
// dpkg cut off in an unpack can leave a package broken, so a stop waits this
// long for it; the unit's stop time-out lies above it.
constexpr int kShutdownWaitMs = 15 * 60 * 1000;

// Qt gives no error text for a name that has an owner already, the common
// case: a second daemon.
QString nameRefusal(const QDBusConnection &bus)
{
    const QDBusReply<uint> owner = bus.interface()->servicePid(kServiceName);
    if (owner.isValid())
        return QStringLiteral("Another instance (pid %1) owns \"%2\" on the system bus: this "
                              "one ends")
            .arg(owner.value())
            .arg(kServiceName);
    return QStringLiteral("Cannot own \"%1\" on the system bus: %2")
        .arg(kServiceName, bus.lastError().message());
}

} // namespace

AppStoreInterface *AppStoreInterface::instance()
{
    return AppStore::LazySingleton<AppStoreInterface>::instance();
}

// Nothing here may touch the database, the package cache or any thread: a
// second daemon builds this object before it learns that the name is taken.
AppStoreInterface::AppStoreInterface()
    : m_settingNodes([this](const QString &node, const QString &value) {
        Q_EMIT sigConfigNodeStatusChanged(node, value);
    })
    , m_upgradeCheckStatus([this](const std::function<void()> &begun) {
        begun();
        Q_EMIT sigGetLocalUpgradeCheckStatus(isLocalUpgradeCheckRunning());
    })
    , m_upgradableCache([this](const std::function<void()> &begun) {
        AppUpgradeCheck *checker = m_appUpgradeCheck;
        if (!checker) {
            begun();
            return;
        }
        // The answer is the checker's sigLocalAppsUpgradeNotify.
        QMetaObject::invokeMethod(
            checker,
            [checker, begun] {
                begun();
                checker->getCacheData();
            },
            Qt::QueuedConnection);
    })
    , m_motherBoard([](const std::function<void()> &begun) {
        begun();
        // Announced by the storer, at once when known, else once it is.
        SystemInfoStorer::instance()->getIsQSMotherBoard();
    })
    , m_wineAutoStart([](const std::function<void()> &begun) {
        // The answer is the watcher's WineAutoStartChanged.
        WineAutoStartWatcher *watcher = WineAutoStartWatcher::instance();
        QMetaObject::invokeMethod(
            watcher,
            [watcher, begun] {
                begun();
                QMetaObject::invokeMethod(watcher, "refreshAutoStartPkgs", Qt::DirectConnection);
            },
            Qt::QueuedConnection);
    })
{
    registerAptTaskMetaType();
}

AppStoreInterface::~AppStoreInterface()
{
    stopWorkers();
}

void AppStoreInterface::startWorkers()
{
    if (m_aptInstallManager)
        return;
    initDatabase();
    // Before the install manager, whose construction asks it for facts.
    SystemInfoStorer::instance()->startThread();
    TaskManager::instance();

    m_updateSrcDirThread = std::make_unique<UpdateSrcDirThread>(&AppStore::Utils::updateSourceDir);
    m_clearCacheDirThread = std::make_unique<ClearCacheDirThread>(&AptCache::cleanPackagesCache);
    // The package cache is cleaned once at every start.
    Q_EMIT m_clearCacheDirThread->sigStartClearCacheDir();
    m_aptUpdateThread = std::make_unique<AptUpdateThread>(&AptCache::AptUpdate);

    // No parent: the manager moves itself to a thread of its own.
    m_aptInstallManager = new AptInstallManager;
    // Rows left "installing" by a crash are settled before anything listens.
    m_aptInstallManager->syncLastInstallingTaskToPauseImply();
    connect(m_aptInstallManager, &AptInstallManager::sigAptUpdate, this,
            &AppStoreInterface::AptUpdateSource);
    wireRequestRoads();

    // The hook ignores the packages the engine handles until it lets go of
    // them: at a final progress, a purge's end or a stop, pause or delete.
    m_hookCacheData = std::make_unique<HookCacheData>();
    m_hookCacheData->followEngine(m_aptInstallManager);
    wireHookCache();

    // No parent: the checker moves itself to a thread of its own.
    m_appUpgradeCheck = new AppUpgradeCheck;
    wireUpgradeCheck();
    m_hookCacheData->startThread();
    m_appUpgradeCheck->start();

    // The store client is first built on the lookup thread, so that its
    // start-up probes keep off the bus thread.
    AppBriefInfoInterface *lookup = AppBriefInfoInterface::instance();
    QMetaObject::invokeMethod(
        lookup, [] { Service::instance(); }, Qt::QueuedConnection);
    m_uploadHardware = std::make_unique<UploadHardware>();
    m_uploadHardware->start();
    startSettingsWorkers();
}

void AppStoreInterface::adoptInstallManager(AptInstallManager *manager)
{
    m_aptInstallManager = manager;
}

// The bus side tells the cache which packages the store handles and what the
// dpkg hook saw; the cache's findings go out on the bus. The cache's own
// signals hand the work to its thread.
void AppStoreInterface::wireHookCache()
{
    HookCacheData *hook = m_hookCacheData.get();
    connect(
        this, &AppStoreInterface::sigInsertHookData, hook,
        [hook](const QString &packageName, int operation) {
            HookData data;
            data.packageName = packageName;
            data.operation = operation;
            Q_EMIT hook->sigInsertData(data);
        },
        Qt::DirectConnection);
    connect(this, &AppStoreInterface::sigDpkgHookOpt, hook, &HookCacheData::sigDpkgHookOpt,
            Qt::DirectConnection);
    connect(hook, &HookCacheData::sigInstallPackageFromHook, this,
            &AppStoreInterface::sigInstallPackageFromHook, Qt::QueuedConnection);
    connect(hook, &HookCacheData::sigRemovePackageFromHook, this,
            &AppStoreInterface::sigRemovePackageFromHook, Qt::QueuedConnection);
}

// The checker's findings go out on the bus and its silent upgrades and index
// refreshes come back as requests. Installs and removals reach the checker
// directly: its thread is busy for a whole check, and a queued report would
// land after the check that needs it.
void AppStoreInterface::wireUpgradeCheck()
{
    AppUpgradeCheck *check = m_appUpgradeCheck;
    connect(check, &AppUpgradeCheck::sigLocalAppsUpgradeNotify, this,
            &AppStoreInterface::sigLocalAppsUpgradeNotify, Qt::QueuedConnection);
    connect(check, &AppUpgradeCheck::sigSilentUpgrade, this, &AppStoreInterface::UpgradePackage,
            Qt::QueuedConnection);
    connect(check, &AppUpgradeCheck::sigAppstoreUpgradeNotify, this,
            &AppStoreInterface::sigAppstoreUpgradeNotify, Qt::QueuedConnection);
    connect(check, &AppUpgradeCheck::sigAptUpdate, this, &AppStoreInterface::AptUpdateSource,
            Qt::QueuedConnection);
    connect(check, &AppUpgradeCheck::sigLocalOnTheShelvesAppChanged, this,
            &AppStoreInterface::sigLocalOnTheShelvesAppChanged, Qt::QueuedConnection);

    connect(m_aptInstallManager, &AptInstallManager::sigRemoveUpdateCacheItem, check,
            &AppUpgradeCheck::removeUpgradableCacheItem, Qt::QueuedConnection);
    connect(m_aptInstallManager, &AptInstallManager::sigAptInstRm, check,
            &AppUpgradeCheck::onAptInstRmReceived, Qt::DirectConnection);
    connect(m_hookCacheData.get(), &HookCacheData::sigRemoveUpdateCacheItem, check,
            &AppUpgradeCheck::removeUpgradableCacheItem, Qt::QueuedConnection);
    connect(m_hookCacheData.get(), &HookCacheData::sigAptInstRm, check,
            &AppUpgradeCheck::onAptInstRmReceived, Qt::DirectConnection);
}

// On the emitter's thread the cause of what it tells is known: whose
// request it is and whether it made no task. It is taken along to this
// thread, where the signal is handled (queued, in the order it came) as that
// cause's.
template<typename Emitter, typename... Args, typename Handle>
void AppStoreInterface::takeWithCause(Emitter *emitter, void (Emitter::*signal)(Args...),
                                      Handle handle)
{
    using Cause = AppStore::BroadcastIntake::Cause;
    connect(
        emitter, signal, this,
        [this, handle](Args... arguments) {
            QMetaObject::invokeMethod(
                this,
                [handle, cause = Cause::ofThisThread(), arguments...] {
                    const Cause::Scope scope(cause);
                    handle(arguments...);
                },
                Qt::QueuedConnection);
        },
        Qt::DirectConnection);
}

void AppStoreInterface::wireRequestRoads()
{
    AptInstallManager *manager = m_aptInstallManager;
    takeWithCause(manager, &AptInstallManager::sigIntallProgress,
                  [this](const QString &id, const QString &packageName, int state, qlonglong total,
                         qlonglong progress, const QString &statusMsg) {
                      emitInstallProgress(id, packageName, state, total, progress, statusMsg);
                  });
    takeWithCause(manager, &AptInstallManager::sigPauseFinished,
                  [this](const QString &id, const QString &packageName) {
                      Q_EMIT sigPauseFinished(id, packageName);
                  });
    takeWithCause(manager, &AptInstallManager::sigPurgeFinished,
                  [this](const QString &id, const QString &packageName, bool ok) {
                      Q_EMIT sigRemoveProgress(id, packageName, ok);
                  });
    takeWithCause(manager, &AptInstallManager::sigStartPurge,
                  [this](const QString &id, const QString &packageName) {
                      Q_EMIT sigStartPurge(id, packageName);
                  });
    takeWithCause(manager, &AptInstallManager::sigSendSystemNotification,
                  [this](const QString &notice) { Q_EMIT sigSystemNotificationSent(notice); });

    SystemInfoStorer *storer = SystemInfoStorer::instance();
    connect(storer, &SystemInfoStorer::getCpuAndBoardInfoFinished, this,
            &AppStoreInterface::sendHardwareFacts, Qt::QueuedConnection);
    connect(storer, &SystemInfoStorer::getIsQSMotherBoardFinished, this,
            &AppStoreInterface::sigGetIsQSMotherBoard, Qt::QueuedConnection);

    // The store's answers to the lookups of the install requests, each
    // its requester's.
    AppBriefInfoInterface *lookup = AppBriefInfoInterface::instance();
    takeWithCause(lookup, &AppBriefInfoInterface::sigGetAppBriefInfoFinished,
                  [this](const QString &id, const StoreService::AppBriefInfo &info) {
                      InstallPackage(id, info);
                  });
    takeWithCause(lookup, &AppBriefInfoInterface::sigGetAppBriefInfoFailed,
                  [this](const QString &id, const QString &packageName) {
                      slotInstallPackageFailed(id, packageName);
                  });
}

void AppStoreInterface::initDatabase()
{
    AppstoreDb *db = AppstoreDb::instance();
    db->addAllNewColumn();
    QString keepArchives = QStringLiteral("0");
    db->selectSettingByColumnName(QStringLiteral("keepArchives"), keepArchives);
    AppStore::Utils::setKeepArchives(keepArchives == QLatin1String("2"));
}

bool AppStoreInterface::registerDBus()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    // Before any caller can reach the object.
    m_calls.limitCallsTo(AppStore::BusConnectionLimits::limitConnection(bus));
    m_gate = AppStore::BusObjectGate::open(bus, kObjectPath, this, *this, m_calls);
    if (!m_gate) {
        qCWarning(daemonLogCategory).noquote() << "Error:" << bus.lastError().message();
        return false;
    }
    if (!bus.registerService(kServiceName)) {
        qCWarning(daemonLogCategory).noquote() << nameRefusal(bus);
        bus.unregisterObject(QStringLiteral("/"));
        return false;
    }
    // Once the daemon's name is its own, so that a second daemon leaves the
    // side connection's name alone.
    AppStore::ServiceBus::open();
    AppStore::BusWatchdog::watch(bus);
    return true;
}

void AppStoreInterface::logRefused(const char *method, const QStringList &arguments) const
{
    AppStore::BusArgumentChecks::logRefused(method, arguments, AppStore::callerName(*this));
}

QString AppStoreInterface::version() const
{
    return QCoreApplication::applicationVersion();
}

bool AppStoreInterface::appUpgradeCheckStatus() const
{
    return isLocalUpgradeCheckRunning();
}

bool AppStoreInterface::isKaplaSupported() const
{
    return AppStore::KaplaGate::isKaplaSupported(false);
}

void AppStoreInterface::stopWorkers()
{
    // First: the calls use the workers below.
    if (!m_calls.stop(AppStore::BusBounds::kLongCallStopWaitMs))
        AppStore::noteThreadLeftRunning();
    if (AppBriefInfoInterface *lookup = AppBriefInfoInterface::existingInstance())
        lookup->stopThread();
    if (m_uploadHardware)
        m_uploadHardware->stopThread();
    stopSettingsWorkers();
    if (m_aptInstallManager) {
        m_aptInstallManager->stopThread();
        m_aptInstallManager->deleteLater();
        m_aptInstallManager = nullptr;
    }
    // After the engine, whose last completions may still release packages.
    if (m_hookCacheData) {
        m_hookCacheData->stopThread();
        // One whose thread did not end in time still belongs to it and is
        // left to the ending process.
        if (m_hookCacheData->thread() == QThread::currentThread())
            m_hookCacheData.reset();
        else
            m_hookCacheData.release();
    }
    // After the engine and the hook cache, whose last completions still
    // report installs and removals to it.
    stopUpgradeCheck();
    for (MaintenanceThread *thread :
         {static_cast<MaintenanceThread *>(m_aptUpdateThread.get()),
          static_cast<MaintenanceThread *>(m_clearCacheDirThread.get()),
          static_cast<MaintenanceThread *>(m_updateSrcDirThread.get())}) {
        if (thread) {
            thread->stop();
        }
    }
}

void AppStoreInterface::startSettingsWorkers()
{
    if (!m_hardwareInfoSaver) {
        m_hardwareInfoSaver = std::make_unique<HardwareInfoSaver>();
        connect(m_hardwareInfoSaver.get(), &HardwareInfoSaver::sigSaveAllFileFinished, this,
                &AppStoreInterface::sigSaveAllHardWareFileFinished, Qt::QueuedConnection);
    }
    connect(WineAutoStartWatcher::instance(), &WineAutoStartWatcher::sigWineAutoStartPkgsChanged,
            this, &AppStoreInterface::WineAutoStartChanged,
            static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::UniqueConnection));
}

void AppStoreInterface::stopSettingsWorkers()
{
    if (m_hardwareInfoSaver)
        m_hardwareInfoSaver->stopThread();
}

void AppStoreInterface::stopUpgradeCheck()
{
    if (!m_appUpgradeCheck)
        return;
    m_appUpgradeCheck->stop();
    // A checker whose thread did not end in time still belongs to that
    // thread and is left to the ending process.
    if (m_appUpgradeCheck->thread() == QThread::currentThread())
        delete m_appUpgradeCheck;
    m_appUpgradeCheck = nullptr;
}

void AppStoreInterface::shutDown(int exitStatus)
{
    // A SIGTERM and the loss of the bus may both come: the first one's
    // status stands.
    if (m_shuttingDown) {
        qCInfo(daemonLogCategory) << "already stopping";
        return;
    }
    m_shuttingDown = true;
    m_calls.close();
    if (!m_aptInstallManager) {
        QCoreApplication::exit(exitStatus);
        return;
    }
    connect(
        m_aptInstallManager, &AptInstallManager::sigShutdownReady, this,
        [exitStatus] { QCoreApplication::exit(exitStatus); }, Qt::QueuedConnection);
    m_aptInstallManager->beginShutdown(kShutdownWaitMs);
}

void AppStoreInterface::AptUpdateSource(bool isStartup)
{
    m_calls.checked(*this, AppStore::CallerLevel::Checked,
                    [this, isStartup](const AppStore::BusCaller &caller) {
                        // A start-up update skips the throttle of failed updates; only root and
                        // the daemon's own workers may ask for that.
                        if (m_aptUpdateThread)
                            Q_EMIT m_aptUpdateThread->sigStartAptUpdate(isStartup &&
                                                                        caller.uid == 0);
                    });
}

void AppStoreInterface::UpdateSourceDir()
{
    if (m_updateSrcDirThread)
        Q_EMIT m_updateSrcDirThread->sigStartUpdateSrcDir();
}

void AppStoreInterface::ClearCacheDir()
{
    if (m_clearCacheDirThread)
        Q_EMIT m_clearCacheDirThread->sigStartClearCacheDir();
}
