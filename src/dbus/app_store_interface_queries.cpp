#include "app_store_interface.h"

#include "app_store_interface_shared.h"

#include "apt_utils/aptcache.h"
#include "common/daemon_log.h"
#include "database/appstoredb.h"
#include "database/OnTheShelvesAppTableManager.h"
#include "dbus/bus_bounds.h"
#include "dbus/caller_check.h"
#include "dbus/children_guard_account_interface.h"
#include "dbus/latest_package_query.h"
#include "dbus/package_history_queries.h"
#include "service/service.h"
#include "task/app_upgrade_check.h"
#include "task/apt_install_manager.h"
#include "utils/bus_argument_checks.h"
#include "utils/package_name_validator.h"
#include "utils/utils.h"

// The queries of the bus object: the operations in work, the install
// history, the installed packages and their desktop files, the store's
// latest records, the published-application list and the store's tab pages.

namespace {

using AppStore::BusArgumentChecks;
using AppStore::CallerLevel;
using AppStore::BusBounds::kMaxOpenLatestNames;
using AppStore::InterfaceShared::isIdArgument;
using AppStore::InterfaceShared::isPackageArgument;
using AppStore::InterfaceShared::packageArguments;

// The owner role of the active seat0 user, which marks the rows written to
// the published-application list.
QString seatOwnerRole()
{
    QString logname;
    AppStore::Utils::getLogname(logname);
    return ChildrenGuardAccountInterface::instance()->getOwnerRole(logname);
}

// Records of the texts that parse and name a package; the rest are left out
// with one warning.
QList<StoreService::AppBriefInfo> acceptedRecords(const QStringList &jsons, const QString &sender)
{
    QList<StoreService::AppBriefInfo> records;
    QStringList leftOut;
    for (const QString &json : jsons) {
        QList<StoreService::AppBriefInfo> parsed;
        if (BusArgumentChecks::isPackageInfoSize(json))
            appBriefInfosFromJsonStrings({json}, parsed);
        if (parsed.size() == 1 &&
            AppStore::PackageNameValidator::isValidPackageName(parsed.first().package_name))
            records.append(parsed.first());
        else
            leftOut.append(json);
    }
    BusArgumentChecks::logLeftOut("published list records", leftOut, sender);
    return records;
}

QStringList acceptedPackageNames(const QStringList &names, const QString &sender)
{
    QStringList accepted;
    QStringList leftOut;
    for (const QString &name : names)
        (AppStore::PackageNameValidator::isValidPackageName(name) ? accepted : leftOut)
            .append(name);
    BusArgumentChecks::logLeftOut("published list names", leftOut, sender);
    return accepted;
}

} // namespace

QStringList AppStoreInterface::GetPackageDesktopFile(const QString &packageName)
{
    if (!isPackageArgument(packageName))
        return refuseArguments<QStringList>(
            "QStringList AppStoreInterface::GetPackageDesktopFile(QString)", {packageName});
    return m_calls.late<QStringList>(*this, CallerLevel::Open, [packageName] {
        QStringList desktopFiles;
        AptCache::getPackageDesktopFiles(packageName, desktopFiles, 0);
        return desktopFiles;
    });
}

QString AppStoreInterface::GetLocalPackageInfo(const QString &packageName)
{
    if (!isPackageArgument(packageName))
        return refuseArguments<QString>("QString AppStoreInterface::GetLocalPackageInfo(QString)",
                                        {packageName});
    return m_calls.late<QString>(*this, CallerLevel::Open, [packageName] {
        QString text;
        AptCache::getLocalPackageInfo(packageName, text, 0);
        return text;
    });
}

QStringList AppStoreInterface::GetLocalPackageList()
{
    return m_calls.late<QStringList>(*this, CallerLevel::Open, [] {
        // The large temporary texts of the listing go back to the system
        // once the daemon is idle.
        QStringList lines;
        AptCache::getLocalPackages(lines);
        return lines;
    });
}

QStringList AppStoreInterface::GetHistoryInstalledPackageList()
{
    return m_calls.now<QStringList>(*this,
                                    [] { return AppStore::PackageHistoryQueries::historyList(); });
}

QStringList AppStoreInterface::GetAptOperationList()
{
    return m_calls.now<QStringList>(*this, [this] {
        return m_aptInstallManager ? m_aptInstallManager->getAptOperationList() : QStringList();
    });
}

QString AppStoreInterface::GetPackageAptOperationInfo(const QString &packageName)
{
    if (!isPackageArgument(packageName))
        return refuseArguments<QString>(
            "QString AppStoreInterface::GetPackageAptOperationInfo(QString)", {packageName});
    return m_calls.now<QString>(*this, [this, packageName] {
        if (m_aptInstallManager) {
            const QString inWork = m_aptInstallManager->getPackageAptOperationInfo(packageName);
            if (!inWork.isEmpty())
                return inWork;
        }
        return AppStore::PackageHistoryQueries::operationInfo(packageName);
    });
}

void AppStoreInterface::ClearHistoryInstalledPackageList()
{
    afterControlRequests([] { AppstoreDb::instance()->clearApplicationHistoryTable(); });
}

