#include "task/apt_install_manager.h"

#include "apt_utils/aptcache.h"
#include "common/common.h"
#include "common/daemon_log.h"
#include "common/download_state_bi_data.h"
#include "common/notify_status.h"
#include "common/operation_codes.h"
#include "database/appstoredb.h"
#include "dbus/broadcast_intake.h"
#include "dbus/children_guard_account_interface.h"
#include "service/thread_pool_manager.h"
#include "task/aptdownloadtask.h"
#include "task/aptfixtask.h"
#include "task/aptinstallandremovetask.h"
#include "task/early_brief_lookup.h"
#include "task/httpdownloadtask.h"
#include "task/immutableinstallandremovetask.h"
#include "task/kaplapkginstandrmtask.h"
#include "task/tarpkginstalltask.h"
#include "task/task_end_relay.h"
#include "task/task_record_builder.h"
#include "utils/caller_log_budget.h"
#include "utils/package_name_validator.h"
#include "utils/utils.h"

#include <QDateTime>
#include <QThreadPool>
#include <QUuid>

#include <cstdlib>
#include <memory>
#include <optional>
#include <type_traits>

namespace {

const QString SILENT_UPGRADE_ID = QStringLiteral("SilentUpgrade");

QString newSessionId()
{
    std::srand(unsigned(QTime::currentTime().msec()));
    return QString::number(std::rand() % 10000000) + QUuid::createUuid().toString(QUuid::Id128);
}

} // namespace

bool AptInstallManager::isStoreTask(const Apt_Task &task)
{
    return task.sourceId == STORE_PACKAGE_NAME;
}

bool AptInstallManager::completesForStore(const Apt_Task &task)
{
    return isStoreTask(task) || task.sourceId == SILENT_UPGRADE_ID;
}

QString AptInstallManager::readSetting(const QString &name, const QString &fallback)
{
    QString value = fallback;
    if (!AppstoreDb::instance()->selectSettingByColumnName(name, value))
        value = fallback;
    return value;
}

bool AptInstallManager::statisticsAgreed()
{
    const QString value = readSetting(QStringLiteral("agreeSign"), QString());
    return !value.isEmpty() && value != QLatin1String("0") &&
           value.compare(QLatin1String("false"), Qt::CaseInsensitive) != 0;
}

template<typename... Args>
auto AptInstallManager::asRequester(const QString &requester,
                                    void (AptInstallManager::*member)(Args...))
{
    return [this, requester, member](Args... arguments) {
        const AppStore::CallerLogBudget::Scope scope(requester);
        (this->*member)(arguments...);
    };
}

// Set before the task starts: its run's end comes back to this thread.
template<typename Task> Task *AptInstallManager::relayRunEnd(Task *task)
{
    const std::shared_ptr<TaskEndRelay> relay = m_endRelay;
    task->setRunEndHandler([relay, task] { relay->relay(task); });
    return task;
}

// Direct, on whichever thread the task ends: a request queued right behind
// the one that ended it must find it ended.
template<typename Task> void AptInstallManager::watchEnd(Task *task)
{
    connect(
        task, &Task::sigFinished, this,
        [this, task](const QString &packageName) { m_ledger.markEnded(task, packageName); },
        Qt::DirectConnection);
}

// Direct, before the download reports its end: a request that reaches the
// intake before the install has been started finds the package handed on.
template<typename Task> void AptInstallManager::watchHandOver(Task *download)
{
    connect(
        download, &Task::sigStartInstallOperation, this,
        [this, download](const Apt_Task &task) {
            m_ledger.markHandedOver(download, task.packageName);
        },
        Qt::DirectConnection);
}

// Runs on the manager's thread, after the task's run() has returned. What the
// run reported was queued before this and has been handled: a request that
// waited for it starts with nothing of the old task still to come.
void AptInstallManager::releaseEndedTask(AbstractTask *task)
{
    std::optional<Apt_Task> waiting;
    QString requester;
    if (!m_ledger.release(task, waiting, requester))
        return;
    {
        // Its last lines are its requester's too.
        const AppStore::CallerLogBudget::Scope scope(requester);
        delete task;
    }
    if (waiting)
        addDownloadPoolTask(*waiting);
    if (m_draining)
        checkDrained();
}

