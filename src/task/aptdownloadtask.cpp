/*
 * Runs one apt-get download of a package archive on a pool thread and reports its progress, its
 * success or its classified failure. run() parks the pool thread in a local event loop where the
 * apt-get runner and the progress timer call back directly; the object itself lives on the
 * manager's thread. Progress comes from apt-get's stderr lines and from an apt-cache query started
 * beside each attempt, whose exact size wins over a line's rounded one. A finished attempt is
 * checked against the package cache, then retried, after waiting for an apt update, a Wine install
 * or an apt fix as its error asks, or failed for good. claimEnd() lets only one of the run's own
 * end and a control request report the task's end, and a teardown that quits the loop follows
 * either.
 */
#include "aptdownloadtask.h"

#include "apt_utils/aptcache.h"
#include "apt_utils/package_protection.h"
#include "common/common.h"
#include "common/daemon_log.h"
#include "common/download_state_bi_data.h"
#include "common/operation_codes.h"
#include "common/opt_status.h"
#include "common/system_notify_info.h"
#include "database/appstoredb.h"
#include "service/service.h"
#include "service/thread_pool_manager.h"
#include "task/apt_error_classifier.h"
#include "task/apt_get_arguments.h"
#include "task/archive_size_bound.h"
#include "task/cached_archive.h"
#include "task/download_success.h"
#include "task/download_teardown.h"
#include "task/task_record_builder.h"
#include "utils/package_name_validator.h"
#include "utils/proxy_system.h"
#include "utils/utils.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <cmath>
#include <limits>

namespace {

// apt-get may legitimately run long on a slow line, but not forever.
constexpr int kDownloadTimeLimitMs = 4 * 60 * 60 * 1000;
// Ceilings of the waits for other work; past them the task carries on and a
// run that still cannot succeed ends as a classified failure.
constexpr int kAptUpdateWaitMs = 15 * 60 * 1000;
// 15 * 60 * 1000 is 900000 ms, logged as 900 s when waitWhile gives up.
constexpr int kAptFixWaitMs = 15 * 60 * 1000;
constexpr int kWineWaitMs = 60 * 60 * 1000;
// Rounds of waitForAptUpdateAttempts() within one retry; the rounds stop early once an update ends
// successfully.
constexpr int kMaxAptUpdateAttempts = 3;
// Non-progress lines kept for classification; the failure texts come last.
constexpr qsizetype kMaxErrorOutput = 1024 * 1024;
// Characters of the error text and of the output, each, that go with a final failure's statistics.
constexpr int kStatisticsTextLimit = 5000;

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Sleeps in one-second steps while keepWaiting holds, at most limitMs;
// false when the ceiling ended the wait.
template<typename Predicate> bool waitWhile(Predicate keepWaiting, int limitMs, const char *message)
{
    // The deadline starts at the call; a predicate already false returns true without sleeping.
    QDeadlineTimer deadline(limitMs);
    while (keepWaiting()) {
        if (deadline.hasExpired()) {
            qCWarning(daemonLogCategory) << message << "gave up after" << limitMs / 1000 << "s";
            return false;
        }
        // Blocks the pool thread; a stop request is noticed only through the predicate, at the
        // next step.
        QThread::sleep(1);
        qCDebug(daemonLogCategory) << message;
    }
    return true;
}

// The text after the first "/" of part, up to a further "/"; fallback when
// part has no "/".
QString afterSlash(const QString &part, const QString &fallback)
{
    // Example: " Files: 0 / 1" gives "1", "[12.5] Bytes: 380 k / 3021 k " gives "3021 k"; text
    // after a second "/" is dropped.
    const QStringList pieces = part.split(QLatin1Char('/'));
    return pieces.size() > 1 ? pieces.at(1).trimmed() : fallback;
}

// apt prints sizes with decimal units ("3021 k" is 3021000 bytes).
double unitFactor(const QString &unit)
{
    // Only "k" matches in either case; "M", "G" and "T" must be capitals, and any other unit,
    // empty included, counts as bytes.
    if (unit.compare(QLatin1String("k"), Qt::CaseInsensitive) == 0)
        return 1e3;
    if (unit == QLatin1String("M"))
        return 1e6;
    if (unit == QLatin1String("G"))
        return 1e9;
    if (unit == QLatin1String("T"))
        return 1e12;
    return 1;
}

} // namespace

