/*
 * Takes install, removal and task-control requests from the bus and from the upgrade checks,
 * judges their arguments and hands them to the install engine, answering refusals with a failure
 * progress signal. Checked bus methods do their work through m_calls.checked, so nothing a caller
 * sent is parsed until that caller is admitted. An install from a client goes from IntallPackage
 * through a store lookup to InstallPackage and then submitInstallRequest, which builds the
 * Apt_Task, settles the history row and queues the task on the engine's thread with a notice that
 * later announces the start. Control requests reach the engine through toEngine, and CancelInstall
 * through afterControlRequests, so each follows the requests queued before it. A null
 * m_aptInstallManager makes every request end once it has been judged.
 */
#include "app_store_interface.h"

#include "app_store_interface_shared.h"

#include "apt_utils/aptcache.h"
#include "common/application_history_row.h"
#include "common/apt_task.h"
#include "common/daemon_log.h"
#include "common/notify_status.h"
#include "common/package_operation.h"
#include "common/system_notify_info.h"
#include "database/appstoredb.h"
#include "dbus/broadcast_intake.h"
#include "dbus/bus_bounds.h"
#include "dbus/caller_check.h"
#include "service/app_brief_info_interface.h"
#include "task/app_upgrade_check.h"
#include "task/apt_install_manager.h"
#include "task/task_record_builder.h"
#include "utils/bus_argument_checks.h"
#include "utils/caller_log_budget.h"
#include "utils/package_name_validator.h"
#include "utils/user_lookup.h"

#include <optional>

// The install requests of the bus object and of the upgrade checks, the
// control of the engine's tasks and the system's dpkg hook: each call is
// judged here and handed to the engine on its own thread.

namespace {

using AppStore::BroadcastIntake;
using AppStore::BusArgumentChecks;
using AppStore::CallerLevel;
using AppStore::InstallRequestBuilder;
using AppStore::PackageNameValidator;
using AppStore::BusBounds::kMaxEchoedLength;
using AppStore::InterfaceShared::isIdArgument;
using AppStore::InterfaceShared::isPackageArgument;
using AppStore::InterfaceShared::packageArguments;

// A request with this id, like an Upgrade request, leaves the package's existing history row in
// place when the engine takes it (see newRow below).
const QString kSilentUpgradeId = QStringLiteral("SilentUpgrade");
// Used both as the code of the failure status sent with progress and as the code written into a
// download-failure history row.
constexpr int kRequestFailedCode = 500;

// The statusMsg of every failure progress signal in this file: a notify status whose only set
// field is the code 500.
QString requestFailedStatus()
{
    AppStore::NotifyStatus status;
    status.code = kRequestFailedCode;
    return notifyStatusToJsonString(status);
}

} // namespace

// Both forms, the narrow one first: clients listen to either.
void AppStoreInterface::emitInstallProgress(const QString &id, const QString &packageName,
                                            int state, qlonglong total, qlonglong progress,
                                            const QString &statusMsg)
{
    // The int form gets the totals cast down and the qlonglong form gets them whole; the failure
    // signals here send 0 and -1, which fit both.
    Q_EMIT sigIntallProgress(id, packageName, state, static_cast<int>(total),
                             static_cast<int>(progress), statusMsg);
    Q_EMIT sigIntallProgress(id, packageName, state, total, progress, statusMsg);
}