bool AptInstallManager::refusedWhileStopping(const QString &packageName) const
{
    if (m_takingTasks)
        return false;
    qCWarning(daemonLogCategory) << "stopping: no new work for" << packageName;
    return true;
}

void AptInstallManager::setCreateDesktop(bool createDesktop)
{
    m_createDesktop = createDesktop;
}

void AptInstallManager::setPromptSilenceInterval(int milliseconds)
{
    m_promptSilenceMs = milliseconds;
}

void AptInstallManager::addDownloadPoolTask(Apt_Task &task)
{
    addDownloadPoolTask(task, {});
}

void AptInstallManager::addDownloadPoolTask(Apt_Task &task, const IntakeNotice &notice)
{
    const AppStore::CallerLogBudget::Scope scope(task.requester);
    qCInfo(daemonLogCategory) << "addDownloadPoolTask" << task.packageName << task.version;
    const auto judged = [&notice](bool taken) {
        if (notice)
            notice(taken);
    };
    if (task.packageName.isEmpty() || refusedWhileStopping(task.packageName))
        return judged(false);

    const QString invalid = validationError(task);
    if (!invalid.isEmpty()) {
        judged(false);
        return refuseTask(task, invalid);
    }
    const Route route = routeOf(task);
    if (task.taskType == 0 && route == Route::Unhandled) {
        judged(false);
        qCWarning(daemonLogCategory) << "Unhandled pkgInstallMode:" << task.pkgInstallMode;
        return refuseTask(task, QStringLiteral("no runner for this package source"));
    }
    // A repeated request for a package in work ends here, before any
    // bookkeeping: the running task keeps its session, row and operation.
    // One that waits for an ended task to go comes back here when it has.
    if (task.taskType == 0 || route == Route::Kapla) {
        const Intake intake = m_ledger.intakeOf(route, task);
        if (intake == Intake::InWork)
            return judged(false);
        // One that waits is bounded by the tasks of the ledger, and judged
        // again when it comes back.
        if (intake == Intake::Take && task.taskType == 0 && isOverBound(task)) {
            judged(false);
            return refuseTask(task, QStringLiteral("too many requests of this requester wait"));
        }
        judged(true);
        // The bus entered the package in the hook cache before it queued the
        // request here, and the end of a task before it may have let go of
        // it since.
        holdHookCache(task);
        if (intake == Intake::Waits)
            return;
    }

    if (isStoreTask(task)) {
        task.ownerRole = ChildrenGuardAccountInterface::instance()->getOwnerRole(task.loginName);
        qCInfo(daemonLogCategory) << "ownerRole:" << task.ownerRole << "appType:" << task.appType;
    }
    // Removals of Debian packages go to the install pool directly; only a
    // kapla removal runs from here.
    if (task.taskType != 0 && route != Route::Kapla)
        return;

    if (task.taskType == 0 && isStoreTask(task))
        recordStoreInstall(task);
    switch (route) {
    case Route::Apt:
        addToRun<AptDownloadTask>(task);
        break;
    case Route::Http:
        addToRun<HttpDownloadTask>(task);
        break;
    case Route::Kapla:
        addToRun<KaplaPkgInstAndRmTask>(task);
        break;
    case Route::Unhandled:
        break;
    }
}

AptInstallManager::Route AptInstallManager::routeOf(const Apt_Task &task)
{
    switch (task.pkgInstallMode) {
    case 1:
        return task.channelId.isEmpty() && task.isSpecificPkg != 1 ? Route::Apt : Route::Http;
    case 2:
        return Route::Kapla;
    default:
        return Route::Unhandled;
    }
}