AptDownloadTask::AptDownloadTask(Apt_Task task, QObject *parent)
    : m_task(std::move(task))
{
    if (parent)
        setParent(parent);
    // Its owner deletes it on its own thread once run() has returned.
    setAutoDelete(false);
}

AptDownloadTask::~AptDownloadTask()
{
    qCInfo(daemonLogCategory) << Q_FUNC_INFO << "currentThreadId:" << QThread::currentThreadId()
                              << m_task.packageName << AppStore::Utils::nowText();
}

Apt_Task AptDownloadTask::getTask() const
{
    // A copy, so either thread reads a whole task while the pool thread changes its size or
    // version.
    QMutexLocker locker(&m_taskMutex);
    return m_task;
}

// One log line: name, version, the teardown flag and the time.
QString AptDownloadTask::describe() const
{
    const Apt_Task task = getTask();
    return task.packageName + QStringLiteral(" , ") + task.version +
           QStringLiteral(" m_bIsSafeDeleted = ") + boolText(m_bIsSafeDeleted) + u' ' +
           AppStore::Utils::nowText();
}

void AptDownloadTask::run()
{
    runDownload();
    reportRunEnd();
}

void AptDownloadTask::runDownload()
{
    {
        QMutexLocker locker(&m_taskMutex);
        // Marked before any early return, so a task taken up after a stop still counts as started.
        m_task.isStarted = 1;
    }
    // A stop or teardown that came while the task waited in the pool ends the run here, with no
    // process, timer or loop made.
    if (m_bIsSafeDeleted || m_bStopRequested) {
        qCDebug(daemonLogCategory).noquote() << Q_FUNC_INFO << describe();
        return;
    }
    // Lives on the pool thread for the run: postFailedStart() posts to it and the teardown is
    // handed it, so their calls run here, inside the loop below.
    QObject context;
    {
        QMutexLocker locker(&m_stateMutex);
        // Checked again under the lock the teardown takes, so a teardown either sees this context
        // or has already flagged the run.
        if (m_bIsSafeDeleted)
            return;
        m_threadContext = &context;
        m_runThread = QThread::currentThread();
    }

    // Both waits block this pool thread before the first attempt; one ended by its ceiling still
    // lets the attempt start.
    waitForAptUpdate();
    waitForWine();
    if (!m_bIsStopped)
        startDownloadTask();
    qCInfo(daemonLogCategory) << Q_FUNC_INFO << "currentThreadId:" << QThread::currentThreadId()
                              << m_task.packageName << AppStore::Utils::nowText();

    // The loop is made known under the lock that a teardown takes to see it,
    // so a teardown either finds it or finds no run to keep alive.
    QEventLoop loop;
    bool keepRunning = false;
    {
        QMutexLocker locker(&m_stateMutex);
        // A teardown that already ran found no loop to quit, so a loop entered now would have
        // nothing to end it.
        keepRunning = !m_bIsSafeDeleted;
        if (keepRunning)
            m_eventLoop = &loop;
    }
    if (keepRunning)
        loop.exec();
    else
        qCDebug(daemonLogCategory) << "no need run";

    {
        QMutexLocker locker(&m_stateMutex);
        // Cleared before the release, so a late teardown finds no loop to quit and no context to
        // post to.
        m_eventLoop = nullptr;
        m_threadContext = nullptr;
    }
    // The timer and runner were made on this thread and are deleted here, once the loop delivers
    // no more of their events.
    releaseThreadObjects();
}

// Deletes the pool-thread objects on their own thread once nothing runs
// inside them any more; a child still running is killed by its runner.
void AptDownloadTask::releaseThreadObjects()
{
    delete m_progressTimer;
    m_progressTimer = nullptr;
    AppStore::ProcessRunner::release(m_downloadProcess, this);
    m_indexQuery.reset();
}

QStringList AptDownloadTask::downloadArguments(const Apt_Task &task) const
{
    // The name and version go in as they stand; startDownloadTask() has validated both before this
    // is called.
    return AppStore::aptGetDownloadArguments(
        AppStore::aptExactPackagePattern(task.packageName, task.version));
}

QStringList AptDownloadTask::downloadEnvironment(const Apt_Task &task) const
{
    // Replace mode makes these the whole environment of apt-get: an English locale, so the English
    // error texts matched in onFinishedSlot() and retryOrFail() appear as such, and the
    // requester's uid.
    QStringList environment{QStringLiteral("LANGUAGE=en_US"),
                            QStringLiteral("PACKAGEKIT_CALLER_UID=") + QString::number(task.uid)};
    QString user = task.loginName;
    // The proxy settings of the requester's login, so the fetch takes that user's route.
    environment += ProxySystem::proxyEnvironmentList(user);
    return environment;
}