void AppStoreInterface::IntallPackage(const QString &id, const QString &packageInfo)
{
    // The lambda runs only once the caller passes the Checked level, on the thread the queue gives
    // it, so a denied caller's packageInfo is never parsed.
    m_calls.checked(
        *this, CallerLevel::Checked, [this, id, packageInfo](const AppStore::BusCaller &) {
            // The id is capped at 256 plain characters and the record's size is bounded; the log
            // keeps only 256 characters, and the failure answer carries no package name because
            // nothing has been parsed yet.
            if (!BusArgumentChecks::isPlainText(id, 256) ||
                !BusArgumentChecks::isPackageInfoSize(packageInfo)) {
                logRefused("void AppStoreInterface::IntallPackage(const QString&, const QString&)",
                           {id, packageInfo.left(256)});
                slotInstallPackageFailed(id, QString());
                return;
            }
            StoreService::AppBriefInfo info;
            // When the trimmed text is not a record with a package name, the else branch takes the
            // whole text as the name, e.g. "vim" sent alone becomes package_name "vim" and goes to
            // the store lookup.
            info.parseJsonByteArray(packageInfo.trimmed().toUtf8());
            QString channelKey;
            if (!info.package_name.isEmpty()) {
                // A record that names no download is dispatched at once; one that names a download
                // is asked for again from the store under its channel key.
                if (!InstallRequestBuilder::namesDownload(info)) {
                    InstallPackage(id, info);
                    return;
                }
                // Root installs the file: its link and checksum are taken from the
                // store, never from the caller, whose checksum proves nothing.
                qCInfo(daemonLogCategory)
                    << "isSpecificPkg detected, retry getAppBriefInfo for security reason...";
                channelKey = InstallRequestBuilder::channelKey(info);
            } else {
                info.package_name = packageInfo;
            }
            // The name goes into the store's query address.
            if (!isPackageArgument(info.package_name)) {
                logRefused("void AppStoreInterface::IntallPackage(const QString&, const QString&)",
                           {id, info.package_name.left(256)});
                // slotInstallPackageFailed cuts the echoed name to kMaxEchoedLength.
                slotInstallPackageFailed(id, info.package_name);
                return;
            }
            {
                // The engine gets a task only once the store has answered.
                const BroadcastIntake::AboutNoTask noTaskYet;
                // The AboutNoTask scope, closed by the brace, marks this start signal as one sent
                // before any task exists.
                Q_EMIT sigStartInstall(id, info.package_name);
            }
            // The store's answer comes back to InstallPackage, which continues the dispatch.
            AppBriefInfoInterface::instance()->getAppBriefInfo(id, info.package_name, channelKey);
        });
}

void AppStoreInterface::InstallPackage(const QString &id, const StoreService::AppBriefInfo &info)
{
    InstallRequestBuilder::Request request;
    // requestFor fails on an install mode it does not handle; the warning counts against the
    // caller's log budget, and the caller still gets the failure signal.
    if (!InstallRequestBuilder::requestFor(id, info, request)) {
        if (AppStore::CallerLogBudget::admit(AppStore::callerName(*this)))
            qCWarning(daemonLogCategory) << "Unhandled pkgInstallMode:" << info.pkgInstallMode;
        slotInstallPackageFailed(id, info.package_name);
        return;
    }
    submitInstallRequest(request);
}

// Not on the bus: the fields are copied unjudged into an Upgrade request, and submitInstallRequest
// judges them at once.
void AppStoreInterface::UpgradePackage(const QString &id, const QString &packageName,
                                       const QString &version, const QString &name, int packageMode,
                                       const QString &icon_url)
{
    InstallRequestBuilder::Request request;
    request.kind = InstallRequestBuilder::Kind::Upgrade;
    request.id = id;
    request.packageName = packageName;
    request.version = version;
    request.name = name;
    request.packageMode = packageMode;
    request.iconUrl = icon_url;
    submitInstallRequest(request);
}