void AppStoreInterface::ClearPartHistoryInstalledPackageList(const QString &id,
                                                             const QStringList &packageNames)
{
    // The arguments are judged once the caller is: on the engine's thread.
    afterControlRequests([this, id, packageNames] {
        const char *method =
            "void AppStoreInterface::ClearPartHistoryInstalledPackageList(QString, QStringList)";
        const QStringList names =
            packageArguments(method, packageNames, AppStore::callerName(*this));
        if (!isIdArgument(id) || names.isEmpty()) {
            logRefused(method, QStringList{id} + packageNames);
            return;
        }
        qCDebug(daemonLogCategory)
            << "AppStoreInterface::ClearPartHistoryInstalledPackageList:" << names.size()
            << "packages, the first:" << names.mid(0, 3);
        AppstoreDb::instance()->deleteApplicationHistoryInfo(names);
    });
}

QStringList AppStoreInterface::GetPackageLatestList(const QStringList &packageNames,
                                                    bool isNeedCheckDB)
{
    const char *method = Q_FUNC_INFO;
    // Only the form that changes the published list asks who calls. Anybody
    // may ask the other form: its list is bounded but for the callers the
    // first form admits, and a list beyond the bound from anyone else is
    // answered empty.
    const bool beyondOpenBound = packageNames.size() > kMaxOpenLatestNames;
    std::function<QStringList()> refusal;
    if (!isNeedCheckDB && beyondOpenBound)
        refusal = [this, method,
                   refused = QStringList{QStringLiteral("%1 names").arg(packageNames.size())} +
                             packageNames.mid(0, 3)] {
            logRefused(method, refused);
            return QStringList();
        };
    const auto changed = std::make_shared<QStringList>();
    const bool checkedForm = isNeedCheckDB || beyondOpenBound;
    // The open form's names are judged before the call is held, which then
    // keeps only what it uses; a checked form's once its caller is admitted.
    const QStringList accepted =
        checkedForm ? QStringList()
                    : LatestPackageQuery::acceptedNames(packageNames, AppStore::callerName(*this));
    const QStringList sent = checkedForm ? packageNames : QStringList();
    return m_calls.late<QStringList>(
        *this, checkedForm ? CallerLevel::Checked : CallerLevel::Open,
        [accepted, sent, checkedForm, isNeedCheckDB, changed, method] {
            const QStringList names = checkedForm
                                          ? LatestPackageQuery::acceptedNames(
                                                sent, AppStore::BusCaller::current().budget())
                                          : accepted;
            const QList<StoreService::AppBriefInfo> records = LatestPackageQuery::fetch(names);
            QStringList result;
            for (const StoreService::AppBriefInfo &record : records)
                result.append(appBriefInfoToJsonString(record));
            qCDebug(daemonLogCategory).noquote()
                << method << result.size() << "records for" << names.size() << "names";
            if (isNeedCheckDB)
                *changed =
                    OnTheShelvesAPPTableManager::instance()->checkUpdateLocalOnTheShelvesTable(
                        records, seatOwnerRole(), false);
            return result;
        },
        [this, changed, method](const QStringList &result) {
            if (!changed->isEmpty()) {
                qCDebug(daemonLogCategory)
                    << method << "Current LocalOnTheShelvesAppTable count:" << changed->size();
                Q_EMIT sigLocalOnTheShelvesAppChanged(*changed);
            }
            // The fresher store records also refresh the upgradable cache.
            if (m_appUpgradeCheck)
                QMetaObject::invokeMethod(m_appUpgradeCheck, "updateUpgradableCacheItem",
                                          Qt::QueuedConnection, Q_ARG(QStringList, result));
        },
        refusal);
}

// The table is locked while a store answer is reconciled with it, which may
// take a while: readers and writers wait on a worker, not on the bus thread.
QStringList AppStoreInterface::GetLocalOnTheShelvesAppInfo()
{
    return m_calls.late<QStringList>(*this, CallerLevel::Open, [] {
        return OnTheShelvesAPPTableManager::instance()->getTheShelvesAPPTableItemJsons();
    });
}

void AppStoreInterface::OperateLocalOnTheShelvesAppDb(int operate,
                                                      const QStringList &needOperateAppList)
{
    m_calls.late(*this, CallerLevel::Checked, [operate, needOperateAppList] {
        const QString sender = AppStore::BusCaller::current().budget();
        OnTheShelvesAPPTableManager *table = OnTheShelvesAPPTableManager::instance();
        if (operate == 0) {
            const QList<StoreService::AppBriefInfo> records =
                acceptedRecords(needOperateAppList, sender);
            if (!records.isEmpty())
                table->insertTheShelvesAPPTableItemDatas(records, seatOwnerRole());
        } else if (operate == 1) {
            const QStringList names = acceptedPackageNames(needOperateAppList, sender);
            if (!names.isEmpty())
                table->deleteTheShelvesAPPTableItems(names);
        }
    });
}

bool AppStoreInterface::getTabInfoIsEmpty(const QString &uri)
{
    // A page that cannot be read counts as empty.
    if (!BusArgumentChecks::isStoreUri(uri))
        return refuseArguments<bool>(Q_FUNC_INFO, {uri}, true);
    return m_calls.late<bool>(*this, CallerLevel::Open,
                              [uri] { return Service::instance()->getTabInfoIsEmpty(uri); });
}
