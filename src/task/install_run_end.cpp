/*
 * Builds and drops the child process of an install or purge run, and ends the run's event loop.
 * The handlers are wired by direct connection so they run where the process emits. The process is
 * disconnected before the kill, so the kill never reaches those handlers. quitLoop always marks
 * the run finished but quits the loop only once.
 */
#include "task/install_run_end.h"

#include "common/daemon_log.h"
#include "utils/process_runner.h"
#include "utils/utils.h"

#include <QEventLoop>

namespace AppStore {

ProcessRunner *
InstallRunEnd::wiredProcess(const std::function<void(const QByteArray &)> &output,
                            const std::function<void(const ProcessResult &)> &finished)
{
    auto *process = new ProcessRunner;
    if (output)
        QObject::connect(process, &ProcessRunner::standardOutputData, process, output,
                         Qt::DirectConnection);
    QObject::connect(process, &ProcessRunner::finished, process, finished, Qt::DirectConnection);
    return process;
}

void InstallRunEnd::dropProcess(ProcessRunner *&process, const QString &packageName)
{
    if (!process)
        return;
    qCDebug(daemonLogCategory) << Q_FUNC_INFO << packageName;
    // Cutting the connections first keeps the kill from arriving as a crashed run in the finished
    // handler.
    process->disconnect();
    process->kill();
    process->deleteLater();
    process = nullptr;
}

void InstallRunEnd::quitLoop(const Apt_Task &task, bool &finished, QEventLoop *&loop)
{
    if (task.packageMode == 1)
        Utils::setWineInstalling(false);
    finished = true;
    if (!loop)
        return;
    qCDebug(daemonLogCategory) << Q_FUNC_INFO << task.packageName;
    // The loop belongs to run(), which releases it when exec() returns.
    loop->quit();
    // A second call then only sets finished and never touches a loop that run() may have released.
    loop = nullptr;
}

} // namespace AppStore
