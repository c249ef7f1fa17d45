#include "app_store_interface.h"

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
#include "dbus/broadcast_outbox.h"
#include "dbus/bus_connection_limits.h"
#include "dbus/bus_watchdog.h"
#include "dbus/caller_check.h"
#include "dbus/introspection_adaptor.h"
#include "dbus/properties_adaptor.h"
#include "task/app_upgrade_check.h"
#include "task/apt_install_manager.h"
#include "task/hookcachedata.h"
#include "task/task_manager.h"
#include "utils/bus_argument_checks.h"
#include "utils/caller_log_budget.h"
#include "utils/hardware_info_saver.h"
#include "utils/kapla_gate.h"
#include "utils/package_name_validator.h"
#include "utils/proxy_system.h"
#include "utils/system_info_storer.h"
#include "utils/user_lookup.h"
#include "utils/utils.h"
#include "utils/wine_autostart_watcher.h"
#include "utils/worker_thread.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

namespace {

const QString kObjectPath = QStringLiteral("/appstore");
const QString kInterfaceName = QStringLiteral("com.tarnwick.daemon.interface");
const QString kServiceName = QStringLiteral("com.tarnwick.daemon");
// dpkg cut off in an unpack can leave a package broken, so a stop waits this
// long for it; the unit's stop time-out lies above it.
constexpr int kShutdownWaitMs = 15 * 60 * 1000;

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

void AppStoreInterface::wireRequestRoads()
{
    AptInstallManager *manager = m_aptInstallManager;
    connect(manager, &AptInstallManager::sigIntallProgress, this,
            &AppStoreInterface::emitInstallProgress, Qt::QueuedConnection);
    connect(manager, &AptInstallManager::sigPauseFinished, this,
            &AppStoreInterface::sigPauseFinished, Qt::QueuedConnection);
    connect(manager, &AptInstallManager::sigPurgeFinished, this,
            &AppStoreInterface::sigRemoveProgress, Qt::QueuedConnection);
    connect(manager, &AptInstallManager::sigStartPurge, this, &AppStoreInterface::sigStartPurge,
            Qt::QueuedConnection);
    connect(manager, &AptInstallManager::sigSendSystemNotification, this,
            &AppStoreInterface::sigSystemNotificationSent, Qt::QueuedConnection);

    SystemInfoStorer *storer = SystemInfoStorer::instance();
    connect(storer, &SystemInfoStorer::getCpuAndBoardInfoFinished, this,
            &AppStoreInterface::sendHardwareFacts, Qt::QueuedConnection);
    connect(storer, &SystemInfoStorer::getIsQSMotherBoardFinished, this,
            &AppStoreInterface::sigGetIsQSMotherBoard, Qt::QueuedConnection);

    // The store's answers to the lookups of the install requests.
    AppBriefInfoInterface *lookup = AppBriefInfoInterface::instance();
    connect(lookup, &AppBriefInfoInterface::sigGetAppBriefInfoFinished, this,
            &AppStoreInterface::InstallPackage);
    connect(lookup, &AppBriefInfoInterface::sigGetAppBriefInfoFailed, this,
            &AppStoreInterface::slotInstallPackageFailed);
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
    if (!registerObject(bus)) {
        qCWarning(daemonLogCategory).noquote() << "Error:" << bus.lastError().message();
        return false;
    }
    if (!bus.registerService(kServiceName)) {
        qCWarning(daemonLogCategory).noquote() << "Error:" << bus.lastError().message();
        bus.unregisterObject(kObjectPath);
        return false;
    }
    AppStore::BroadcastOutbox::takeOver(bus, this, kObjectPath, kInterfaceName);
    AppStore::BusWatchdog::watch(bus);
    return true;
}

bool AppStoreInterface::registerObject(QDBusConnection &bus)
{
    const auto options =
        QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableSignals |
        QDBusConnection::ExportScriptableProperties | QDBusConnection::ExportScriptableInvokables;
    // Qt answers the introspection and property calls itself, at once; the
    // adaptors put them through the queue like every other call. The text
    // Qt gives for the object is asked of it once, in-process, before they
    // take over.
    if (!bus.registerObject(kObjectPath, this, options))
        return false;
    const QDBusMessage introspection = bus.call(QDBusMessage::createMethodCall(
        bus.baseService(), kObjectPath, QStringLiteral("org.freedesktop.DBus.Introspectable"),
        QStringLiteral("Introspect")));
    bus.unregisterObject(kObjectPath);
    if (introspection.type() != QDBusMessage::ReplyMessage)
        return false;
    new AppStore::IntrospectionAdaptor(this, *this, m_calls,
                                       introspection.arguments().value(0).toString());
    new AppStore::PropertiesAdaptor(this, *this, m_calls);
    return bus.registerObject(kObjectPath, this, options | QDBusConnection::ExportAdaptors);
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

void AppStoreInterface::shutDown()
{
    m_calls.close();
    if (!m_aptInstallManager) {
        QCoreApplication::quit();
        return;
    }
    connect(
        m_aptInstallManager, &AptInstallManager::sigShutdownReady, this,
        [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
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

// ---- Settings, agreement, hardware, wine autostart ----

namespace {

using AppStore::BusArgumentChecks;
using AppStore::CallerLevel;

constexpr int kMaxProxyEnvironmentLength = 64 * 1024;

// A JSON object whose keys and values are all plain, bounded texts.
bool isProxyEnvironment(const QString &environment)
{
    if (environment.size() > kMaxProxyEnvironmentLength)
        return false;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(environment.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString() || !BusArgumentChecks::isPlainText(it.key(), 256) ||
            !BusArgumentChecks::isPlainText(it.value().toString()))
            return false;
    }
    return true;
}

} // namespace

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

bool AppStoreInterface::isLocalUpgradeCheckRunning() const
{
    return m_appUpgradeCheck && m_appUpgradeCheck->getCheckStatus();
}

void AppStoreInterface::applySetting(const QString &nodeName, bool on)
{
    if (nodeName == QLatin1String("freeDownload")) {
        if (m_appUpgradeCheck)
            m_appUpgradeCheck->setFreeDownload(on);
    } else if (nodeName == QLatin1String("createDesktop")) {
        if (m_aptInstallManager)
            m_aptInstallManager->setCreateDesktop(on);
    } else if (nodeName == QLatin1String("keepArchives")) {
        AppStore::Utils::setKeepArchives(on);
    }
}

void AppStoreInterface::CheckAppUpgrade()
{
    m_calls.checked(*this, CallerLevel::Checked, [this](const AppStore::BusCaller &) {
        if (m_appUpgradeCheck && !m_appUpgradeCheck->getCheckStatus())
            m_appUpgradeCheck->startLocalAppsUpgradeCheck();
    });
}

void AppStoreInterface::getLocalUpgradeCheckStatus()
{
    m_calls.now(*this, [this] { m_upgradeCheckStatus.request(); });
}

QString AppStoreInterface::GetConfigByNodeName(const QString &nodeName)
{
    if (!AppStore::SettingNodes::isNode(nodeName)) {
        logRefused(Q_FUNC_INFO, {nodeName});
        return {};
    }
    return m_calls.now<QString>(
        *this, [this, nodeName] { return m_settingNodes.announcedValue(nodeName); });
}

void AppStoreInterface::SetConfigByNodeName(const QString &nodeName, const QString &parameters)
{
    const char *method = Q_FUNC_INFO;
    m_calls.checked(*this, CallerLevel::Checked,
                    [this, nodeName, parameters, method](const AppStore::BusCaller &) {
                        if (!AppStore::SettingNodes::isNode(nodeName) ||
                            !BusArgumentChecks::isPlainText(parameters)) {
                            logRefused(method, {nodeName, parameters});
                            return;
                        }
                        // A value that did not reach the database is not applied either.
                        if (m_settingNodes.change(nodeName, parameters))
                            applySetting(nodeName, parameters != QLatin1String("0"));
                    });
}

QString AppStoreInterface::GetAgreeState()
{
    return m_calls.now<QString>(*this, [this] {
        return m_settingNodes.value(QStringLiteral("agreeSign"), QStringLiteral("0"));
    });
}

QString AppStoreInterface::GetAgreeVersion()
{
    return m_calls.now<QString>(*this, [this]() -> QString {
        return m_settingNodes.value(QStringLiteral("serviceVersion"), QStringLiteral("0")) +
               QLatin1Char('|') +
               m_settingNodes.value(QStringLiteral("privacyVersion"), QStringLiteral("0"));
    });
}

void AppStoreInterface::setAgreeSign(const QString &state)
{
    const char *method = Q_FUNC_INFO;
    m_calls.checked(*this, CallerLevel::Checked,
                    [this, state, method](const AppStore::BusCaller &) {
                        if (!BusArgumentChecks::isPlainText(state)) {
                            logRefused(method, {state});
                            return;
                        }
                        m_settingNodes.store(QStringLiteral("agreeSign"), state);
                    });
}

void AppStoreInterface::setAgreeVersion(const QString &version)
{
    const char *method = Q_FUNC_INFO;
    m_calls.checked(
        *this, CallerLevel::Checked, [this, version, method](const AppStore::BusCaller &) {
            if (!BusArgumentChecks::isPlainText(version)) {
                logRefused(method, {version});
                return;
            }
            const QStringList parts = version.split(QLatin1Char('|'));
            if (parts.size() != 2) {
                if (AppStore::CallerLogBudget::admit(AppStore::callerName(*this)))
                    qCWarning(daemonLogCategory) << "User agreement version format error:"
                                                 << BusArgumentChecks::loggable(version);
                return;
            }
            m_settingNodes.store(QStringLiteral("serviceVersion"), parts.at(0));
            m_settingNodes.store(QStringLiteral("privacyVersion"), parts.at(1));
        });
}

QString AppStoreInterface::setNiceAndPriority(int priority, int scheduler)
{
    return m_calls.checked<QString>(*this, CallerLevel::Checked,
                                    [this, priority, scheduler](const AppStore::BusCaller &) {
                                        AppStore::Utils::setNiceAndPriority(priority, scheduler);
                                        return AppStore::Utils::getNiceAndPriority();
                                    });
}

QString AppStoreInterface::getNiceAndPriority()
{
    return m_calls.now<QString>(*this, [] { return AppStore::Utils::getNiceAndPriority(); });
}

void AppStoreInterface::GetWineAutoStart()
{
    m_calls.now(*this, [this] { m_wineAutoStart.request(); });
}

void AppStoreInterface::SetWineAutoStart(const QString &packageName, bool operate)
{
    const char *method = Q_FUNC_INFO;
    m_calls.checked(*this, CallerLevel::Checked,
                    [this, packageName, operate, method](const AppStore::BusCaller &) {
                        if (!AppStore::PackageNameValidator::isValidPackageName(packageName)) {
                            logRefused(method, {packageName});
                            return;
                        }
                        WineAutoStartWatcher::instance()->setAutoStartPkg(packageName, operate);
                    });
}

void AppStoreInterface::SetSystemProxy(const QString &userName, const QString &environment)
{
    const char *method = Q_FUNC_INFO;
    m_calls.checked(
        *this, CallerLevel::Checked,
        [this, userName, environment, method](const AppStore::BusCaller &caller) {
            // The proxy of the seat user's runs is that user's own to set.
            uid_t uid = 0;
            gid_t gid = 0;
            if (!BusArgumentChecks::isLoginName(userName) || !isProxyEnvironment(environment) ||
                (caller.uid != 0 &&
                 (!AppStore::UserLookup::getUserIds(userName, uid, gid) || uid != caller.uid))) {
                logRefused(method, {userName, environment});
                return;
            }
            // Root may keep a proxy for any user; it becomes the one of the runs for
            // no named user (index updates) only while that user sits at the seat.
            QString seatUser;
            if (caller.uid == 0)
                AppStore::Utils::getLogname(seatUser);
            ProxySystem::setSystemProxy(userName, environment,
                                        caller.uid != 0 || userName == seatUser);
        });
}

void AppStoreInterface::reportMode(const QString &mode)
{
    if (!BusArgumentChecks::isPlainText(mode, 64)) {
        logRefused(Q_FUNC_INFO, {mode});
        return;
    }
    QString logname;
    AppStore::Utils::getLogname(logname);
    ProxySystem::setMode(logname, mode);
}

void AppStoreInterface::reportManualInfo(const QString &type, const QString &ip,
                                         const QString &port)
{
    if (!BusArgumentChecks::isPlainText(type, 16) || !BusArgumentChecks::isPlainText(ip, 256) ||
        !BusArgumentChecks::isPlainText(port, 16)) {
        logRefused(Q_FUNC_INFO, {type, ip, port});
        return;
    }
    QString logname;
    AppStore::Utils::getLogname(logname);
    ProxySystem::setManual(logname, type, ip, port);
}

QStringList AppStoreInterface::GetCpuAndBoardInfo()
{
    return m_calls.checked<QStringList>(
        *this, CallerLevel::Checked, [this](const AppStore::BusCaller &caller) {
            // Before the storer is asked: a cached answer is announced at once.
            if (caller.fromBus)
                m_hardwareFactsCallers.insert(caller.sender);
            return SystemInfoStorer::instance()->getCpuAndBoardInfo();
        });
}

void AppStoreInterface::sendHardwareFacts(const QStringList &facts)
{
    // The collection at start-up was asked for by no one and goes nowhere.
    for (const QString &caller : std::as_const(m_hardwareFactsCallers)) {
        QDBusMessage answer = QDBusMessage::createTargetedSignal(
            caller, kObjectPath, kInterfaceName, QStringLiteral("sigGetCpuAndBoardInfoFinished"));
        answer << facts;
        QDBusConnection::systemBus().send(answer);
    }
    m_hardwareFactsCallers.clear();
}

int AppStoreInterface::IsQSMainBoard()
{
    return m_calls.now<int>(*this, [this] {
        m_motherBoard.request();
        return SystemInfoStorer::instance()->isQSMotherBoardKnown();
    });
}

void AppStoreInterface::saveHardWareInfo()
{
    m_calls.checked(*this, CallerLevel::Checked, [this](const AppStore::BusCaller &) {
        if (m_hardwareInfoSaver && !m_hardwareInfoSaver->isBusy())
            m_hardwareInfoSaver->saveHardwareInfo();
    });
}

void AppStoreInterface::WakeUpDaemon()
{
    m_calls.checked(*this, CallerLevel::Checked, [this](const AppStore::BusCaller &) {
        AptCache::clearCustomSourceListsCache();
    });
}