// Names and versions end up as arguments of package tools run as root and in
// paths under the package cache; only the package systems' own syntax passes.
// A Debian package is taken by its bare name only: the download pins the name
// and finds its archive by it, so a name with ":arch" would pass here and
// fail there, after its history row, with a text apt never printed.
QString AptInstallManager::validationError(const Apt_Task &task)
{
    using AppStore::PackageNameValidator;
    const bool nameOk = task.pkgInstallMode == 2
                            ? PackageNameValidator::isValidKaplaId(task.packageName)
                            : PackageNameValidator::isValidPackageName(task.packageName);
    if (!nameOk)
        return QStringLiteral("invalid package name: ") + task.packageName;
    if (!task.version.isEmpty() && !PackageNameValidator::isValidVersion(task.version))
        return QStringLiteral("invalid package version: ") + task.version;
    return QString();
}

// A refused task ends as a failed download (or a failed removal), so that the
// client and the hook cache learn that nothing runs for it. Nothing else of
// the package changes: another task of it may be in work. A caller may ask
// in a loop, so this is news of no task, and its line counts against the
// requester's budget.
void AptInstallManager::refuseTask(const Apt_Task &task, const QString &reason)
{
    qCWarning(daemonLogCategory) << "refusing task" << task.sourceId << task.packageName
                                 << task.version << reason;
    const AppStore::BroadcastIntake::AboutNoTask refused;
    if (task.taskType != 0) {
        // Only the store is told the end of a removal.
        if (isStoreTask(task))
            emit sigPurgeFinished(task.sourceId, task.packageName, false);
    } else {
        AppStore::NotifyStatus status;
        status.code = AppStore::InstallFailed;
        status.error = reason;
        emit sigIntallProgress(task.sourceId, task.packageName, 0, task.totalSize, -1,
                               notifyStatusToJsonString(status));
    }
    // Another task of the package keeps it.
    if (!m_ledger.hasTask(task.packageName) && !m_ledger.hasInstallStage(task.packageName))
        releaseHookCache(task.packageName);
}

bool AptInstallManager::isOverBound(const Apt_Task &task) const
{
    return !task.requester.isEmpty() && m_ledger.waitingOf(task.requester) >= m_maxWaitingTasks;
}

void AptInstallManager::setMaxWaitingTasksPerRequester(int tasks)
{
    m_maxWaitingTasks = tasks;
}

// A removal asked for: judged against its requester's bound before anything
// of it is looked up or recorded.
void AptInstallManager::onPurgeRequest(const Apt_Task &task)
{
    const AppStore::CallerLogBudget::Scope scope(task.requester);
    if (isOverBound(task)) {
        refuseTask(task, QStringLiteral("too many requests of this requester wait"));
        return;
    }
    OnInstallOrRemoveOperationWork(task);
}

void AptInstallManager::recordStoreInstall(Apt_Task &task)
{
    const QString sessionId = newSessionId();
    task.sessionId = sessionId;
    task.agreeSign = statisticsAgreed();
    if (task.agreeSign)
        ThreadPoolManager::instance()->addUploadDownloadTask(
            AppStore::TaskRecordBuilder::statisticsRecord(
                task, STATISTICS_INSTALL_REQUEST, QString::number(AppStore::InstallRequested)));
    // At once, not queued: a control request already queued behind this
    // intake would otherwise run first and have its own row and operation
    // overwritten by these.
    OnAptOperationDataChangeSlot(task, QStringLiteral("download"));
    addTaskToDb(OPERATION_INSTALLING, task);
}

namespace {

// The signals and slots of a download-side runner that each names its own
// way; the download tasks share their names.
template<typename Task> struct RunnerFace
{
    static constexpr auto startInstall = &Task::sigStartInstallOperation;
    static constexpr auto operationChange = &Task::sigAptOperationDataChange;
    static constexpr auto stop = &Task::onStopTaskSlot;
    static constexpr auto pause = &Task::onPauseTaskSlot;
    static constexpr auto prepareDelete = &Task::onPrepareToDeleteTask;
    static constexpr auto pausePart = &Task::onPausePartTasksSlot;
};

template<> struct RunnerFace<KaplaPkgInstAndRmTask>
{
    static constexpr auto startInstall = &KaplaPkgInstAndRmTask::sigStartInstall;
    static constexpr auto operationChange = &KaplaPkgInstAndRmTask::sigPkgOperationDataChange;
    static constexpr auto stop = &KaplaPkgInstAndRmTask::slotStopTask;
    static constexpr auto pause = &KaplaPkgInstAndRmTask::slotPauseTask;
    static constexpr auto prepareDelete = &KaplaPkgInstAndRmTask::slotPrepareToDeleteTask;
    static constexpr auto pausePart = &KaplaPkgInstAndRmTask::slotPausePartTasks;
};

} // namespace

