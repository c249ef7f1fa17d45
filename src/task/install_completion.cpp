#include "task/apt_install_manager.h"

#include "apt_utils/aptcache.h"
#include "apt_utils/dpkg_query.h"
#include "common/app_brief_info.h"
#include "common/common.h"
#include "common/daemon_log.h"
#include "common/notify_status.h"
#include "common/opt_status.h"
#include "common/system_notify_info.h"
#include "database/appstoredb.h"
#include "database/cachedatabase.h"
#include "database/OnTheShelvesAppTableManager.h"
#include "dbus/children_guard_account_interface.h"
#include "service/service.h"
#include "service/thread_pool_manager.h"
#include "task/early_brief_lookup.h"
#include "task/task_record_builder.h"
#include "utils/caller_log_budget.h"
#include "utils/side_query.h"
#include "utils/utils.h"

#include <memory>

// What the end of an install or removal leaves behind: the install status
// and history rows, statistics, desktop shortcuts, cache.db, the published
// list, the final progress and the system notification, and the hook cache
// letting go of the package.

namespace {

const QString SESSION_COMPLETE = QStringLiteral("\n[Session Complete...]\n");
const QString INSTALLED_STATUS = QStringLiteral("install ok installed");

bool isDebianPackageTask(const Apt_Task &task)
{
    return !task.isTarPkg && task.pkgInstallMode != 2;
}

// The system notification of the task's end, as JSON.
QString noticeOf(E_OptStatus kind, const Apt_Task &task)
{
    SystemNotifyInfo notice;
    notice.opt = kind;
    notice.appName = task.appName;
    notice.packageName = task.packageName;
    notice.logname = task.loginName;
    return systemNotifyInfoToJsonString(notice);
}

} // namespace

// The facts of the package as installed after a task. A Debian package counts
// only when dpkg has it fully installed: an unpacked or half-configured
// package is what a failed run leaves behind. The two questions to dpkg do
// not depend on each other and are asked together.
bool AptInstallManager::readInstalledFacts(const Apt_Task &task, Package_Info &info)
{
    using StatusQuery = AppStore::SideQuery<AppStore::ProcessResult>;
    std::unique_ptr<StatusQuery> statusQuery;
    if (isDebianPackageTask(task)) {
        statusQuery = std::make_unique<StatusQuery>([name = task.packageName] {
            return AppStore::DpkgQuery::runForPackage(
                {QStringLiteral("-W"), QStringLiteral("-f=${Status}")}, name);
        });
    }
    if (!AptCache::getLocalPackageInfo(task.packageName, info, 0))
        return false;
    if (!statusQuery)
        return true;
    const AppStore::ProcessResult status = statusQuery->take();
    if (status.succeeded() && status.outputText().trimmed() == INSTALLED_STATUS)
        return true;
    qCWarning(daemonLogCategory) << "package" << task.packageName
                                 << "is not fully installed:" << status.outputText().trimmed();
    info = Package_Info();
    return false;
}

void AptInstallManager::OnInstallTaskFinishedSlot(Apt_Task data, bool ok,
                                                  AppStore::DownloadStatusCode code)
{
    const AppStore::CallerLogBudget::Scope scope(data.requester);
    m_ledger.endInstallStage(data.packageName);
    if (!completesForStore(data)) {
        // Nothing is reported to other requesters, but the hook cache must
        // let go of the package, or later outside changes of it are missed.
        releaseHookCache(data.packageName);
        return;
    }
    qCDebug(daemonLogCategory) << "OnInstallTaskFinishedSlot";

    Package_Info info;
    const bool installed = readInstalledFacts(data, info);
    // dpkg can vouch only for its own packages: a tar bundle's script and
    // kapla's tool report their own success.
    if (ok && !installed && isDebianPackageTask(data)) {
        qCWarning(daemonLogCategory) << "install of" << data.packageName
                                     << "reported success, but the package is not installed";
        ok = false;
        if (code == AppStore::NoStatusCode)
            code = AppStore::InstallFailed;
    }
    const qint64 size = info.installedSize;

    StoreService::AppBriefInfo brief;
    brief.package_name = data.packageName;
    brief.package_mode = data.packageMode;
    AppStore::NotifyStatus status;
    status.code = code;
    const QString message = aptOutputToJsonString(QString(), SESSION_COMPLETE, QString(), status,
                                                  appBriefInfoToJsonString(brief));

    if (isStoreTask(data) && data.agreeSign) {
        const QString biCode =
            ok ? STATISTICS_CODE_SUCCESS
               : QString::number(code == AppStore::NoStatusCode ? AppStore::InstallFailed : code);
        ThreadPoolManager::instance()->addUploadDownloadTask(
            AppStore::TaskRecordBuilder::statisticsRecord(data, STATISTICS_INSTALL_END, biCode));
    }

    E_OptStatus kind;
    if (!ok) {
        m_briefLookup->drop(data.packageName);
        emit sigIntallProgress(data.sourceId, data.packageName, 1, size, -1, message);
        updateInstallResultToDb(false, data, code, info);
        kind = data.isFirstInstall ? OptInstallFailed : OptUpgradeFailed;
    } else {
        publishInstalledPackage(data);
        emit sigIntallProgress(data.sourceId, data.packageName, 1, size, size, message);
        emit sigRemoveUpdateCacheItem(data.packageName, QString());
        updateInstallResultToDb(true, data, code, info);
        if (isStoreTask(data) && m_createDesktop)
            AptCache::createShortcuts(data.packageName, data.loginName, data.isFirstInstall,
                                      data.pkgInstallMode);
        CacheDatabase::instance()->start();
        CacheDatabase::instance()->insertData(data.packageName);
        kind = data.isFirstInstall ? OptInstallSucceeded : OptUpgradeSucceeded;
    }

    emit sigSendSystemNotification(noticeOf(kind, data));
    // The store is told the client version that is installed now: after a
    // failed upgrade that is still the old one; with none nothing changes.
    if (data.packageName == STORE_PACKAGE_NAME && installed && !info.version.isEmpty())
        Service::instance()->setClientVersion(info.version);
    m_operations.remove(data.packageName);
}