void AppStoreInterface::submitInstallRequest(const InstallRequestBuilder::Request &request)
{
    using Kind = InstallRequestBuilder::Kind;
    // An empty refusal means the request is accepted; any other text is logged within the caller's
    // budget and answered with failure progress.
    const QString refusal = InstallRequestBuilder::refusal(request);
    if (!refusal.isEmpty()) {
        if (AppStore::CallerLogBudget::admit(AppStore::callerName(*this)))
            qCWarning(daemonLogCategory) << InstallRequestBuilder::signature(request.kind)
                                         << refusal << InstallRequestBuilder::arguments(request);
        slotInstallPackageFailed(request.id, request.packageName);
        return;
    }
    qCDebug(daemonLogCategory) << (request.kind == Kind::Upgrade
                                       ? "AppStoreInterface::UpgradePackage"
                                       : "AppStoreInterface::InstallPackage")
                               << InstallRequestBuilder::arguments(request);
    // With no engine the accepted request ends here and no signal is sent.
    if (!m_aptInstallManager)
        return;

    Apt_Task task = InstallRequestBuilder::task(request);
    // The requester's name later carries the cause of the start signal and the engine's logging
    // budget.
    task.requester = AppStore::CallerLogBudget::current();
    // A package file already downloaded may serve when the stored row names
    // the same link and checksum; the row is read before it is replaced.
    if (request.kind == Kind::Specific)
        handleDownloadFailed(task.downloadLink.isEmpty(), task);
    // The uid is looked up from the task's login name.
    task.uid = AppStore::UserLookup::getLogname(task.loginName);
    if (request.kind == Kind::Channel) {
        // If the channel's package info cannot be filled, the failure row and signals sent by
        // handleDownloadFailed are marked as being about no task, and the request ends there; on
        // success only the redownload decision is made.
        const bool filled =
            InstallRequestBuilder::fillChannelPkgInfo(task, request.channelId, request.channelPkgs);
        // Its failure is the request's end before the engine took it.
        std::optional<BroadcastIntake::AboutNoTask> refused;
        if (!filled)
            refused.emplace();
        handleDownloadFailed(!filled, task);
        if (!filled)
            return;
    }
    // The user's own install replaces a pre-download of the same package.
    if (m_appUpgradeCheck && request.kind != Kind::Kapla)
        m_appUpgradeCheck->removePreDownloadTask(task);

    // Sent before the engine gets the task, so dpkg's reports of the package are counted as the
    // store's even if the task ends at once.
    Q_EMIT sigInsertHookData(task.packageName, 0);
    AptInstallManager *manager = m_aptInstallManager;
    // The start is told once the engine has judged the request, before
    // anything else of it: a repeated request of a package in work, or one
    // refused, makes no task. Only a request that makes one replaces the
    // package's old history row: the row of a task in work stays.
    const bool newRow = request.kind != Kind::Upgrade && request.id != kSilentUpgradeId;
    // Wherever the engine calls this notice, the row deletion happens in that call and
    // announceStart is queued to this object's thread.
    const AptInstallManager::IntakeNotice judged =
        [this, id = InstallRequestBuilder::startSignalId(request), package = task.packageName,
         requester = task.requester, newRow](bool taken) {
            if (taken && newRow)
                AppstoreDb::instance()->deleteApplicationHistoryInfo(package);
            QMetaObject::invokeMethod(
                this, [=] { announceStart(id, package, requester, taken); }, Qt::QueuedConnection);
        };
    // The task is added on the engine's thread, under the bus caller's scope, so what the engine
    // logs counts against that caller.
    QMetaObject::invokeMethod(
        manager,
        [manager, task, judged, caller = AppStore::BusCaller::current()]() mutable {
            const AppStore::BusCaller::Scope scope(caller);
            manager->addDownloadPoolTask(task, judged);
        },
        Qt::QueuedConnection);
}

void AppStoreInterface::announceStart(const QString &id, const QString &packageName,
                                      const QString &requester, bool taken)
{
    // The cause names the requester and, when the engine made no task, marks the start signal as
    // about no task.
    const BroadcastIntake::Cause::Scope cause({requester, !taken});
    Q_EMIT sigStartInstall(id, packageName);
}