// A run that cannot start ends like a failed run, through the event loop so
// that the restart of a retry never nests inside this start.
void AptDownloadTask::postFailedStart(const QString &errorLine)
{
    // The line joins m_errorOutput, where the retry and the classification look for it.
    m_errorOutput += errorLine + u'\n';
    // Emptied so no output of an earlier attempt is read as this one's.
    m_lastResult = AppStore::ProcessResult();
    QMetaObject::invokeMethod(
        m_threadContext, [this] { onFinishedSlot(-1, QProcess::NormalExit); },
        Qt::QueuedConnection);
}

void AptDownloadTask::startDownloadTask()
{
    // Serialises starts; the task copy below takes m_taskMutex, a separate lock, inside this one.
    QMutexLocker locker(&m_mutex);
    if (m_bIsSafeDeleted) {
        qCDebug(daemonLogCategory).noquote() << Q_FUNC_INFO << describe();
        return;
    }
    Apt_Task task = getTask();
    // The version is checked only when given; a refused name or version is never retried, since
    // m_bRefused sends onFinishedSlot() straight to finalFailure().
    if (!AppStore::PackageNameValidator::isValidPackageName(task.packageName) ||
        (!task.version.isEmpty() &&
         !AppStore::PackageNameValidator::isValidVersion(task.version))) {
        qCWarning(daemonLogCategory) << "refusing to download" << task.packageName << task.version;
        m_bRefused = true;
        postFailedStart(QStringLiteral("E: Unable to locate package ") + task.packageName);
        return;
    }

    // A fresh apt-cache query per attempt, so a version changed by refreshTaskInfo() gets its own
    // size and path.
    askIndex(task);
    m_percentText = QStringLiteral("0.000");

    // Timer and runner are made once per run and reused by retries; the timer has no parent and is
    // deleted by releaseThreadObjects().
    if (m_progressTimer) {
        qCDebug(daemonLogCategory) << "no need run timer";
    } else if (!m_bIsSafeDeleted) {
        m_progressTimer = new QTimer;
        connect(m_progressTimer, &QTimer::timeout, this, &AptDownloadTask::onCheckProgressSlot,
                Qt::DirectConnection);
        m_progressTimer->setInterval(m_progressInterval);
        m_progressTimer->start();
    }
    if (m_downloadProcess) {
        qCDebug(daemonLogCategory) << "no need run new process";
    } else if (!m_bIsSafeDeleted) {
        m_downloadProcess = new AppStore::ProcessRunner;
        // Direct: this object lives on the manager's thread, the runner here.
        connect(m_downloadProcess, &AppStore::ProcessRunner::standardErrorLine, this,
                &AptDownloadTask::onReadyReadAllStandardError, Qt::DirectConnection);
        connect(
            m_downloadProcess, &AppStore::ProcessRunner::finished, this,
            [this](const AppStore::ProcessResult &result) {
                m_lastResult = result;
                onFinishedSlot(result.exitCode,
                               result.crashed ? QProcess::CrashExit : QProcess::NormalExit);
            },
            Qt::DirectConnection);
    }
    // The flag can be set from another thread while the objects above were being made.
    if (m_bIsSafeDeleted) {
        qCDebug(daemonLogCategory) << "no need run process";
        return;
    }

    AppStore::ProcessSpec spec;
    spec.program = QStringLiteral("apt-get");
    spec.arguments = downloadArguments(task);
    spec.environmentMode = AppStore::ProcessSpec::Environment::Replace;
    spec.environment = downloadEnvironment(task);
    spec.timeoutMs = kDownloadTimeLimitMs;
    // A failed start goes through postFailedStart() and counts as a retry, like a failed run.
    if (!m_downloadProcess->start(spec)) {
        postFailedStart(QStringLiteral("E: Cannot run apt-get: ") +
                        m_downloadProcess->result().errorString);
        return;
    }
    // Nothing is ever asked of apt-get here: a question must fail, not wait.
    m_downloadProcess->closeWriteChannel();
    qCInfo(daemonLogCategory) << Q_FUNC_INFO << "apt proxy start:" << spec.program
                              << spec.arguments;
}