void AptInstallManager::publishInstalledPackage(const Apt_Task &data)
{
    const QVector<StoreService::AppBriefInfo> infos = m_briefLookup->take(data.packageName);
    // Only the package's own record may enter the published list.
    QList<StoreService::AppBriefInfo> own;
    for (const StoreService::AppBriefInfo &info : std::as_const(infos)) {
        if (info.package_name == data.packageName)
            own.append(info);
    }
    if (own.isEmpty())
        return;
    emit sigAptInstRm(own.first().package_name, true);
    OnTheShelvesAPPTableManager::instance()->insertTheShelvesAPPTableItemDatas(
        own, ChildrenGuardAccountInterface::instance()->getOwnerRole(data.loginName));
}

void AptInstallManager::updateInstallResultToDb(bool ok, const Apt_Task &task, int code,
                                                const Package_Info &info)
{
    if (!isStoreTask(task))
        return;
    QString path = AppStore::Utils::cacheDir() + QStringLiteral("archives/");
    if (!info.debPath.isEmpty())
        path += info.debPath;
    ApplicationHistoryRow row = AppStore::TaskRecordBuilder::historyRow(
        task, ok ? OPERATION_INSTALL : OPERATION_INSTALL_ERROR);
    row.version = info.version;
    row.path = path;
    row.content = QStringLiteral("0");
    row.result = ok ? HISTORY_RESULT_YES : QString::number(code);
    row.appSize = QString::number(info.installedSize);
    AppstoreDb::instance()->updateApplicationHistoryInfo(row);
    const QString &time = row.time;
    if (!ok)
        return;
    QStringList desktopFiles;
    AptCache::getDebDesktopFiles(task.packageName, desktopFiles, 0);
    AppstoreDb::instance()->insertInstallStatus(task.packageName, task.appName,
                                                desktopFiles.join(QLatin1Char(',')), task.appType,
                                                QStringLiteral("0"), task.ownerRole, time, time);
}

void AptInstallManager::OnPurgeTaskFinishedSlot(Apt_Task data, bool ok)
{
    const AppStore::CallerLogBudget::Scope scope(data.requester);
    if (!isStoreTask(data)) {
        releaseHookCache(data.packageName);
        return;
    }
    qCDebug(daemonLogCategory) << "OnPurgeTaskFinishedSlot";
    emit sigPurgeFinished(data.sourceId, data.packageName, ok);
    E_OptStatus kind = OptRemoveFailed;
    if (ok) {
        emit sigAptInstRm(data.packageName, false);
        AppstoreDb::instance()->updateInstallStatus(data.packageName, QStringLiteral("1"));
        emit sigRemoveUpdateCacheItem(data.packageName, QString());
        kind = OptRemoveSucceeded;
    }
    qCInfo(daemonLogCategory) << "E_OptStatus::" << kind << data.packageName << data.appName
                              << data.iconUrl;
    emit sigSendSystemNotification(noticeOf(kind, data));
    m_operations.remove(data.packageName);
}

// A request waiting for an ended task of the package to go holds it already:
// its dpkg run is the store's own, not an outside change.
void AptInstallManager::releaseHookCache(const QString &packageName)
{
    if (!m_ledger.hasWaitingRequest(packageName))
        emit sigRemoveHookCacheData({packageName});
}

void AptInstallManager::holdHookCache(const Apt_Task &task)
{
    HookData data;
    data.packageName = task.packageName;
    data.operation = task.taskType == 0 ? 0 : 1;
    emit sigHoldHookCacheData(data);
}