// Every download-side runner reports to the manager and takes its requests
// the same way; what only one of them does is wired by wireOwnSignals.
template<typename Task> void AptInstallManager::addToRun(const Apt_Task &task)
{
    using Face = RunnerFace<Task>;
    const QString &requester = task.requester;
    Task *started = m_ledger.startDownload<Task>(task.packageName, requester, m_downloadPool, [&] {
        auto *runner = new Task(task);
        connect(runner, Face::startInstall, this,
                &AptInstallManager::OnInstallOrRemoveOperationWork, Qt::QueuedConnection);
        connect(runner, &Task::sigDownloadProgress, this,
                asRequester(requester, &AptInstallManager::OnDownloadProgressSlot),
                Qt::QueuedConnection);
        connect(runner, &Task::sigPauseFinished, this,
                asRequester(requester, &AptInstallManager::sigPauseFinished), Qt::QueuedConnection);
        connect(
            runner, Face::operationChange, this,
            [this](const Apt_Task &changed, const QString &operation) {
                onDownloadOperationDataChange(changed, operation);
            },
            Qt::QueuedConnection);
        connect(runner, &Task::sigSendSystemNotification, this,
                asRequester(requester, &AptInstallManager::sigSendSystemNotification),
                Qt::QueuedConnection);
        wireOwnSignals(runner);
        // The task is done with its package before its run has wound down:
        // control requests find it gone from here on.
        watchEnd(runner);
        connect(
            runner, &Task::sigFinished, this, [this, runner] { m_ledger.eraseFromMaps(runner); },
            Qt::QueuedConnection);
        // Delivered on the task's own thread, the manager's, and taken at
        // once, the pause of part of the list too: a history clear sent after
        // a request must find its row written. The task settles a request
        // against its own end.
        connect(this, &AptInstallManager::sigStopRunningTask, runner, Face::stop);
        connect(this, &AptInstallManager::sigPauseRunningTask, runner, Face::pause);
        connect(this, &AptInstallManager::sigPrepareDeleteRunningTask, runner, Face::prepareDelete);
        connect(this, &AptInstallManager::sigPauseRunningTasks, runner, Face::pausePart);
        return relayRunEnd(runner);
    });
    if (!started) {
        qCWarning(daemonLogCategory) << Q_FUNC_INFO << task.packageName << "existed!";
        return;
    }
    if constexpr (std::is_same_v<Task, AptDownloadTask>)
        preseedAhead();
    qCDebug(daemonLogCategory) << Q_FUNC_INFO << "activeThreadCount:" << task.packageName
                               << m_downloadPool->activeThreadCount();
}

void AptInstallManager::wireOwnSignals(AptDownloadTask *download)
{
    connect(download, &AptDownloadTask::sigAptUpdate, this, &AptInstallManager::sigAptUpdate,
            Qt::QueuedConnection);
    connect(this, &AptInstallManager::sigAptFixFinished, download,
            &AptDownloadTask::onAptFixTaskFinishedSlot);
    connect(
        download, &AptDownloadTask::sigNeedAptFix, this,
        [this, requester = download->getTask().requester](const QString &packageName) {
            onNeedAptFix(packageName, requester);
        },
        Qt::QueuedConnection);
    watchHandOver(download);
}

void AptInstallManager::wireOwnSignals(HttpDownloadTask *download)
{
    watchHandOver(download);
}