void AppStoreInterface::handleDownloadFailed(bool notify, Apt_Task &task)
{
    // The row is read before anything replaces it; when its link and checksum match the task's,
    // the file already downloaded is used and not fetched again.
    AppStore::PackageOperation stored;
    AppstoreDb::instance()->selectApplicationHistoryInfoByName(task.packageName, stored);
    qCDebug(daemonLogCategory) << "compare url:" << stored.downloadLink << task.downloadLink;
    if (stored.downloadLink == task.downloadLink && stored.sh256 == task.sha256)
        task.needRedownload = false;
    // With notify false only the redownload decision is made.
    if (!notify)
        return;

    // The failure row has code 500 and both content and size set to "0"; progress is then sent
    // with total 0 and progress -1, and a system notification with opt 2 for the task's user.
    ApplicationHistoryRow row =
        AppStore::TaskRecordBuilder::downloadFailureRow(task, kRequestFailedCode, {}, {});
    row.content = QStringLiteral("0");
    row.appSize = QStringLiteral("0");
    AppstoreDb::instance()->updateApplicationHistoryInfo(row);
    emitInstallProgress(task.sourceId, task.packageName, 0, 0, -1, requestFailedStatus());
    SystemNotifyInfo notice;
    notice.opt = 2;
    notice.appName = task.appName;
    notice.packageName = task.packageName;
    notice.logname = task.loginName;
    Q_EMIT sigSystemNotificationSent(systemNotifyInfoToJsonString(notice));
}

void AppStoreInterface::slotInstallPackageFailed(const QString &sourceId,
                                                 const QString &packageName)
{
    // Every listener gets this signal, and a refused name may be the
    // caller's whole text. Each refusal comes before the engine took a task.
    const BroadcastIntake::AboutNoTask refused;
    // Both strings are cut to kMaxEchoedLength, since a refused name may be the caller's whole
    // text.
    emitInstallProgress(sourceId.left(kMaxEchoedLength), packageName.left(kMaxEchoedLength), 0, 0,
                        -1, requestFailedStatus());
}

// The caller's id is replaced by rewrittenSourceId; isStarted is cleared and no other field is
// set.
Apt_Task AppStoreInterface::controlTask(const QString &id, const QString &packageName)
{
    Apt_Task task;
    task.isStarted = 0;
    task.sourceId = InstallRequestBuilder::rewrittenSourceId(id);
    task.packageName = packageName;
    return task;
}

// A bus caller's request would otherwise be carried out on this thread,
// under the engine's locks, while every other caller waits.
void AppStoreInterface::toEngine(const std::function<void(AptInstallManager &)> &request)
{
    // Callers check m_aptInstallManager for null first; this method dereferences it without
    // checking.
    AptInstallManager *manager = m_aptInstallManager;
    const AppStore::BusCaller caller = AppStore::BusCaller::of(*this);
    // An in-process caller's request runs synchronously on the calling thread before toEngine
    // returns.
    if (!caller.fromBus) {
        request(*manager);
        return;
    }
    // What the engine logs of the request counts against its caller's budget.
    QMetaObject::invokeMethod(
        manager,
        [manager, request, caller] {
            // The scope makes the engine's logging count against the bus caller.
            const AppStore::BusCaller::Scope scope(caller);
            request(*manager);
        },
        Qt::QueuedConnection);
}

// A history change follows the control requests sent before it, which would
// otherwise write their rows after it; the reply leaves once it is made.
void AppStoreInterface::afterControlRequests(const std::function<void()> &work,
                                             const std::function<void()> &finish)
{
    // With an engine, lateOn runs the work on the engine's thread after the requests queued there
    // before it; without one, the work and then finish run inside the checked call.
    if (m_aptInstallManager) {
        m_calls.lateOn(m_aptInstallManager, *this, CallerLevel::Checked, work, finish);
        return;
    }
    m_calls.checked(*this, CallerLevel::Checked, [work, finish](const AppStore::BusCaller &) {
        work();
        if (finish)
            finish();
    });
}

