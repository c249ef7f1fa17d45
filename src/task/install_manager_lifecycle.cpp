#include "task/apt_install_manager.h"

#include "common/daemon_log.h"
#include "task/aptdownloadtask.h"
#include "task/debconf_preseed.h"
#include "task/early_brief_lookup.h"
#include "task/httpdownloadtask.h"
#include "task/kaplapkginstandrmtask.h"
#include "task/task_end_relay.h"
#include "utils/system_info_storer.h"
#include "utils/worker_thread.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

// The manager's life: its construction and thread, the drain when the
// daemon is asked to stop, the teardown of its thread and its pools, and its
// destruction.

namespace {

// How long a stopping manager waits for the tasks its pools still run.
constexpr int kPoolTeardownWaitMs = 10000;
constexpr int kMaxDownloadThreads = 10;

int computeDownloadThreadCount()
{
    const int ideal = QThread::idealThreadCount();
    const int count = ideal > 1 ? ideal / 2 : 1;
    return qBound(1, count, kMaxDownloadThreads);
}

} // namespace

AptInstallManager::AptInstallManager(QObject *parent)
    : QObject(parent)
    , m_downloadPool(new QThreadPool)
    , m_installPool(new QThreadPool)
    , m_endRelay(std::make_shared<TaskEndRelay>(
          this, [this](AbstractTask *task) { releaseEndedTask(task); }))
    , m_briefLookup(std::make_unique<EarlyBriefLookup>())
    , m_preseed(std::make_shared<AppStore::DebconfPreseed>())
{
    registerAptTaskMetaType();
    qRegisterMetaType<AppStore::DownloadStatusCode>("AppStore::DownloadStatusCode");

    m_createDesktop =
        readSetting(QStringLiteral("createDesktop"), QStringLiteral("0")) != QLatin1String("0");

    // Started early so that the hardware facts are at hand when a statistics
    // record needs them.
    SystemInfoStorer::instance()->getIsQSMotherBoard();
    SystemInfoStorer::instance()->getCpuAndBoardInfo();

    m_downloadThreadCount = computeDownloadThreadCount();
    m_downloadPool->setMaxThreadCount(m_downloadThreadCount);
    m_installPool->setMaxThreadCount(m_installThreadCount);

    startThread();
    wireRequests();
}

AptInstallManager::~AptInstallManager()
{
    m_endRelay->detach();
    if (m_workerThread) {
        m_workerThread->deleteLater();
        m_workerThread = nullptr;
    }
    m_ledger.clearMaps();
    if (m_poolsBusyAtTeardown) {
        // Their threads still run tasks; destroying the pools would wait for
        // them without limit, and the process is ending anyway.
        qCWarning(daemonLogCategory) << "leaving busy task pools to the ending process";
        return;
    }
    delete m_downloadPool;
    delete m_installPool;
    // Runs that ended after the teardown, or a manager never torn down.
    qDeleteAll(m_ledger.takeAll());
}

void AptInstallManager::startThread()
{
    if (m_workerThread)
        return;
    m_workerThread = new QThread;
    m_workerThread->setObjectName(QStringLiteral("AptInstallManager"));
    moveToThread(m_workerThread);
    m_workerThread->start(QThread::InheritPriority);
}

void AptInstallManager::stopThread()
{
    if (!m_workerThread)
        return;
    QThread *caller = QThread::currentThread();
    if (m_workerThread->isRunning() && caller != m_workerThread) {
        QMetaObject::invokeMethod(
            this, [this, caller] { teardownOnOwnThread(caller); }, Qt::BlockingQueuedConnection);
    } else {
        teardownOnOwnThread(caller);
    }
    m_workerThread->requestInterruption();
    m_workerThread->quit();
    m_workerThread->wait();
}

// Runs on the manager's thread, which owns every task object it created.
void AptInstallManager::teardownOnOwnThread(QThread *nextOwner)
{
    m_takingTasks = false;
    m_draining = false;
    if (m_drainTimer)
        m_drainTimer->stop();
    takeQueuedTasks();
    const bool downloadsDone = m_downloadPool->waitForDone(kPoolTeardownWaitMs);
    const bool installsDone = m_installPool->waitForDone(kPoolTeardownWaitMs);
    m_poolsBusyAtTeardown = !downloadsDone || !installsDone;
    if (m_poolsBusyAtTeardown) {
        qCWarning(daemonLogCategory)
            << "an install or download task did not end within" << kPoolTeardownWaitMs << "ms";
        AppStore::noteThreadLeftRunning();
    }
    // What the ended runs reported is handled while their thread is still
    // this one: their rows are written and their objects deleted here.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    // A task still running now ends with the process.
    m_endRelay->detach();
    m_ledger.clearMaps();
    if (thread() != nextOwner)
        moveToThread(nextOwner);
}

void AptInstallManager::beginShutdown(int limitMs)
{
    m_takingTasks = false;
    QMetaObject::invokeMethod(
        this, [this, limitMs] { drainOnOwnThread(limitMs); }, Qt::QueuedConnection);
}

// A download is only a copy into the cache and can be cut off at any point;
// dpkg in the middle of an unpack cannot, so an install or removal is waited
// for.
void AptInstallManager::drainOnOwnThread(int limitMs)
{
    takeQueuedTasks();
    const bool waitsForKapla = stopRunningDownloads();
    if (waitsForKapla || m_installPool->activeThreadCount() > 0)
        qCInfo(daemonLogCategory) << "stopping: waiting at most" << limitMs / 1000
                                  << "s for the running install or removal";
    else
        qCInfo(daemonLogCategory) << "stopping: no install or removal runs";
    m_draining = true;
    if (!m_drainTimer) {
        m_drainTimer = new QTimer(this);
        m_drainTimer->setSingleShot(true);
        connect(m_drainTimer, &QTimer::timeout, this, [this] {
            qCWarning(daemonLogCategory)
                << "stopping with a task still running; the next start settles it";
            finishDrain();
        });
    }
    m_drainTimer->start(limitMs);
    checkDrained();
}

bool AptInstallManager::stopRunningDownloads()
{
    bool kaplaLeftRunning = false;
    const TaskLedger::Downloads downloads = m_ledger.downloads();
    // Only this thread deletes tasks, so none of them can go meanwhile.
    for (AptDownloadTask *download : downloads.apt)
        download->onStopTaskSlot(download->getTask());
    for (HttpDownloadTask *download : downloads.http)
        download->onStopTaskSlot(download->getTask());
    // A kapla install past its fetch, like an uninstall, is waited for.
    for (KaplaPkgInstAndRmTask *kapla : downloads.kapla) {
        if (kapla->isInterruptible())
            kapla->slotStopTask(kapla->getTask());
        else
            kaplaLeftRunning = true;
    }
    return kaplaLeftRunning;
}

void AptInstallManager::checkDrained()
{
    if (m_ledger.isEmpty())
        finishDrain();
}

void AptInstallManager::finishDrain()
{
    if (!m_draining)
        return;
    m_draining = false;
    m_drainTimer->stop();
    emit sigShutdownReady();
}

// Tasks that have not started leave their pool unrun; their history rows
// stay as they are for the start-up settling.
void AptInstallManager::takeQueuedTasks()
{
    qDeleteAll(m_ledger.takeQueued());
}