void AptDownloadTask::onReadyReadAllStandardError(const QString &rawLine)
{
    // Runs on the pool thread, once per stderr line.
    const QString line = rawLine.trimmed();
    if (line.isEmpty())
        return;
    // Lines not starting with "[" are apt's messages, kept for classification; past 1 MiB the
    // oldest go, so 1,048,577 characters keep the last 524,288.
    if (!line.startsWith(QLatin1Char('['))) {
        m_errorOutput += line + u'\n';
        if (m_errorOutput.size() > kMaxErrorOutput)
            m_errorOutput.remove(0, m_errorOutput.size() - kMaxErrorOutput / 2);
        return;
    }
    const qsizetype close = line.indexOf(QLatin1Char(']'));
    // "[12.5] Bytes: …" gives the percent text "12.5"; a line without "]" leaves the last percent.
    if (close >= 0)
        m_percentText = line.left(close).remove(QLatin1Char('['));
    // The total is taken from the first usable line only.
    if (!m_bTotalSizeParsed && line.contains(QLatin1Char('#')))
        parseTotalAndFiles(line);
}

// "[12.5] Bytes: 380 k / 3021 k # Files: 0 / 1": the file count after the
// "#", the total before it.
void AptDownloadTask::parseTotalAndFiles(const QString &line)
{
    const QStringList parts = line.split(QLatin1Char('#'));
    const QString files = afterSlash(parts.value(1), QStringLiteral("0"));
    // A file count of "0" or none sets nothing and leaves m_bTotalSizeParsed false, so a later
    // line is tried.
    if (files == QLatin1String("0"))
        return;
    const int count = files.toInt();
    // Read by onCheckProgressSlot(): below two files the 80 % rule applies.
    m_totalFileCount = count > 0 ? count : 0;

    const QString size = afterSlash(parts.value(0), QStringLiteral("0 k"));
    if (size == QLatin1String("0 k"))
        return;
    const QStringList numberAndUnit = size.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QString number = numberAndUnit.value(0, QStringLiteral("0"));
    // Separators go: "3,021 k" gives 3021 × 1000 = 3,021,000 bytes.
    number.remove(QLatin1Char(','));
    bool ok = false;
    const double bytes = number.toDouble(&ok) * unitFactor(numberAndUnit.value(1));
    // Non-numbers, infinities, negatives and sizes over kMaxArchiveBytes leave the total unparsed,
    // so the next line is tried.
    if (!ok || !std::isfinite(bytes) || bytes < 0 || bytes > double(AppStore::kMaxArchiveBytes)) {
        qCDebug(daemonLogCategory) << "unusable size in progress line:" << line;
        return;
    }
    m_bTotalSizeParsed = true;
    // The index's exact size, once known, is not overwritten by this rounded one.
    if (m_bIndexSizeKnown)
        return;
    QMutexLocker locker(&m_taskMutex);
    m_task.totalSize = qint64(bytes);
}

// apt-cache builds a package cache of its own, as long as apt-get's: asked
// beside the run, it costs the download no time.
void AptDownloadTask::askIndex(const Apt_Task &task)
{
    // Starts from the facts already read; debPath is cleared so that only this query can set it.
    Package_Info known = m_packageInfo;
    known.debPath.clear();
    m_bIndexSizeKnown = false;
    m_indexQuery = std::make_unique<AppStore::SideQuery<Package_Info>>(
        [known, name = task.packageName, version = task.version]() mutable {
            AptCache::getPackageDownloadInfo(name, known, version);
            return known;
        });
}

// The index's size is exact, a progress line's rounded: the total goes out
// once the index has answered, and is the index's when it knows one. false
// while the answer is still to come and wait is not set.
bool AptDownloadTask::takeIndexAnswer(bool wait)
{
    if (!m_indexQuery)
        return true;
    if (!wait && !m_indexQuery->isReady())
        return false;
    m_packageInfo = m_indexQuery->take();
    m_indexQuery.reset();
    // A result of 0 or less counts as unknown.
    const qint64 size = AppStore::boundedArchiveSize(m_packageInfo.size);
    QMutexLocker locker(&m_taskMutex);
    // Example: the line gave 3,021,000 and the index says 0: the line's total stays; the index
    // says 3,021,412: it replaces the line's.
    if (size > 0 || !m_bTotalSizeParsed)
        m_task.totalSize = size;
    m_bIndexSizeKnown = size > 0;
    return true;
}

