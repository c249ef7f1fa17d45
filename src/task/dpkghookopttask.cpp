/*
 * Handles one package event from the dpkg hook on a pool thread, then lets the pool delete the
 * task. run() refuses malformed arguments, refreshes the cached dpkg or kapla facts when one of
 * those two packages changed, and skips any package kapla reports. It then picks a path by the
 * operation word's prefix. An install of a package that is present is announced by signal,
 * recorded in the store's listing and install-status tables when the service returns a brief for
 * it, and may turn a paused or failed history row into a finished install. A removal marks the
 * package removed in the database and signals it. Any other word ends after the cache refresh.
 */
#include "dpkghookopttask.h"

#include "apt_utils/aptcache.h"
#include "common/daemon_log.h"
#include "common/operation_codes.h"
#include "database/appstoredb.h"
#include "database/OnTheShelvesAppTableManager.h"
#include "dbus/children_guard_account_interface.h"
#include "service/service.h"
#include "utils/bus_argument_checks.h"
#include "utils/package_name_validator.h"
#include "utils/utils.h"

#include <QDateTime>
#include <QVector>

using AppStore::Utils;

namespace {

// getLocalPackageInfo and the desktop-file queries: 0 asks both package
// systems, 2 only kapla.
constexpr int kAnyPackageMode = 0;
constexpr int kKaplaMode = 2;
// Operation words are short; anything longer is not the hook talking.
constexpr int kMaxOperationLength = 64;

// The store client's own package: when it is installed, the version the hook reports becomes the
// client version the service holds.
const QString kStoreClient = QStringLiteral("velkor-app-store");
const QString kRemovedState = QStringLiteral("1");

// Local time to the second, in the form written into the history and install-status rows below.
QString now()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

// History states an outside install settles: the store's own attempt was
// paused or failed, yet the package is there now.
bool isUnfinishedOperation(const QString &operation)
{
    return operation == OPERATION_PAUSE || operation == OPERATION_DOWNLOAD_ERROR ||
           operation == OPERATION_INSTALL_ERROR;
}

} // namespace

// The arguments come from the hook as they are; run() checks them before anything uses them.
DpkgHookOptTask::DpkgHookOptTask(const QString &packageName, const QString &version,
                                 const QString &operation)
    : m_packageName(packageName)
    , m_version(version)
    , m_operation(operation)
{
    // Nothing is ever delivered to it, so the pool deletes it when run()
    // returns, on the pool thread.
    setAutoDelete(true);
}

DpkgHookOptTask::~DpkgHookOptTask() = default;

// A name passes as either an architecture-qualified Debian name or a kapla id; the version must be
// well formed, and the operation must be plain text of at most 64 characters.
bool DpkgHookOptTask::isAcceptable(const QString &packageName, const QString &version,
                                   const QString &operation)
{
    using AppStore::PackageNameValidator;
    const bool nameOk = PackageNameValidator::isValidArchQualifiedName(packageName) ||
                        PackageNameValidator::isValidKaplaId(packageName);
    return nameOk && PackageNameValidator::isValidVersion(version) &&
           AppStore::BusArgumentChecks::isPlainText(operation, kMaxOperationLength);
}

void DpkgHookOptTask::run()
{
    // The check comes first, so a refused event touches neither the cached facts nor the database.
    if (!isAcceptable(m_packageName, m_version, m_operation)) {
        AppStore::BusArgumentChecks::logRefused(Q_FUNC_INFO,
                                                {m_packageName, m_version, m_operation});
        return;
    }
    // Runs before the kapla check, so an event that is ignored afterwards still refreshes the
    // cache.
    refreshCachedFacts();

    Package_Info info;
    // Mode 2 asks kapla alone; a package found there is ignored, whatever the operation.
    if (AptCache::getLocalPackageInfo(m_packageName, info, kKaplaMode)) {
        qCDebug(daemonLogCategory).noquote()
            << Q_FUNC_INFO << m_packageName << "Kapla package existed, ignore...";
        return;
    }
    // Overwrites info with the answer from both package systems; handleInstall reads version, size
    // and channel from it.
    const bool installed = AptCache::getLocalPackageInfo(m_packageName, info, kAnyPackageMode);

    // What the hook sends beyond these two words ("upgrade", "configure",
    // "purge") is left alone.
    if (m_operation.startsWith(QLatin1String("install"))) {
        // An install event for a package that is no longer there changes nothing.
        if (installed)
            handleInstall(info);
    } else if (m_operation.startsWith(QLatin1String("remove"))) {
        handleRemove();
    }
}

