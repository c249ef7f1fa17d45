#pragma once

#include <QMutex>

#include <atomic>
#include <functional>

class QObject;
class QThread;

namespace AppStore {

// The end of a download task as the apt and the HTTP downloads both take it:
// claimed once, whichever of a control request and the run's own end comes
// first, and the run's objects torn down on the run's own thread.
class DownloadTeardown
{
public:
    DownloadTeardown() = delete;

    // Nothing when the end was claimed before. Otherwise ended is set, report
    // runs (the task's log lines and end signals), and then teardown: at once
    // on the run's thread, posted to the run's context from any other, and
    // not at all when no run is in work. ended, context and runThread are
    // the task's, guarded by stateMutex; teardown may take stateMutex.
    static void end(QMutex &stateMutex, std::atomic<bool> &ended, QObject *const &context,
                    QThread *const &runThread, const std::function<void()> &report,
                    const std::function<void()> &teardown);
};

} // namespace AppStore