// A kapla task installs and removes by itself, and hands the removal of a
// Debian package of the same name on.
void AptInstallManager::wireOwnSignals(KaplaPkgInstAndRmTask *kapla)
{
    const QString requester = kapla->getTask().requester;
    connect(kapla, &KaplaPkgInstAndRmTask::sigInstallProgress, this,
            asRequester(requester, &AptInstallManager::OnInstallProgressSlot),
            Qt::QueuedConnection);
    connect(kapla, &KaplaPkgInstAndRmTask::sigStartUninstall, this,
            asRequester(requester, &AptInstallManager::sigStartPurge), Qt::QueuedConnection);
    connect(kapla, &KaplaPkgInstAndRmTask::sigInstallFinished, this,
            &AptInstallManager::OnInstallTaskFinishedSlot, Qt::QueuedConnection);
    connect(kapla, &KaplaPkgInstAndRmTask::sigUninstallFinished, this,
            &AptInstallManager::OnPurgeTaskFinishedSlot, Qt::QueuedConnection);
    connect(
        kapla, &KaplaPkgInstAndRmTask::sigPurgeDPkg, this,
        [this](const Apt_Task &debian) { startInstallOrRemoveTask(debian); }, Qt::QueuedConnection);
}

// The repair takes the turn of the download's requester in the install pool.
void AptInstallManager::onNeedAptFix(const QString &packageName, const QString &requester)
{
    const AppStore::CallerLogBudget::Scope scope(requester);
    if (refusedWhileStopping(packageName))
        return;
    auto *fix = new AptFixTask(packageName);
    connect(fix, &AptFixTask::sigAptFixTaskSucceeded, this,
            [this](const QString &name, bool isSuccessful) { onAptFixResult(name, isSuccessful); });
    m_ledger.start(relayRunEnd(fix), requester, m_installPool, -1);
}

void AptInstallManager::onAptFixResult(const QString &packageName, bool isSuccessful)
{
    if (m_ledger.hasTask(TaskLedger::Route::Apt, packageName))
        emit sigAptFixFinished(packageName, isSuccessful);
}

void AptInstallManager::sendAptInput(const Apt_Task &task, const QString &input)
{
    emit sigAptInputReceived(task, input);
}

void AptInstallManager::addPurgeTask(Apt_Task &task)
{
    qCInfo(daemonLogCategory) << "addPurgeTask" << task.packageName << task.version;
    emit sigAddPurgeTask(task);
}

void AptInstallManager::OnInstallOrRemoveOperationWork(Apt_Task task)
{
    const AppStore::CallerLogBudget::Scope scope(task.requester);
    qCDebug(daemonLogCategory) << "OnInstallOrRemoveOperationWork" << task.packageName << ","
                               << task.version << "," << task.taskType;
    if (refusedWhileStopping(task.packageName))
        return;
    // At once, not queued: the download task's end, queued behind this, must
    // find its package in the install stage.
    if (isStoreTask(task))
        OnAptOperationDataChangeSlot(task, task.taskType != 0 ? QStringLiteral("purge")
                                                              : QStringLiteral("install"));
    if (task.taskType == 1) {
        LocalPackageList kaplaApps;
        if (AptCache::getLocalKaplaPkgsWithCli(kaplaApps)) {
            for (const LocalPackageEntry &app : std::as_const(kaplaApps)) {
                if (app.packageName == task.packageName) {
                    task.pkgInstallMode = 2;
                    addDownloadPoolTask(task);
                    return;
                }
            }
        }
    }
    if (task.pkgInstallMode == 2)
        return;
    startInstallOrRemoveTask(task);
}

void AptInstallManager::startInstallOrRemoveTask(const Apt_Task &task)
{
    if (refusedWhileStopping(task.packageName))
        return;
    // Only the completion of a store or silent install asks the store.
    if (task.taskType == 0 && completesForStore(task))
        m_briefLookup->start(task.packageName);
    // On an immutable system only its own installer may change packages,
    // tar bundles included.
    if (AppStore::Utils::isImmutableSystem())
        startImmutableTask(task);
    else if (!task.isTarPkg)
        startAptInstallTask(task);
    else
        startTarTask(task);
}

// The debconf answers go in while the archive downloads. Queued in the
// install pool, they never run beside another install or removal, and the
// install's own turn finds them given unless debconf's database changed.
void AptInstallManager::preseedAhead()
{
    m_installPool->start([preseed = m_preseed] {
        if (!AppStore::Utils::isImmutableSystem())
            preseed->apply();
    });
}

