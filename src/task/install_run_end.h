#pragma once

#include "common/apt_task.h"

#include <QString>

class QEventLoop;

namespace AppStore {

class ProcessRunner;

// The end of an install or purge run as the apt and the immutable install
// tasks both take it, on the run's own thread.
class InstallRunEnd
{
public:
    InstallRunEnd() = delete;

    // The run's process is killed without its handlers hearing of it. It may
    // be inside its own finished signal, so it is deleted once that returned.
    static void dropProcess(ProcessRunner *&process, const QString &packageName);
    // The run has finished: a wine package no longer holds the downloads
    // back, and the run's loop ends.
    static void quitLoop(const Apt_Task &task, bool &finished, QEventLoop *&loop);
};

} // namespace AppStore
