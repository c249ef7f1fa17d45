/*
 * Runs one apt-get install or purge of a single package on the calling thread, blocking in a local
 * event loop until the run ends. run() checks the names first. An install then records whether
 * dpkg already knows the package and starts apt-get. A purge checks presence, package protection
 * and shortcuts before it starts. Output is decoded into a bounded tail buffer and, for installs,
 * forwarded as JSON. InstallRunEnd routes the process's end to the install or purge finished slot,
 * and each ending path emits its result and quits the loop through m_isFinished and m_eventLoop.
 */
#include "task/immutableinstallandremovetask.h"

#include "apt_utils/aptcache.h"
#include "apt_utils/package_protection.h"
#include "common/app_brief_info.h"
#include "common/daemon_log.h"
#include "common/notify_status.h"
#include "database/appstoredb.h"
#include "task/apt_get_arguments.h"
#include "task/dpkg_lock_wait.h"
#include "task/install_run_end.h"
#include "utils/package_name_validator.h"
#include "utils/utils.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

using AppStore::ProcessResult;
using AppStore::ProcessRunner;
using AppStore::ProcessSpec;
using AppStore::Utils;

namespace {

// A purge with this sourceId emits no start or finish signal and leaves the application history
// untouched, whatever its outcome.
const QString kSilentPurge = QStringLiteral("SilentPurge");

// The newest few hundred KiB are plenty for a failure report and for the
// archive names of a successful run.
constexpr qsizetype kOutputTailLimit = 256 * 1024;

} // namespace

// Only taskType 0 is an install; every other value is handled as a purge.
ImmutableInstallAndRemoveTask::ImmutableInstallAndRemoveTask(const Apt_Task &task, QObject *parent)
    : m_task(task)
    , m_isInstall(task.taskType == 0)
    , m_output(kOutputTailLimit, {}, {}, 0)
{
    if (parent)
        setParent(parent);
    // Its owner deletes it on its own thread once run() has returned.
    setAutoDelete(false);
}

ImmutableInstallAndRemoveTask::~ImmutableInstallAndRemoveTask()
{
    qCDebug(daemonLogCategory)
        << "virtual ImmutableInstallAndRemoveTask::~ImmutableInstallAndRemoveTask()"
        << m_task.packageName << QThread::currentThread();
    safeDeleteProcess();
}

void ImmutableInstallAndRemoveTask::run()
{
    runInstallOrPurge();
    reportRunEnd();
}