template<typename Task>
void AptInstallManager::startInInstallPool(Task *install, const Apt_Task &task)
{
    // A local install starts here from the caller's thread; the task lives
    // on the manager's, where it will be deleted.
    if (install->thread() != thread())
        install->moveToThread(thread());
    m_ledger.start(relayRunEnd(install), task.requester, m_installPool, 0, task.packageName,
                   task.taskType == 0 ? task.packageName : QString());
}

void AptInstallManager::startAptInstallTask(const Apt_Task &task)
{
    auto *install = new AptInstallAndRemoveTask(task);
    install->setPromptSilenceInterval(m_promptSilenceMs);
    install->setDebconfPreseed(m_preseed);
    connect(install, &AptInstallAndRemoveTask::sigStartPurge, this,
            asRequester(task.requester, &AptInstallManager::sigStartPurge));
    connect(install, &AptInstallAndRemoveTask::sigInstallTaskFinished, this,
            &AptInstallManager::OnInstallTaskFinishedSlot);
    connect(install, &AptInstallAndRemoveTask::sigPurgeTaskFinished, this,
            &AptInstallManager::OnPurgeTaskFinishedSlot);
    connect(install, &AptInstallAndRemoveTask::sigAptOperationDataChange, this,
            &AptInstallManager::OnAptOperationDataChangeSlot, Qt::QueuedConnection);
    connect(install, &AptInstallAndRemoveTask::sigAptOutputRead, this,
            asRequester(task.requester, &AptInstallManager::OnAptOutputRead));
    connect(install, &AptInstallAndRemoveTask::sigInstallProgress, this,
            asRequester(task.requester, &AptInstallManager::OnInstallProgressSlot));
    connect(
        install, &AptInstallAndRemoveTask::sigUninstallKaplaPkg, this,
        [this](Apt_Task kaplaTask) { addDownloadPoolTask(kaplaTask); }, Qt::QueuedConnection);
    connect(this, &AptInstallManager::sigAptInputReceived, install,
            &AptInstallAndRemoveTask::sigAptInputReceived);
    startInInstallPool(install, task);
}

void AptInstallManager::startImmutableTask(const Apt_Task &task)
{
    auto *install = new ImmutableInstallAndRemoveTask(task);
    connect(install, &ImmutableInstallAndRemoveTask::sigInstallTaskFinished, this,
            &AptInstallManager::OnInstallTaskFinishedSlot);
    connect(install, &ImmutableInstallAndRemoveTask::sigAptOutputRead, this,
            asRequester(task.requester, &AptInstallManager::OnAptOutputRead));
    connect(install, &ImmutableInstallAndRemoveTask::sigStartPurge, this,
            asRequester(task.requester, &AptInstallManager::sigStartPurge));
    connect(install, &ImmutableInstallAndRemoveTask::sigPurgeTaskFinished, this,
            &AptInstallManager::OnPurgeTaskFinishedSlot);
    connect(install, &ImmutableInstallAndRemoveTask::sigAptOperationDataChange, this,
            &AptInstallManager::OnAptOperationDataChangeSlot, Qt::QueuedConnection);
    startInInstallPool(install, task);
}

void AptInstallManager::startTarTask(const Apt_Task &task)
{
    auto *install = new TarPkgInstallTask(task);
    connect(install, &TarPkgInstallTask::sigInstallTaskFinished, this,
            &AptInstallManager::OnInstallTaskFinishedSlot);
    connect(install, &TarPkgInstallTask::sigAptOperationDataChange, this,
            &AptInstallManager::OnAptOperationDataChangeSlot, Qt::QueuedConnection);
    startInInstallPool(install, task);
}

void AptInstallManager::addTaskToDb(QString opetation, Apt_Task task)
{
    AppstoreDb::instance()->updateApplicationHistoryInfo(
        AppStore::TaskRecordBuilder::historyRow(task, opetation));
}

void AptInstallManager::OnDownloadProgressSlot(QString id, QString packageName, qlonglong total,
                                               qlonglong cursize, QString statusMsg)
{
    emit sigIntallProgress(id, packageName, 0, total, cursize, statusMsg);
}

