/*
 * Handles the bus methods for settings, the user agreement, the upgrade check, process priority,
 * wine autostart, proxies and hardware facts. Each method hands its work to m_calls: `now` runs it
 * at once, and `checked` runs it only for a caller admitted at CallerLevel::Checked, passing that
 * caller in. Arguments of checked calls are judged inside the lambda, after admission. A setting
 * change is first written through m_settingNodes, and applySetting runs only if that write
 * succeeds. Hardware-fact callers are gathered by GetCpuAndBoardInfo and answered, then forgotten,
 * by sendHardwareFacts.
 */
#include "app_store_interface.h"

#include "app_store_interface_shared.h"

#include "apt_utils/aptcache.h"
#include "common/daemon_log.h"
#include "dbus/bus_bounds.h"
#include "dbus/caller_check.h"
#include "task/app_upgrade_check.h"
#include "task/apt_install_manager.h"
#include "utils/bus_argument_checks.h"
#include "utils/caller_log_budget.h"
#include "utils/hardware_info_saver.h"
#include "utils/package_name_validator.h"
#include "utils/proxy_system.h"
#include "utils/system_info_storer.h"
#include "utils/user_lookup.h"
#include "utils/utils.h"
#include "utils/wine_autostart_watcher.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonDocument>
#include <QJsonObject>

// The settings and facts of the bus object: the setting nodes and the user
// agreement, the upgrade check's state, the daemon's priority, the wine
// autostart list, the proxy and the hardware facts.

namespace {

using AppStore::BusArgumentChecks;
using AppStore::CallerLevel;
using AppStore::BusBounds::kMaxProxyEnvironmentLength;
using AppStore::InterfaceShared::kInterfaceName;
using AppStore::InterfaceShared::kObjectPath;

// A JSON object whose keys and values are all plain, bounded texts.
bool isProxyEnvironment(const QString &environment)
{
    // The length bound is checked first, so oversized text is never handed to the JSON parser.
    if (environment.size() > kMaxProxyEnvironmentLength)
        return false;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(environment.toUtf8(), &error);
    // Invalid JSON and any top-level value that is not an object, such as an array, are refused.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Keys may be at most 256 plain characters, and values must be strings, so a number or
        // nested object fails. An empty object has no entries and passes.
        if (!it.value().isString() || !BusArgumentChecks::isPlainText(it.key(), 256) ||
            !BusArgumentChecks::isPlainText(it.value().toString()))
            return false;
    }
    return true;
}

} // namespace

bool AppStoreInterface::isLocalUpgradeCheckRunning() const
{
    // Reads as not running when there is no upgrade check object.
    return m_appUpgradeCheck && m_appUpgradeCheck->getCheckStatus();
}

void AppStoreInterface::applySetting(const QString &nodeName, bool on)
{
    // Only these three node names have an effect here; any other node is stored but acts on
    // nothing.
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
        // A second check is not started while one is still running.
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
    // An unknown node name is refused before any call is held.
    if (!AppStore::SettingNodes::isNode(nodeName))
        return refuseArguments<QString>(Q_FUNC_INFO, {nodeName});
    return m_calls.now<QString>(
        *this, [this, nodeName] { return m_settingNodes.announcedValue(nodeName); });
}

void AppStoreInterface::SetConfigByNodeName(const QString &nodeName, const QString &parameters)
{
    const char *method = Q_FUNC_INFO;
    m_calls.checked(*this, CallerLevel::Checked,
                    [this, nodeName, parameters, method](const AppStore::BusCaller &) {
                        // The node and value are judged only after the caller is admitted. The
                        // setting's on/off flag is taken from whether the text is exactly "0", so
                        // "0" turns it off and "1" or "false" turns it on.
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
        // Reads "0" when the agreement sign was never stored.
        return m_settingNodes.value(QStringLiteral("agreeSign"), QStringLiteral("0"));
    });
}