void AptDownloadTask::onCheckProgressSlot()
{
    // No progress goes out before the index has answered, so every total sent is final.
    if (!takeIndexAnswer(false))
        return;
    // An unparsable percent text reads as 0.
    double percent = m_percentText.toDouble();
    if (!std::isfinite(percent) || percent < 0)
        percent = 0;
    percent = std::min(percent, 100.0);

    Apt_Task task;
    qint64 downloaded = 0;
    bool below = false;
    {
        QMutexLocker locker(&m_taskMutex);
        const qint64 total = AppStore::boundedArchiveSize(m_task.totalSize);
        // Example: 40 % of 3,021,000 is 1,208,400; with one file that becomes 1,510,500, below the
        // total, so it is sent. At 80 % it reaches the total and the timer stops.
        downloaded = qint64(std::ceil(percent * double(total) / 100));
        // One file: apt reports the end of a single fetch late, so 80 % counts
        // as complete.
        if (m_totalFileCount < 2)
            downloaded = qint64(std::ceil(double(downloaded) / 0.8));
        below = downloaded < total;
        // Capped at the total, since the 80 % scaling can overshoot it.
        m_task.downloadedSize = below ? downloaded : total;
        task = m_task;
    }
    if (below) {
        Q_EMIT sigDownloadProgress(task.sourceId, task.packageName, task.totalSize, downloaded,
                                   notifyStatusToJsonString(AppStore::NotifyStatus()));
        return;
    }
    // At the total nothing is sent from here and the checks stop.
    if (m_progressTimer)
        m_progressTimer->stop();
}

bool AptDownloadTask::acceptRequest(Request request, const QString &sourceId, bool matches)
{
    // A task already ending or torn down takes no further request.
    if (m_bStopRequested || m_bIsSafeDeleted) {
        qCDebug(daemonLogCategory).noquote() << Q_FUNC_INFO << describe();
        return false;
    }
    const Apt_Task task = getTask();
    qCDebug(daemonLogCategory) << Q_FUNC_INFO << task.packageName << task.version;
    // A request of another requester, or about another package, leaves the task alone.
    if (sourceId != task.sourceId || !matches)
        return false;
    // Loses when the run's own end or an earlier request has claimed the task.
    if (!claimEnd())
        return false;

    static const char *const words[] = {"stop", "pause", "delete", "part.pause"};
    qCInfo(daemonLogCategory) << words[int(request)] << task.packageName << "," << task.version
                              << AppStore::Utils::nowText();
    // The row is in place before the signal leaves: the manager may delete
    // it on the signal, when a stop came meanwhile.
    if (request == Request::Pause || request == Request::PartPause) {
        writePauseRecord(task);
        Q_EMIT sigPauseFinished(task.sourceId, task.packageName);
        // Pause statistics go only for tasks of the store itself.
        if (task.sourceId == STORE_PACKAGE_NAME)
            sendStatistics(STATISTICS_PAUSE, STATISTICS_CODE_SUCCESS, QString());
    }
    // Ends the retry loop and the waits on the pool thread, which check this flag.
    m_bIsStopped = true;
    if (!m_bIsSafeDeleted)
        safeDeletaAll();
    return true;
}

void AptDownloadTask::sendStatistics(const QString &type, const QString &code,
                                     const QString &content)
{
    const Apt_Task task = getTask();
    // Nothing is sent without the requester's agreement.
    if (!task.agreeSign)
        return;
    ThreadPoolManager::instance()->addUploadDownloadTask(
        AppStore::TaskRecordBuilder::statisticsRecord(task, type, code, content));
}

void AptDownloadTask::writePauseRecord(const Apt_Task &task)
{
    AppstoreDb::instance()->updateApplicationHistoryInfo(
        AppStore::TaskRecordBuilder::historyRow(task, OPERATION_PAUSE));
}

void AptDownloadTask::onStopTaskSlot(Apt_Task task)
{
    // A stop matches on requester and package name alone, whatever version it names.
    acceptRequest(Request::Stop, task.sourceId, task.packageName == getTask().packageName);
}

void AptDownloadTask::onPauseTaskSlot(Apt_Task task)
{
    acceptRequest(Request::Pause, task.sourceId, task.packageName == getTask().packageName);
}

void AptDownloadTask::onPrepareToDeleteTask(Apt_Task task)
{
    acceptRequest(Request::Delete, task.sourceId, task.packageName == getTask().packageName);
}

void AptDownloadTask::onPausePartTasksSlot(QString id, QStringList packageNames)
{
    // Matches when this task's package is among the names of a partial pause.
    acceptRequest(Request::PartPause, id, packageNames.contains(getTask().packageName));
}