void AppStoreInterface::RemovePackage(const QString &id, const QString &packageName,
                                      const QString &appName)
{
    m_calls.checked(
        *this, CallerLevel::Checked, [this, id, packageName, appName](const AppStore::BusCaller &) {
            // appName is only required to be plain text; the id and name pass the shared checks.
            if (!isIdArgument(id) || !isPackageArgument(packageName) ||
                !BusArgumentChecks::isPlainText(appName)) {
                logRefused("void AppStoreInterface::RemovePackage(const QString&, const "
                           "QString&, const QString&)",
                           {id, packageName, appName});
                return;
            }
            qCDebug(daemonLogCategory) << "AppStoreInterface::RemovePackage" << id << packageName
                                       << BusArgumentChecks::loggable(appName);
            if (!m_aptInstallManager)
                return;
            Apt_Task task = controlTask(id, packageName);
            // taskType 1 marks a removal; the hook cache is told of it before the purge is added,
            // with a direct call on this thread rather than through toEngine.
            task.taskType = 1;
            task.appName = appName;
            task.requester = AppStore::CallerLogBudget::current();
            task.uid = AppStore::UserLookup::getLogname(task.loginName);
            Q_EMIT sigInsertHookData(packageName, 1);
            m_aptInstallManager->addPurgeTask(task);
        });
}

// Not on the bus, so there is no caller check and the arguments are judged at once.
void AppStoreInterface::StopInstallPackage(const QString &id, const QString &packageName)
{
    if (!isIdArgument(id) || !isPackageArgument(packageName)) {
        logRefused("void AppStoreInterface::StopInstallPackage(QString, QString)",
                   {id, packageName});
        return;
    }
    qCDebug(daemonLogCategory) << "AppStoreInterface::StopInstallPackage" << id << packageName;
    if (!m_aptInstallManager)
        return;
    toEngine([task = controlTask(id, packageName)](AptInstallManager &manager) mutable {
        manager.stopTask(task);
    });
}

void AppStoreInterface::PauseInstallPackage(const QString &id, const QString &packageName)
{
    m_calls.checked(
        *this, CallerLevel::Checked, [this, id, packageName](const AppStore::BusCaller &) {
            if (!isIdArgument(id) || !isPackageArgument(packageName)) {
                logRefused("void AppStoreInterface::PauseInstallPackage(QString, QString)",
                           {id, packageName});
                return;
            }
            qCDebug(daemonLogCategory)
                << "AppStoreInterface::PauseInstallPackage" << id << packageName;
            if (!m_aptInstallManager)
                return;
            toEngine([task = controlTask(id, packageName)](AptInstallManager &manager) mutable {
                manager.pauseTask(task);
            });
        });
}

void AppStoreInterface::prepareToDeletePackage(const QString &id, const QString &packageName)
{
    m_calls.checked(
        *this, CallerLevel::Checked, [this, id, packageName](const AppStore::BusCaller &) {
            if (!isIdArgument(id) || !isPackageArgument(packageName)) {
                logRefused("void AppStoreInterface::prepareToDeletePackage(QString, QString)",
                           {id, packageName});
                return;
            }
            qCDebug(daemonLogCategory)
                << "AppStoreInterface::prepareToDeletePackage" << id << packageName;
            if (!m_aptInstallManager)
                return;
            toEngine([task = controlTask(id, packageName)](AptInstallManager &manager) mutable {
                manager.prepareToDeleteTask(task);
            });
        });
}

void AppStoreInterface::ConfigureInstallPackage(const QString &id, const QString &packageName,
                                                const QString &input)
{
    m_calls.checked(
        *this, CallerLevel::Checked, [this, id, packageName, input](const AppStore::BusCaller &) {
            // The answer must be non-empty and a valid prompt answer; the debug log holds it only
            // in its loggable form.
            if (!isIdArgument(id) || !isPackageArgument(packageName) || input.isEmpty() ||
                !BusArgumentChecks::isPromptAnswer(input)) {
                logRefused(
                    "void AppStoreInterface::ConfigureInstallPackage(QString, QString, QString)",
                    {id, packageName, input});
                return;
            }
            qCDebug(daemonLogCategory) << "AppStoreInterface::ConfigureInstallPackage" << id
                                       << packageName << BusArgumentChecks::loggable(input);
            if (!m_aptInstallManager)
                return;
            toEngine([task = controlTask(id, packageName), input](AptInstallManager &manager) {
                manager.sendAptInput(task, input);
            });
        });
}