// A new dpkg or kapla runtime may change what the daemon asks of them.
void DpkgHookOptTask::refreshCachedFacts()
{
    if (m_packageName == QLatin1String("dpkg"))
        Utils::aptConfigVersion(true);
    else if (m_packageName == QLatin1String("kapla-bin"))
        Utils::isKaplaSupported(true);
}

void DpkgHookOptTask::handleInstall(const Package_Info &info)
{
    qCInfo(daemonLogCategory).noquote()
        << Q_FUNC_INFO << "Hook:" << m_packageName << m_version << m_operation;

    QStringList desktopFiles;
    if (AptCache::getPackageDesktopFiles(m_packageName, desktopFiles, kAnyPackageMode)) {
        qCDebug(daemonLogCategory).noquote() << Q_FUNC_INFO << m_packageName << desktopFiles;
        // Keeps sigInstallPackageFromHook to at most one emission: with desktop files it fires at
        // once; without them it fires only when the service returns a brief, and then carries an
        // empty list.
        bool announced = false;
        if (!desktopFiles.isEmpty()) {
            announceInstall(info, desktopFiles);
            announced = true;
        }
        QVector<StoreService::AppBriefInfo> briefs;
        // Only the first brief is used for the status row and the up-to-date test; the whole list
        // goes to the listing table.
        Service::instance()->getLocalPackagesInfo({m_packageName}, briefs);
        if (!briefs.isEmpty()) {
            const StoreService::AppBriefInfo brief = briefs.first();
            recordStoreListing(briefs);
            if (!announced)
                announceInstall(info, desktopFiles);
            // The history row is settled only for a brief that names its package.
            if (!brief.package_name.isEmpty())
                updateHookInstallHistory(info, isUpToDate(info, brief));
        }
        // Uses the version the hook sent, not the one read from the package system.
        if (m_packageName == kStoreClient)
            Service::instance()->setClientVersion(m_version);
    }
    // Both signals go out even when the desktop-file query failed.
    emit sigRemoveUpdateCacheItem(m_packageName, m_version);
    emit sigAptInstRm(m_packageName, true);
}

void DpkgHookOptTask::handleRemove()
{
    qCInfo(daemonLogCategory).noquote()
        << Q_FUNC_INFO << "Hook:" << m_packageName << m_version << m_operation;
    // Nothing is checked against the package system here: the hook's removal is taken as it comes.
    AppstoreDb *db = AppstoreDb::instance();
    db->updateInstallStatus(m_packageName, kRemovedState);
    db->updateApplicationHistoryOperationByRemove(m_packageName);
    emit sigRemovePackageFromHook(m_packageName);
    emit sigRemoveUpdateCacheItem(m_packageName, QString());
    emit sigAptInstRm(m_packageName, false);
}

void DpkgHookOptTask::announceInstall(const Package_Info &info, const QStringList &desktopFiles)
{
    qCDebug(daemonLogCategory).noquote() << Q_FUNC_INFO << "emit sigInstallPackageFromHook"
                                         << m_packageName << info.version << info.channel;
    emit sigInstallPackageFromHook(m_packageName, info.version, QString::number(info.installedSize),
                                   desktopFiles, info.channel);
}