void AptDownloadTask::onAptFixTaskFinishedSlot(QString packageName, bool isSuccessful)
{
    // A failed fix ends the wait as well; the next attempt meets whatever is left.
    Q_UNUSED(isSuccessful);
    if (packageName == getTask().packageName)
        m_bAptFixFinished = true;
}

void AptDownloadTask::safeDeletaAll()
{
    const char *function = Q_FUNC_INFO;
    // Hands the teardown flag, the run's context and its thread to DownloadTeardown::end with two
    // steps: the report of the end, and the teardown meant for the run's own thread.
    AppStore::DownloadTeardown::end(
        m_stateMutex, m_bIsSafeDeleted, m_threadContext, m_runThread,
        [this, function] {
            qCDebug(daemonLogCategory).noquote() << function << describe();
            const Apt_Task task = getTask();
            Q_EMIT sigFinished(task.packageName);
            // Only a download that did not succeed clears the package's client-visible operation,
            // with an empty text.
            if (!m_bDownloadSucceeded)
                Q_EMIT sigAptOperationDataChange(task, QString());
            qCInfo(daemonLogCategory)
                << function << "cancel task" << task.packageName << AppStore::Utils::nowText();
        },
        [this] { teardownOnOwnThread(); });
}

void AptDownloadTask::teardownOnOwnThread()
{
    // The timer stops first so no progress goes out for a killed run, then apt-get is killed, then
    // the loop is quit so runDownload() can release both.
    safeDeleteTimer();
    safeDeleteDownloadProcess();
    safeDeleteEventLoop();
}

void AptDownloadTask::safeDeleteTimer()
{
    if (!m_progressTimer)
        return;
    qCDebug(daemonLogCategory) << Q_FUNC_INFO << m_task.packageName;
    // Stopped, not deleted: releaseThreadObjects() deletes it after the loop.
    disconnect(m_progressTimer, nullptr, this, nullptr);
    m_progressTimer->stop();
}

// The killed run must not reach the end-of-process handling; the runner
// itself is deleted by run() once its loop has ended.
void AptDownloadTask::safeDeleteDownloadProcess()
{
    if (!m_downloadProcess)
        return;
    qCDebug(daemonLogCategory) << Q_FUNC_INFO << m_task.packageName;
    disconnect(m_downloadProcess, nullptr, this, nullptr);
    // A runner whose process has ended is only disconnected.
    if (m_downloadProcess->isRunning()) {
        m_downloadProcess->kill();
        qCInfo(daemonLogCategory) << m_task.packageName << "is stopped";
    }
}

void AptDownloadTask::safeDeleteEventLoop()
{
    // The same lock as the loop's registration in runDownload(), so the loop is either quit here
    // or never entered.
    QMutexLocker locker(&m_stateMutex);
    if (!m_eventLoop)
        return;
    qCDebug(daemonLogCategory) << Q_FUNC_INFO << "currentThreadId:" << QThread::currentThreadId();
    m_eventLoop->quit();
}

void AptDownloadTask::onFinishedSlot(int exitCode, QProcess::ExitStatus exitStatus)
{
    // After a teardown a late result is ignored.
    if (m_bIsSafeDeleted)
        return;
    {
        const Apt_Task task = getTask();
        qCInfo(daemonLogCategory) << Q_FUNC_INFO << task.sourceId << task.packageName << exitCode
                                  << exitStatus;
    }
    // Waits for the apt-cache answer: the cache check below needs its debPath.
    takeIndexAnswer(true);
    const QString outputText = m_lastResult.outputText();
    const QString errorText = m_errorOutput;
    // Refused input is not retried.
    if (m_bRefused) {
        finalFailure(errorText, outputText);
        return;
    }
    // A crash reporting exit code 0 passes both branches below and is retried.
    if (exitCode == 0 && exitStatus == QProcess::NormalExit) {
        if (archiveIsInCache(getTask())) {
            handleSuccess();
            return;
        }
        const Apt_Task task = getTask();
        qCWarning(daemonLogCategory)
            << "apt-get ended without downloading" << task.packageName << task.version;
        // The same text apt gives for an unknown version, so that the retry
        // and the classification treat it alike.
        m_errorOutput += QStringLiteral("E: Version '%1' for '%2' was not found\n")
                             .arg(task.version, task.packageName);
        retryOrFail(m_errorOutput, outputText);
        return;
    }
    if (exitCode != 0) {
        qCWarning(daemonLogCategory).noquote()
            << "AptDownloadTask::OnFinishedSlot failed:" << errorText;
        qCInfo(daemonLogCategory).noquote()
            << "AptDownloadTask::OnFinishedSlot output:" << outputText;
        // A package apt says needs reinstalling without an archive is handed to
        // AptCache::rmreinstreqPackage before the retry.
        if (errorText.contains(QLatin1String("needs to be reinstalled")) &&
            errorText.contains(QLatin1String("can't find an archive for it")))
            AptCache::rmreinstreqPackage(errorText, 2, AppStore::Utils::cacheDir(), getTask().uid);
        // A hold stays until the administrator lifts it: no retry changes that.
        if (AppStore::PackageProtection::refusedForHold(getTask().packageName, errorText)) {
            finalFailure(errorText, outputText);
            return;
        }
    }
    retryOrFail(errorText, outputText);
}