// The shared flags let the work on the engine's thread tell the finish step whether the arguments
// passed and whether anything was there to cancel.
void AppStoreInterface::CancelInstall(const QString &id, const QString &packagename)
{
    // The arguments are judged once the caller is: on the engine's thread.
    const auto valid = std::make_shared<bool>(false);
    const auto found = std::make_shared<bool>(false);
    AptInstallManager *manager = m_aptInstallManager;
    afterControlRequests(
        [this, manager, id, packagename, valid, found] {
            // A refused call sends no sigCancelInstall, because valid stays false.
            if (!isIdArgument(id) || !isPackageArgument(packagename)) {
                logRefused("void AppStoreInterface::CancelInstall(QString, QString)",
                           {id, packagename});
                return;
            }
            qCDebug(daemonLogCategory) << "AppStoreInterface::CancelInstall" << packagename;
            if (!manager)
                return;
            *valid = true;
            // The manager gets the caller's id as sent; only the answer is
            // rewritten.
            Apt_Task task;
            task.sourceId = id;
            task.packageName = packagename;
            // At once, on the engine's thread, as the caller's: queued, its
            // line would be nobody's.
            *found = manager->dropOperation(task);
            AppstoreDb *db = AppstoreDb::instance();
            *found = db->selectApplicationHistoryRow(packagename).has_value() || *found;
            db->deleteApplicationHistoryInfo(task.packageName);
        },
        [this, id, packagename, valid, found] {
            if (!*valid)
                return;
            // When nothing was found, the cancel signal is still sent, marked as about no task.
            std::optional<BroadcastIntake::AboutNoTask> nothingCancelled;
            if (!*found)
                nothingCancelled.emplace();
            Q_EMIT sigCancelInstall(InstallRequestBuilder::rewrittenSourceId(id), packagename);
        });
}

void AppStoreInterface::PausePartAptTasks(const QString &id, const QStringList &packageNames)
{
    m_calls.checked(
        *this, CallerLevel::Checked, [this, id, packageNames](const AppStore::BusCaller &) {
            const char *method = "void AppStoreInterface::PausePartAptTasks(QString, QStringList)";
            // packageArguments returns the accepted names; an empty result refuses the whole call,
            // and the log keeps every name that was sent.
            const QStringList names =
                packageArguments(method, packageNames, AppStore::callerName(*this));
            if (!isIdArgument(id) || names.isEmpty()) {
                logRefused(method, QStringList{id} + packageNames);
                return;
            }
            if (!m_aptInstallManager)
                return;
            // Unlike CancelInstall, the engine gets the rewritten id here.
            toEngine([id = InstallRequestBuilder::rewrittenSourceId(id),
                      names](AptInstallManager &manager) { manager.pausePartAptTasks(id, names); });
        });
}

void AppStoreInterface::SlotPackageOperationFromHook(const QString &packageName,
                                                     const QString &version,
                                                     const QString &operation)
{
    // Only root passes; the name must be arch-qualified, the version may be empty or else must be
    // valid, and the operation is plain text of at most 64 characters.
    m_calls.checked(
        *this, CallerLevel::RootOnly,
        [this, packageName, version, operation](const AppStore::BusCaller &) {
            if (!PackageNameValidator::isValidArchQualifiedName(packageName) ||
                (!version.isEmpty() && !PackageNameValidator::isValidVersion(version)) ||
                !BusArgumentChecks::isPlainText(operation, 64)) {
                logRefused("void AppStoreInterface::SlotPackageOperationFromHook(QString, QString, "
                           "QString)",
                           {packageName, version, operation});
                return;
            }
            // This checked report goes to in-process listeners only, since sigDpkgHookOpt is not
            // on the bus.
            Q_EMIT sigDpkgHookOpt(packageName, version, operation);
        });
}

void AppStoreInterface::AptInstallKey()
{
    // Runs synchronously on the caller's thread.
    AptCache::ensureStoreKey();
}

void AppStoreInterface::getCacheUpdateInfo()
{
    // The call is answered at once in its sender's turn, and the coalescer lets a flood of these
    // requests start the work only once a second.
    m_calls.now(*this, [this] { m_upgradableCache.request(); });
}
