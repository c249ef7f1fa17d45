#pragma once

#include "common/apt_task.h"
#include "utils/process_runner.h"

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <functional>

class QEventLoop;

namespace AppStore {

// The process of an install or purge run and the run's end as the apt and
// the immutable install tasks both take them, on the run's own thread.
class InstallRunEnd
{
public:
    InstallRunEnd() = delete;

    // A process whose output chunks (when output is given) and end reach the
    // handlers at once, on the process's own thread: the task object itself
    // lives on another, where a queued handler would wait for its owner.
    static ProcessRunner *wiredProcess(const std::function<void(const QByteArray &)> &output,
                                       const std::function<void(const ProcessResult &)> &finished);
    // The run's result goes to the task's finished slot of its kind as an
    // exit code and status: a run that did not start, crashed or ran past
    // its limit counts as crashed.
    template<typename Task>
    static void toFinishedSlot(Task &task, bool install, const ProcessResult &result)
    {
        const bool crashed = !result.started || result.crashed || result.timedOut;
        const QProcess::ExitStatus status = crashed ? QProcess::CrashExit : QProcess::NormalExit;
        if (install)
            task.OnInstallFinishedSlot(result.exitCode, status);
        else
            task.OnPurgeFinishedSlot(result.exitCode, status);
    }
    // The run's process is killed without its handlers hearing of it. It may
    // be inside its own finished signal, so it is deleted once that returned.
    static void dropProcess(ProcessRunner *&process, const QString &packageName);
    // The run has finished: a wine package no longer holds the downloads
    // back, and the run's loop ends.
    static void quitLoop(const Apt_Task &task, bool &finished, QEventLoop *&loop);
};

} // namespace AppStore