void ImmutableInstallAndRemoveTask::runInstallOrPurge()
{
    qCDebug(daemonLogCategory) << "virtual void ImmutableInstallAndRemoveTask::run()"
                               << m_task.packageName << QThread::currentThread();
    // Exists before anything can end the run, so that no end is missed.
    QEventLoop loop;
    // Points at a stack object, so it is cleared again before runInstallOrPurge returns and the
    // loop goes out of scope.
    m_eventLoop = &loop;

    // An invalid name ends the task through the same failure signals as any other failed run.
    if (!hasValidNames()) {
        // Nothing may reach apt-get, which would read a leading "-" as an option.
        qCWarning(daemonLogCategory) << "ImmutableInstallAndRemoveTask: refusing the invalid name"
                                     << m_task.packageName << "or version" << m_task.version;
        if (m_isInstall)
            failInstall();
        else
            endPurge(false);
    } else if (m_isInstall) {
        // The wine-installing flag is only set here, and only for packageMode 1.
        if (m_task.packageMode == 1)
            Utils::setWineInstalling(true);
        // As for the apt task: a package dpkg holds in any state, or a query
        // that cannot tell, makes no first install.
        m_task.isFirstInstall =
            AptCache::presence(m_task.packageName, 0) == AppStore::PackageDetails::Presence::Absent;
        qCDebug(daemonLogCategory)
            << "isFirstInstall:" << (m_task.isFirstInstall ? "true" : "false");
        startInstallTask();
    } else {
        if (m_task.sourceId != kSilentPurge)
            Q_EMIT sigStartPurge(m_task.sourceId, m_task.packageName);
        startPurgeTask();
    }

    // An ending path may already have run synchronously, as on an invalid name, busy dpkg or a
    // failed start. In that case exec would wait for a quit that has already happened, so
    // m_isFinished (kept by quitLoop) skips it.
    if (!m_isFinished)
        loop.exec();
    m_eventLoop = nullptr;
    safeDeleteProcess();
    // Nothing runs this thread's event loop after run(): what was handed to
    // deleteLater goes now, while the objects' thread is still this one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// An empty version means no pinned version and is accepted; any other version must pass the
// validator.
bool ImmutableInstallAndRemoveTask::hasValidNames() const
{
    return AppStore::PackageNameValidator::isValidPackageName(m_task.packageName) &&
           (m_task.version.isEmpty() ||
            AppStore::PackageNameValidator::isValidVersion(m_task.version));
}

bool ImmutableInstallAndRemoveTask::waitForDpkg()
{
    // Both the install and the purge call this before apt-get starts. On false, the caller ends
    // the task as failed.
    if (!AppStore::DpkgLockWait::waitForRelease(AppStore::DpkgLockWait::kDefaultLimitMs)) {
        qCWarning(daemonLogCategory)
            << Q_FUNC_INFO << "dpkg stayed busy; giving up" << m_task.packageName;
        return false;
    }
    qCDebug(daemonLogCategory) << Q_FUNC_INFO << "package_name:" << m_task.packageName
                               << "package_version:" << m_task.version;
    return true;
}

void ImmutableInstallAndRemoveTask::startInstallTask()
{
    if (!waitForDpkg()) {
        failInstall();
        return;
    }
    // These archive sources are only logged, and the same apt-get install runs regardless.
    if (!m_task.channelId.isEmpty() || m_task.isSpecificPkg == 1 || m_task.isTarPkg)
        qCWarning(daemonLogCategory)
            << "ImmutableInstallAndRemoveTask: the downloaded archive of" << m_task.packageName
            << "is not used; apt-get installs the package from the system's sources";
    // m_mayRemove changes only in OnInstallFinishedSlot, after a failed run's review asks for
    // another run.
    startAptGet(
        aptGetSpec(QStringLiteral("install"), AppStore::kAptInstallRunLimitMs, m_mayRemove));
}

void ImmutableInstallAndRemoveTask::startPurgeTask()
{
    using Presence = AppStore::PackageDetails::Presence;
    // Unknown is treated as a failure rather than guessed as present or absent.
    const Presence presence = AptCache::presence(m_task.packageName, 0);
    if (presence == Presence::Unknown) {
        qCWarning(daemonLogCategory) << "ImmutableInstallAndRemoveTask: cannot tell whether"
                                     << m_task.packageName << "is installed";
        endPurge(false);
        return;
    }
    // An already-absent package counts as a successful purge without running apt-get.
    if (presence == Presence::Absent) {
        if (m_task.sourceId != kSilentPurge) {
            AppstoreDb::instance()->updateApplicationHistoryOperationByRemove(m_task.packageName);
            Q_EMIT sigPurgeTaskFinished(m_task, true);
        }
        safeQuitAndDeleteEventLoop();
        return;
    }
    if (!waitForDpkg()) {
        endPurge(false);
        return;
    }
    // Created before the purge, but its take() runs only after apt-get succeeds.
    m_shortcuts =
        std::make_unique<AppStore::PendingShortcutRemoval>(m_task.packageName, m_task.loginName, 1);
    ProcessSpec spec = aptGetSpec(QStringLiteral("purge"), AppStore::kAptPurgeRunLimitMs);
    // The protection check sees exactly the spec that would run.
    const QString refusal = AppStore::PackageProtection::purgeRefusal(m_task.packageName, spec);
    if (!refusal.isEmpty()) {
        qCWarning(daemonLogCategory).noquote()
            << "refusing to remove" << m_task.packageName << "because" << refusal;
        endPurge(false);
        return;
    }
    Q_EMIT sigAptOperationDataChange(m_task, QStringLiteral("purging"));
    // The purge takes the files that name the shortcuts.
    m_shortcuts->awaitEntries();
    startAptGet(spec);
}

// apt-get with the system's own configuration and the daemon's environment;
// it waits for dpkg's locks as long as a start does. An install removes
// nothing until a simulation showed that what it removes is not protected;
// no run takes what nothing needs any more.
ProcessSpec ImmutableInstallAndRemoveTask::aptGetSpec(const QString &operation, int timeoutMs,
                                                      bool mayRemove) const
{
    // For package "foo" with version "1.2", apt-get gets "foo=1.2"; with no version, just "foo".
    QString package = m_task.packageName;
    if (!m_task.version.isEmpty())
        package += QLatin1Char('=') + m_task.version;
    ProcessSpec spec;
    spec.program = QStringLiteral("apt-get");
    // Argument order is -y, lock timeout, config-keeping options, keep-unneeded, the optional
    // no-removal option, the operation, "--" and the package. Because of "--", the package can
    // never be read as an option.
    spec.arguments = {QStringLiteral("-y"), QStringLiteral("-o"),
                      AppStore::aptLockTimeoutOption(AppStore::DpkgLockWait::aptLockTimeoutSeconds(
                          AppStore::DpkgLockWait::kDefaultLimitMs))};
    spec.arguments << AppStore::aptKeepConfigFilesOptions() << QStringLiteral("-o")
                   << AppStore::PackageProtection::keepUnneededOption();
    if (!mayRemove)
        spec.arguments << QStringLiteral("-o") << AppStore::PackageProtection::noRemovalOption();
    spec.arguments << operation << QStringLiteral("--") << package;
    // Extend adds the config-keeping variable on top of the daemon's own environment instead of
    // replacing it.
    spec.environmentMode = ProcessSpec::Environment::Extend;
    spec.environment = {AppStore::keepConfigFilesEnvironment()};
    spec.timeoutMs = timeoutMs;
    return spec;
}

void ImmutableInstallAndRemoveTask::startAptGet(const ProcessSpec &spec)
{
    // Created lazily. A rerun after safeDeleteProcess gets a new process wired to the same
    // callbacks.
    if (!m_process)
        m_process = AppStore::InstallRunEnd::wiredProcess(
            [this](const QByteArray &chunk) {
                m_unreadOutput += chunk;
                OnReadyReadAllStandardOutput();
            },
            [this](const ProcessResult &result) { handleFinished(result); });
    qCDebug(daemonLogCategory) << Q_FUNC_INFO << spec.program << spec.arguments;
    // Cleared so that errorText in the finished slots always describes this run, not an earlier
    // attempt.
    m_lastResult = ProcessResult();
    // A failed start reaches the finished slot synchronously, before runInstallOrPurge enters the
    // loop.
    if (!m_process->start(spec)) {
        // Judged like any failed run.
        handleFinished(m_process->result());
        return;
    }
    // Nobody answers apt-get's prompts here: they read end-of-file at once
    // instead of holding the only install thread.
    m_process->closeWriteChannel();
}

void ImmutableInstallAndRemoveTask::handleFinished(const ProcessResult &result)
{
    // Kept for the finished slots, which only receive the exit code and status.
    m_lastResult = result;
    if (result.timedOut)
        qCWarning(daemonLogCategory) << "ImmutableInstallAndRemoveTask: apt-get for"
                                     << m_task.packageName << "ran past its limit and was killed";
    // Dispatches to OnInstallFinishedSlot or OnPurgeFinishedSlot depending on m_isInstall.
    AppStore::InstallRunEnd::toFinishedSlot(*this, m_isInstall, result);
}

void ImmutableInstallAndRemoveTask::OnReadyReadAllStandardOutput()
{
    // Once the process is gone, nothing is decoded and the bytes stay in m_unreadOutput.
    if (!m_process)
        return;
    // One decoder for the whole run: a character split between two chunks
    // comes out whole.
    const QString chunk = m_outputDecoder.decode(m_unreadOutput);
    m_unreadOutput.clear();
    // The decoder may hold back an incomplete trailing character and return nothing for this
    // chunk.
    if (chunk.isEmpty())
        return;
    m_output.append(chunk);
    qCDebug(daemonLogCategory).noquote() << chunk;
    // Only installs stream their output to listeners; purge output is only logged and kept.
    if (m_isInstall)
        Q_EMIT sigAptOutputRead(m_task.sourceId, m_task.packageName,
                                aptOutputToJsonString(QString(), chunk, QString(),
                                                      AppStore::NotifyStatus(), QString()));
}

void ImmutableInstallAndRemoveTask::OnInstallFinishedSlot(int exitCode,
                                                          QProcess::ExitStatus exitStatus)
{
    qCInfo(daemonLogCategory) << Q_FUNC_INFO << m_task.sourceId << m_task.packageName << exitCode
                              << exitStatus;
    // A non-zero exit code or a crash or kill, including a timeout, counts as failure.
    if (exitCode != 0 || exitStatus != QProcess::NormalExit) {
        qCInfo(daemonLogCategory).noquote()
            << "ImmutableInstallAndRemoveTask::OnInstallFinishedSlot output:" << m_output.text();
        qCWarning(daemonLogCategory).noquote()
            << "ImmutableInstallAndRemoveTask::OnInstallFinishedSlot failed:"
            << m_lastResult.errorText();
        // The failed run is reviewed against the spec that would allow removals. On RunAgain the
        // old process is dropped and the whole install restarts, including the dpkg wait, with
        // removals permitted.
        if (AppStore::PackageProtection::reviewFailedInstall(
                m_task.packageName, m_lastResult.errorText(),
                aptGetSpec(QStringLiteral("install"), AppStore::kAptInstallRunLimitMs, true)) ==
            AppStore::PackageProtection::RunReview::RunAgain) {
            m_mayRemove = true;
            safeDeleteProcess();
            startInstallTask();
            return;
        }
        failInstall();
        return;
    }
    qCInfo(daemonLogCategory) << "ImmutableInstallAndRemoveTask::OnInstallFinishedSlot succeeded";
    // The archive names are read from the kept output tail, so only archives named within the
    // newest kOutputTailLimit characters are seen.
    if (!Utils::isKeepArchives())
        AptCache::delTheInstallationPacakge(m_output.text(), 1, Utils::cacheDir());
    Q_EMIT sigInstallTaskFinished(m_task, true, AppStore::NoStatusCode);
    safeQuitAndDeleteEventLoop();
}

void ImmutableInstallAndRemoveTask::OnPurgeFinishedSlot(int exitCode,
                                                        QProcess::ExitStatus exitStatus)
{
    qCInfo(daemonLogCategory) << Q_FUNC_INFO << m_task.sourceId << m_task.packageName << exitCode
                              << exitStatus;
    // Evaluated once, so the history update, the shortcut removal and the signal all agree.
    const bool ok = exitCode == 0 && exitStatus == QProcess::NormalExit;
    if (ok) {
        if (m_task.sourceId != kSilentPurge)
            AppstoreDb::instance()->updateApplicationHistoryOperationByRemove(m_task.packageName);
        // A refused or failed purge leaves the desktop as it was.
        if (m_shortcuts)
            m_shortcuts->take();
    } else {
        qCWarning(daemonLogCategory).noquote()
            << "ImmutableInstallAndRemoveTask::OnPurgeFinishedSlot failed:"
            << m_lastResult.errorText();
    }
    endPurge(ok);
}

// An install fails with one code, whatever went wrong: there is no repair.
void ImmutableInstallAndRemoveTask::failInstall()
{
    Q_EMIT sigInstallTaskFinished(m_task, false, AppStore::InstallFailed);
    safeQuitAndDeleteEventLoop();
}

// A silent purge skips the signal but still ends the loop, so run() returns in either case.
void ImmutableInstallAndRemoveTask::endPurge(bool ok)
{
    if (m_task.sourceId != kSilentPurge)
        Q_EMIT sigPurgeTaskFinished(m_task, ok);
    safeQuitAndDeleteEventLoop();
}

void ImmutableInstallAndRemoveTask::safeDeleteProcess()
{
    // Called on rerun, after the loop and in the destructor, so it is given the member itself.
    AppStore::InstallRunEnd::dropProcess(m_process, m_task.packageName);
}

void ImmutableInstallAndRemoveTask::safeQuitAndDeleteEventLoop()
{
    // Every ending path goes through here, which lets m_isFinished record an end that comes before
    // loop.exec().
    AppStore::InstallRunEnd::quitLoop(m_task, m_isFinished, m_eventLoop);
}