void AptInstallManager::OnInstallProgressSlot(QString id, QString packageName, qlonglong total,
                                              qlonglong cursize, QString statusMsg)
{
    emit sigIntallProgress(id, packageName, 1, total, cursize, statusMsg);
}

void AptInstallManager::OnAptOutputRead(QString id, QString packageName, QString output)
{
    emit sigIntallProgress(id, packageName, 1, -1, 0, output);
}

void AptInstallManager::OnAptOperationDataChangeSlot(Apt_Task task, QString strAptOperation)
{
    const AppStore::CallerLogBudget::Scope scope(task.requester);
    qCInfo(daemonLogCategory) << task.sourceId << task.packageName << strAptOperation;
    if (isStoreTask(task))
        m_operations.change(task, strAptOperation);
}

// The requests the manager sends itself: a removal, an operation change and
// the control requests.
void AptInstallManager::wireRequests()
{
    connect(
        this, &AptInstallManager::sigAddPurgeTask, this,
        [this](const Apt_Task &task) { onPurgeRequest(task); }, Qt::QueuedConnection);
    connect(this, &AptInstallManager::sigAptOperationDataChange, this,
            &AptInstallManager::OnAptOperationDataChangeSlot, Qt::QueuedConnection);
    // Direct: a control handler has finished before its operation goes on.
    connect(
        this, &AptInstallManager::sigStopTask, this,
        [this](const Apt_Task &task) { onControlRequest(ControlRequest::Stop, task); },
        Qt::DirectConnection);
    connect(
        this, &AptInstallManager::sigPauseTask, this,
        [this](const Apt_Task &task) { onControlRequest(ControlRequest::Pause, task); },
        Qt::DirectConnection);
    connect(
        this, &AptInstallManager::sigPrepareToDeleteTask, this,
        [this](const Apt_Task &task) { onControlRequest(ControlRequest::PrepareDelete, task); },
        Qt::DirectConnection);
    // Queued tasks and running ones alike report a pause they took here.
    connect(
        this, &AptInstallManager::sigPauseFinished, this,
        [this](const QString &, const QString &packageName) {
            letGoOf(takeAwaitedStop(packageName), packageName);
        },
        Qt::DirectConnection);
    connect(
        this, &AptInstallManager::sigPausePartAptTasks, this,
        [this](const QString &id, const QStringList &names) { onPausePartAptTasks(id, names); },
        Qt::DirectConnection);
}

// The package is let go of once its task has taken the request: a running
// task may refuse it and install the package after all.
void AptInstallManager::stopTask(Apt_Task &task)
{
    emit sigStopTask(task);
}

void AptInstallManager::pauseTask(Apt_Task &task)
{
    emit sigPauseTask(task);
}

void AptInstallManager::prepareToDeleteTask(Apt_Task &task)
{
    emit sigPrepareToDeleteTask(task);
}

void AptInstallManager::pausePartAptTasks(const QString &id, const QStringList &packageNames)
{
    if (id != STORE_PACKAGE_NAME)
        return;
    emit sigPausePartAptTasks(id, packageNames);
}

void AptInstallManager::letGoOf(bool deleteRow, const QString &packageName)
{
    if (deleteRow)
        AppstoreDb::instance()->deleteApplicationHistoryInfo(packageName);
    releaseHookCache(packageName);
}

// Whether a stop was among the requests the package's task was handed: the
// task takes only the first, but the row goes whichever end it reports.
bool AptInstallManager::takeAwaitedStop(const QString &packageName)
{
    return m_ledger.takeAwaited(packageName).value_or(false);
}

// A download task drops its operation only when it ends short of the install
// stage: a stop or delete it was asked for has then come true.
void AptInstallManager::onDownloadOperationDataChange(const Apt_Task &task,
                                                      const QString &operation)
{
    OnAptOperationDataChangeSlot(task, operation);
    if (!operation.isEmpty())
        return;
    if (const std::optional<bool> stop = m_ledger.takeAwaited(task.packageName))
        letGoOf(*stop, task.packageName);
}