QString AppStoreInterface::GetAgreeVersion()
{
    return m_calls.now<QString>(*this, [this]() -> QString {
        // Joins the two versions as "service|privacy", e.g. "3|2", the same form setAgreeVersion
        // splits.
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
            // "3|2" gives two parts and is stored. "3" or "3|2|1" is refused, and "|" is accepted
            // as two empty versions.
            const QStringList parts = version.split(QLatin1Char('|'));
            if (parts.size() != 2) {
                // The warning is written only when the caller's log budget still admits it.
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
                                        // The answer is the priority as read back after the
                                        // change, not the pair that was asked for.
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
                        // An invalid name is logged and leaves the autostart list untouched.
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
            // A non-root caller may only name a user whose looked-up uid equals its own, so uid
            // 1000 naming a user of uid 1001 is refused, as is a name that cannot be looked up.
            // Root skips the lookup.
            if (!BusArgumentChecks::isLoginName(userName) || !isProxyEnvironment(environment) ||
                (caller.uid != 0 &&
                 (!AppStore::UserLookup::getUserIds(userName, uid, gid) || uid != caller.uid))) {
                logRefused(method, {userName, environment});
                return;
            }
            // Root may keep a proxy for any user; it becomes the one of the runs for
            // no named user (index updates) only while that user sits at the seat.
            QString seatUser;
            // Only root needs the seat user. For any other caller the last argument is true
            // regardless.
            if (caller.uid == 0)
                AppStore::Utils::getLogname(seatUser);
            // The last argument is true for a non-root caller, or for root naming the current seat
            // user.
            ProxySystem::setSystemProxy(userName, environment,
                                        caller.uid != 0 || userName == seatUser);
        });
}

void AppStoreInterface::reportMode(const QString &mode)
{
    // Unlike the methods above, this one runs directly without going through m_calls. The mode is
    // bounded to 64 plain characters.
    if (!BusArgumentChecks::isPlainText(mode, 64)) {
        logRefused(Q_FUNC_INFO, {mode});
        return;
    }
    QString logname;
    // The mode is kept for the active seat user, whichever user is meant by the caller.
    AppStore::Utils::getLogname(logname);
    ProxySystem::setMode(logname, mode);
}

void AppStoreInterface::reportManualInfo(const QString &type, const QString &ip,
                                         const QString &port)
{
    // The type and port are bounded to 16 characters and the address to 256. Any one failing
    // refuses all three.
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
            // If the storer already holds facts, they may be announced before this returns, which
            // is why the sender is recorded first.
            return SystemInfoStorer::instance()->getCpuAndBoardInfo();
        });
}

void AppStoreInterface::sendHardwareFacts(const QStringList &facts)
{
    // The collection at start-up was asked for by no one and goes nowhere.
    for (const QString &caller : std::as_const(m_hardwareFactsCallers)) {
        // Each recorded sender gets its own targeted signal rather than a broadcast.
        QDBusMessage answer = QDBusMessage::createTargetedSignal(
            caller, kObjectPath, kInterfaceName, QStringLiteral("sigGetCpuAndBoardInfoFinished"));
        answer << facts;
        m_calls.sendTo(QDBusConnection::systemBus(), caller, answer);
    }
    // Clearing keeps a later collection from reaching callers that were already answered.
    m_hardwareFactsCallers.clear();
}

int AppStoreInterface::IsQSMainBoard()
{
    return m_calls.now<int>(*this, [this] {
        // A request is made on every call, but the result is whatever the storer knows at this
        // moment.
        m_motherBoard.request();
        return SystemInfoStorer::instance()->isQSMotherBoardKnown();
    });
}

void AppStoreInterface::saveHardWareInfo()
{
    m_calls.checked(*this, CallerLevel::Checked, [this](const AppStore::BusCaller &) {
        // A save is skipped while one is already in progress.
        if (m_hardwareInfoSaver && !m_hardwareInfoSaver->isBusy())
            m_hardwareInfoSaver->saveHardwareInfo();
    });
}

void AppStoreInterface::WakeUpDaemon()
{
    m_calls.checked(*this, CallerLevel::Checked, [this](const AppStore::BusCaller &) {
        // The custom source list cache is dropped so it is read afresh on its next use.
        AptCache::clearCustomSourceListsCache();
    });
}