bool AptDownloadTask::archiveIsInCache(const Apt_Task &task) const
{
    // A version missing from the index was read from nowhere.
    return AppStore::CachedArchive::isPresent(task, m_packageInfo.debPath) ||
           (!m_packageInfo.debPath.isEmpty() &&
            AppStore::CachedArchive::isReadInPlace(task, m_lastResult.outputText()));
}

// The run's own end and a control request: the first to come owns the
// task's end, and the other reports nothing.
bool AptDownloadTask::claimEnd()
{
    bool expected = false;
    return m_bStopRequested.compare_exchange_strong(expected, true);
}

void AptDownloadTask::handleSuccess()
{
    // A request that took the task meanwhile wins: nothing goes to the install side.
    if (!claimEnd())
        return;
    // The success is announced before the teardown emits sigFinished.
    AppStore::DownloadSuccess::announce(this, getTask());
    // Set before the teardown, which then leaves the operation in place.
    m_bDownloadSucceeded = true;
    safeDeletaAll();
}

void AptDownloadTask::retryOrFail(const QString &errorText, const QString &outputText)
{
    // Counted before the check: the failure that brings the count to m_maxRetryCount goes to
    // finalFailure().
    const int count = ++m_retryCount;
    qCInfo(daemonLogCategory) << "Download Retry:" << count;
    if (count >= m_maxRetryCount) {
        finalFailure(errorText, outputText);
        return;
    }
    // apt knows no such version or source: the store's current version is taken before the next
    // try.
    if ((errorText.contains(QLatin1String("E: Version")) &&
         errorText.contains(QLatin1String("was not found"))) ||
        errorText.contains(QLatin1String("E: Can't find a source to download")))
        refreshTaskInfo();
    // A refresh of the lists may cure the same errors; both waits block the pool thread.
    waitForAptUpdateAttempts();
    waitForWine();
    // Broken dependencies: an apt fix is asked for and waited on before the next try.
    if (errorText.contains(QLatin1String("apt --fix-broken install")) ||
        errorText.contains(
            QLatin1String("Unable to correct problems, you have held broken packages.")))
        requestAptFix(outputText);
    // A request during the waits ends the retries; its teardown quits the loop.
    if (!m_bIsStopped)
        startDownloadTask();
}

void AptDownloadTask::waitForAptUpdate()
{
    waitWhile(
        [this] {
            // Waits only for an update already running; none is asked for here.
            return AppStore::Utils::aptUpdateStatus().state == AppStore::Running && !m_bIsStopped;
        },
        kAptUpdateWaitMs, "Waiting for Apt Update Task finished...");
}

void AptDownloadTask::waitForAptUpdateAttempts()
{
    // Each round asks for an update until one starts or ends, then waits for Finished and stops on
    // success; a round whose start never came within its ceiling goes on to the next.
    for (int attempt = 0; attempt < kMaxAptUpdateAttempts && !m_bIsStopped; ++attempt) {
        AppStore::AptUpdateStatus status = AppStore::Utils::aptUpdateStatus();
        // An update may start and end between two looks: a new end time
        // counts as well as a running state.
        const QDateTime askedAfter = status.lastTime;
        const bool started = waitWhile(
            [&] {
                status = AppStore::Utils::aptUpdateStatus();
                // A new end time means an update ran between two looks; otherwise, while one is
                // needed, an update is asked for again each second.
                if (status.state == AppStore::Running || status.lastTime != askedAfter ||
                    m_bIsStopped || !AppStore::Utils::isAptUpdateNeeded())
                    return false;
                Q_EMIT sigAptUpdate(false);
                return true;
            },
            kAptUpdateWaitMs, "Waiting for Apt Update Task started...");
        qCDebug(daemonLogCategory) << "isAptUpdateNeeded =" << AppStore::Utils::isAptUpdateNeeded()
                                   << "Enum_AptUpdate_State::" << status.state;
        if (!started)
            continue;
        waitWhile(
            [&] {
                status = AppStore::Utils::aptUpdateStatus();
                // Waits for the Finished state itself, not merely the end of Running.
                return status.state != AppStore::Finished && !m_bIsStopped;
            },
            kAptUpdateWaitMs, "Waiting for Apt Update Task finished...");
        if (status.success)
            break;
    }
}

