/*
 * Sets the daemon's nice value and scheduling policy, reports them, and makes sure its systemd
 * unit is enabled for this boot. All systemctl calls go through ProcessRunner with a 30-second
 * timeout, using a program path that is shared state behind a mutex. setSystemctlProgram can
 * change that path, and an empty path restores the default. enableSystemdService checks the unit,
 * enables it if needed, and clears the custom source lists cache only when the unit is not active.
 */
#include "process_priority.h"

#include "apt_utils/aptcache.h"
#include "common/daemon_log.h"
#include "process_runner.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <optional>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace AppStore {

namespace {

const QString kDefaultSystemctl = QStringLiteral("/bin/systemctl");
const QString kUnitName = QStringLiteral("tarnwick-daemon.service");
// systemctl waits on systemd; a stuck manager must not hold start-up.
constexpr int kSystemctlTimeoutMs = 30000;
constexpr int kFallbackNice = 10;

// Holding this mutex keeps setSystemctlProgram and systemctl() from touching systemctlProgram at
// the same time.
QMutex systemctlMutex;
QString systemctlProgram = kDefaultSystemctl;

QString systemctl()
{
    QMutexLocker locker(&systemctlMutex);
    return systemctlProgram;
}

ProcessResult runSystemctlFor(const QStringList &arguments)
{
    ProcessSpec spec;
    // The path is read once, so the run and its timeout warning name the same program.
    spec.program = systemctl();
    spec.arguments = arguments;
    spec.timeoutMs = kSystemctlTimeoutMs;
    const ProcessResult result = ProcessRunner::run(spec);
    if (result.timedOut)
        qCWarning(daemonLogCategory) << spec.program << arguments << "timed out";
    return result;
}

// The command's simplified output when it exited normally with 0.
std::optional<QString> runSystemctl(const QStringList &arguments)
{
    const ProcessResult result = runSystemctlFor(arguments);
    // A failed run gives nullopt, and callers turn that into an empty string, which never equals
    // "enabled" or "active".
    if (!result.succeeded())
        return std::nullopt;
    return result.outputText().simplified();
}

// Why a run that did not succeed failed, in systemctl's words where it
// gave any.
QString failureOf(const ProcessResult &result)
{
    if (!result.started)
        return result.errorString;
    if (result.timedOut)
        return QStringLiteral("timed out");
    // A timed-out child is killed and reported as a crash exit, so the timeout check has to come
    // first.
    if (result.crashed)
        return QStringLiteral("ended by a signal");
    const QString said = result.errorText().simplified();
    // For example, exit code 4 with empty stderr gives "exit status 4".
    return QStringLiteral("exit status %1").arg(result.exitCode) +
           (said.isEmpty() ? QString() : QStringLiteral(": ") + said);
}

} // namespace

void ProcessPriority::setNiceAndPriority(int priority, int scheduler)
{
    // The policy is always SCHED_OTHER, whatever scheduler asks for.
    Q_UNUSED(scheduler);
    // Outside the nice range of -20 to 19, a value such as 25 becomes 10.
    if (priority < -20 || priority > 19) {
        qCWarning(daemonLogCategory).noquote()
            << QStringLiteral("Invalid nice: %1, fallback to nice = 10").arg(priority);
        priority = kFallbackNice;
    }
    if (::setpriority(PRIO_PROCESS, id_t(::getpid()), priority) == -1)
        qCWarning(daemonLogCategory) << "setpriority error!";

    qCDebug(daemonLogCategory)
        << "Using scheduling policy: SCHED_OTHER, must be assigned the static priority = 0";
    sched_param param{};
    // SCHED_OTHER accepts only static priority 0.
    param.sched_priority = 0;
    if (::sched_setscheduler(::getpid(), SCHED_OTHER, &param) == -1)
        qCWarning(daemonLogCategory) << "setscheduler error!";
    qCDebug(daemonLogCategory).noquote() << getNiceAndPriority();
}

QString ProcessPriority::getNiceAndPriority()
{
    // getpriority may return -1 as a real value; errno tells it apart, and
    // the text shows the value either way.
    const int nice = ::getpriority(PRIO_PROCESS, id_t(::getpid()));
    const int policy = ::sched_getscheduler(::getpid());
    return QStringLiteral("Current Nice and Priority: priority = %1, scheduler = %2")
        .arg(nice)
        .arg(policy);
}

void ProcessPriority::enableSystemdService()
{
    const QString enabled =
        runSystemctl({QStringLiteral("is-enabled"), kUnitName}).value_or(QString());
    // "enabled-runtime" is the state that the --runtime enable below leaves behind.
    if (enabled == QLatin1String("enabled") || enabled == QLatin1String("enabled-runtime"))
        return;

    const ProcessResult enabling =
        runSystemctlFor({QStringLiteral("--runtime"), QStringLiteral("enable"), kUnitName});
    // A failed enable is only logged, and the active check still runs.
    if (!enabling.succeeded())
        qCWarning(daemonLogCategory).noquote()
            << kUnitName + QStringLiteral(" enable failed:") << failureOf(enabling);

    // is-active exits non-zero for an inactive unit, so both an inactive unit and a failed query
    // lead to the cache being cleared.
    if (runSystemctl({QStringLiteral("is-active"), kUnitName}).value_or(QString()) ==
        QLatin1String("active"))
        return;
    qCDebug(daemonLogCategory) << "Clearing custom source lists cache...";
    AptCache::clearCustomSourceListsCache();
}

void ProcessPriority::setSystemctlProgram(const QString &path)
{
    QMutexLocker locker(&systemctlMutex);
    systemctlProgram = path.isEmpty() ? kDefaultSystemctl : path;
}

} // namespace AppStore