// The store knows the package: its listing row and the install state follow
// the outside install, under the role of the user at the machine.
void DpkgHookOptTask::recordStoreListing(const QList<StoreService::AppBriefInfo> &briefs)
{
    // The role belongs to the login user's account; the role lookup runs first because both tables
    // record it.
    QString logname;
    Utils::getLogname(logname);
    const QString ownerRole = ChildrenGuardAccountInterface::instance()->getOwnerRole(logname);
    // A failed listing insert is only logged; the install-status row is still written.
    if (!OnTheShelvesAPPTableManager::instance()->insertTheShelvesAPPTableItemDatas(briefs,
                                                                                    ownerRole)) {
        qCWarning(daemonLogCategory).noquote()
            << Q_FUNC_INFO << "add local OnTheShelvesAPPTable error packagename:" << m_packageName;
    }
    writeInstallStatus(briefs.first(), ownerRole);
}

// The desktop files are joined by commas into one column, and the same time stamp fills both time
// columns.
void DpkgHookOptTask::writeInstallStatus(const StoreService::AppBriefInfo &brief,
                                         const QString &ownerRole)
{
    QStringList debDesktopFiles;
    AptCache::getDebDesktopFiles(m_packageName, debDesktopFiles, kAnyPackageMode);
    const QString time = now();
    AppstoreDb::instance()->insertInstallStatus(
        m_packageName, brief.name, debDesktopFiles.join(QLatin1Char(',')),
        QString::number(brief.category_id), QStringLiteral("0"), ownerRole, time, time);
}

// Whether what is installed is at least what the store offers, so that a
// failed or paused store attempt of it can count as done.
bool DpkgHookOptTask::isUpToDate(const Package_Info &info,
                                 const StoreService::AppBriefInfo &brief) const
{
    // Without a channel, the installed version counts as up to date unless the store's
    // package_version compares above it.
    if (info.channel.isEmpty()) {
        qCDebug(daemonLogCategory).noquote() << Q_FUNC_INFO << m_packageName << "no channel";
        qCDebug(daemonLogCategory).noquote()
            << Q_FUNC_INFO << m_packageName
            << "hook installed package version:" << brief.package_version;
        return Utils::compareVersion(brief.package_version, info.version) <= 0;
    }
    const auto own = info.channelPkgs.constFind(info.channel);
    // When the installed channel has no version of its own, the package counts as up to date.
    if (own == info.channelPkgs.constEnd() || own->pkgVer.isEmpty()) {
        qCDebug(daemonLogCategory).noquote() << Q_FUNC_INFO << m_packageName << "channel empty";
        return true;
    }
    qCDebug(daemonLogCategory).noquote() << Q_FUNC_INFO << m_packageName << "compare channel";
    // The store's version for the installed channel is compared with the installed one in the same
    // way as above.
    const QString storeVersion = brief.channelPkgMap.value(info.channel).pkgVer;
    return Utils::compareVersion(storeVersion, info.version) <= 0;
}

// Only an existing row is changed, and only when its operation is pause, download error or install
// error and the install is up to date.
void DpkgHookOptTask::updateHookInstallHistory(const Package_Info &info, bool upToDate)
{
    std::optional<ApplicationHistoryRow> stored =
        AppstoreDb::instance()->selectApplicationHistoryRow(m_packageName);
    if (!stored)
        return;
    ApplicationHistoryRow &row = *stored;
    if (!upToDate || !isUnfinishedOperation(row.operation))
        return;
    // The row is rewritten as a successful install, pointing at the cache's archives folder and
    // carrying the installed size and version.
    row.time = now();
    row.result = QStringLiteral("1");
    row.path = Utils::cacheDir() + QStringLiteral("archives/");
    row.operation = OPERATION_INSTALL;
    row.appSize = QString::number(info.installedSize);
    row.version = info.version;
    AppstoreDb::instance()->updateApplicationHistoryInfo(row);
}