void AptDownloadTask::waitForWine()
{
    // Checked each second, for at most an hour.
    waitWhile([this] { return AppStore::Utils::isWineInstalling() && !m_bIsStopped; }, kWineWaitMs,
              "Waiting for Wine installation finished...");
}

void AptDownloadTask::requestAptFix(const QString &outputText)
{
    AptCache::delTheInstallationPacakge(outputText, 2, AppStore::Utils::cacheDir());
    // Cleared before the request goes out, so an answer arriving right after it is not lost.
    m_bAptFixFinished = false;
    Q_EMIT sigNeedAptFix(getTask().packageName);
    waitWhile([this] { return !m_bAptFixFinished && !m_bIsStopped; }, kAptFixWaitMs,
              "Waiting for Apt Fix Task finished...");
}

void AptDownloadTask::finalFailure(const QString &errorText, const QString &outputText)
{
    // Only the claimant reports; a failure after a request claimed the end is dropped.
    if (!claimEnd())
        return;
    AppStore::NotifyStatus status;
    // The error text decides the code that goes to the client, the history row and the statistics.
    status.code = AppStore::classifyAptError(errorText);
    status.output = outputText;
    status.error = errorText;
    const Apt_Task task = getTask();
    if (task.sourceId == STORE_PACKAGE_NAME)
        sendStatistics(STATISTICS_DOWNLOAD_END, QString::number(status.code),
                       QStringLiteral("err: ") + errorText.left(kStatisticsTextLimit) +
                           QStringLiteral(", outStr: ") + outputText.left(kStatisticsTextLimit));
    // The row is written before the client is told.
    installFailUpdataDb(status);
    // A downloaded size of -1 marks the failure, with the classified status as JSON.
    Q_EMIT sigDownloadProgress(task.sourceId, task.packageName, task.totalSize, -1,
                               notifyStatusToJsonString(status));
    SystemNotifyInfo notice;
    notice.opt = OptInstallFailed;
    notice.appName = task.appName;
    notice.packageName = task.packageName;
    notice.logname = task.loginName;
    Q_EMIT sigSendSystemNotification(systemNotifyInfoToJsonString(notice));
    safeDeletaAll();
}

// apt knows no such version any more: the store says which one it offers now.
void AptDownloadTask::refreshTaskInfo()
{
    const QString packageName = getTask().packageName;
    QVector<StoreService::AppBriefInfo> infos;
    // Asks for the one package; the answer may hold other records, or none.
    Service::instance()->getLocalPackagesInfo({packageName}, infos);
    // Only the package's own record, and only a version apt-get may be given.
    const auto record = std::find_if(infos.cbegin(), infos.cend(), [&](const auto &info) {
        return info.package_name == packageName &&
               AppStore::PackageNameValidator::isValidVersion(info.package_version);
    });
    // No usable record: the version stays and the retry runs with it.
    if (record == infos.cend()) {
        qCWarning(daemonLogCategory) << "Get AppBriefInfo failed, assuming latest version...";
        return;
    }
    qCDebug(daemonLogCategory) << "Get AppBriefInfo succeeded:"
                               << appBriefInfoToJsonString(*record);
    QMutexLocker locker(&m_taskMutex);
    // The next startDownloadTask() and its index query use this version.
    m_task.version = record->package_version;
}

void AptDownloadTask::installFailUpdataDb(AppStore::NotifyStatus status)
{
    const Apt_Task task = getTask();
    qCDebug(daemonLogCategory) << Q_FUNC_INFO << task.packageName;
    // One row carries the code, the output and the error text.
    AppstoreDb::instance()->updateApplicationHistoryInfo(
        AppStore::TaskRecordBuilder::downloadFailureRow(task, status.code, status.output,
                                                        status.error));
}