// Once its download task has handed it on, the package belongs to the install
// stage until its end: that stage takes no requests and lets go of it itself.
bool AptInstallManager::isInInstallStage(const QString &packageName)
{
    // The operation map knows only the store's own tasks.
    if (m_ledger.hasInstallStage(packageName))
        return true;
    const std::optional<AppStore::PackageOperation> operation = m_operations.find(packageName);
    return operation && operation->operation != QLatin1String("download");
}

void AptInstallManager::onControlRequest(ControlRequest request, const Apt_Task &task)
{
    bool running = false;
    const QList<TaskLedger::TakenTask> taken =
        m_ledger.takeBack(task.packageName, m_downloadPool, false, running);
    for (const TaskLedger::TakenTask &queued : taken) {
        if (request == ControlRequest::Pause) {
            pauseTakenTask(queued.record);
        } else {
            // As a running task does on its way out: a task that will never
            // run is no longer in work.
            OnAptOperationDataChangeSlot(queued.record, QString());
            letGoOf(request == ControlRequest::Stop, task.packageName);
        }
        // It belongs to the manager's thread, which may be delivering an
        // event to it right now.
        if (queued.task)
            queued.task->deleteLater();
    }
    if (!running) {
        // A task that takes no requests lets go of its package at its own end.
        if (!taken.isEmpty() || m_ledger.hasTask(task.packageName))
            return;
        if (isInInstallStage(task.packageName)) {
            qCInfo(daemonLogCategory)
                << "request refused, the install has begun:" << task.packageName;
            return;
        }
        letGoOf(request == ControlRequest::Stop, task.packageName); // nothing will report on it
        return;
    }
    m_ledger.awaitRequest(task.packageName, request == ControlRequest::Stop);
    switch (request) {
    case ControlRequest::Stop:
        emit sigStopRunningTask(task);
        break;
    case ControlRequest::Pause:
        emit sigPauseRunningTask(task);
        break;
    case ControlRequest::PrepareDelete:
        emit sigPrepareDeleteRunningTask(task);
        break;
    }
}

void AptInstallManager::onPausePartAptTasks(const QString &id, const QStringList &packageNames)
{
    QStringList runningPackages;
    QStringList idlePackages;
    for (const QString &name : packageNames) {
        bool running = false;
        // Every running task of the list is named; each one decides.
        const QList<TaskLedger::TakenTask> taken =
            m_ledger.takeBack(name, m_downloadPool, true, running);
        for (const TaskLedger::TakenTask &queued : taken) {
            pauseTakenTask(queued.record);
            if (queued.task)
                queued.task->deleteLater();
        }
        if (running)
            runningPackages.append(name);
        else if (taken.isEmpty() && !isInInstallStage(name))
            idlePackages.append(name);
    }
    emit sigPauseRunningTasks(id, runningPackages);
    if (!idlePackages.isEmpty())
        emit sigRemoveHookCacheData(idlePackages);
}

void AptInstallManager::pauseTakenTask(Apt_Task record)
{
    emit sigPauseFinished(record.sourceId, record.packageName);
    if (const auto operation = m_operations.find(record.packageName)) {
        record.sessionId = operation->sessionId;
        record.version = operation->pkgVer;
    }
    if (isStoreTask(record) && record.agreeSign)
        ThreadPoolManager::instance()->addUploadDownloadTask(
            AppStore::TaskRecordBuilder::statisticsRecord(record, STATISTICS_PAUSE,
                                                          STATISTICS_CODE_SUCCESS));
    AppstoreDb::instance()->updateApplicationHistoryInfo(
        AppStore::TaskRecordBuilder::historyRow(record, OPERATION_PAUSE));
    OnAptOperationDataChangeSlot(record, QString());
}

bool AptInstallManager::dropOperation(const Apt_Task &task)
{
    const bool listed = isStoreTask(task) && m_operations.find(task.packageName).has_value();
    OnAptOperationDataChangeSlot(task, QString());
    return listed;
}

QString AptInstallManager::getPackageAptOperationInfo(const QString &packageName)
{
    return m_operations.json(packageName);
}

QStringList AptInstallManager::getAptOperationList()
{
    return m_operations.jsonList();
}
