/*
 * Checks TaskManager's idle exit with a 50 ms interval: runEventLoop returns 0 when the manager
 * ends the loop and kLoopStayed when the loop keeps running through the wait. Living AbstractTask
 * objects, created on any thread, hold the exit off, and so does a running process whose
 * executable file is the configured client. The last test checks the debug line of the idle check.
 * All tests share the singleton, and each starts with no task alive.
 */
#include "task/abstract_task.h"
#include "task/task_manager.h"
#include "test_env.h"
#include "utils/process_runner.h"

#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Ten periods, 500 ms, make the wait in which a held exit must not happen.
constexpr int kIdlePeriodMs = 50;

} // namespace

class TaskManagerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void quitsOnlyWhenNoTaskLives();
    void countsTasksOfPoolThreads();
    void staysWhileClientRuns();
    void trimsTheHeapEachIdleTest();
};

void TaskManagerTest::initTestCase()
{
    // Thousands of count changes follow.
    QLoggingCategory::setFilterRules(
        QStringLiteral("com.velkor.app-store.system-daemon.debug=false"));
    // Set once on the singleton for every test.
    TaskManager::instance()->setInterval(kIdlePeriodMs);
}

void TaskManagerTest::quitsOnlyWhenNoTaskLives()
{
    QCOMPARE(TestEnv::runEventLoop(5000), 0);
    {
        AbstractTask task;
        QCOMPARE(TestEnv::runEventLoop(10 * kIdlePeriodMs), TestEnv::kLoopStayed);
    }
    // Created and destroyed before the loop turns: a stop, then a start.
    {
        AbstractTask flash;
    }
    QCOMPARE(TestEnv::runEventLoop(5000), 0);
}

void TaskManagerTest::countsTasksOfPoolThreads()
{
    constexpr int kThreads = 8;
    QThreadPool pool;
    pool.setMaxThreadCount(kThreads);
    // Each pool thread writes only its own slot held[i], so no two threads share a unique_ptr.
    std::vector<std::unique_ptr<AbstractTask>> held(kThreads);
    // Every thread churns short-lived tasks and creates (then destroys) one
    // long-lived task halfway, so the count keeps crossing zero.
    const auto churn = [&](bool create) {
        for (int i = 0; i < kThreads; ++i) {
            pool.start([&held, i, create] {
                // 400 transient tasks per thread, 3200 per churn, with held[i] set at n == 200.
                for (int n = 0; n < 400; ++n) {
                    if (n == 200)
                        held[i] = create ? std::make_unique<AbstractTask>() : nullptr;
                    AbstractTask transient;
                }
            });
        }
        // All threads finish before the loop is run, so the count it sees is final.
        pool.waitForDone();
    };
    churn(true);
    // After churn(true) eight held tasks remain; churn(false) resets each to null, bringing the
    // count back to zero.
    QCOMPARE(TestEnv::runEventLoop(10 * kIdlePeriodMs), TestEnv::kLoopStayed);
    churn(false);
    QCOMPARE(TestEnv::runEventLoop(5000), 0);
}

void TaskManagerTest::staysWhileClientRuns()
{
    QTemporaryDir dir;
    const QString client = dir.filePath(QStringLiteral("tarnwick-client"));
    const QString other = dir.filePath(QStringLiteral("other"));
    // Two copies of sleep at different paths; only the client copy is started.
    QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), client));
    QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), other));
    AppStore::ProcessSpec spec;
    spec.program = client;
    spec.arguments = {QStringLiteral("300")};
    spec.timeoutMs = 120000;
    AppStore::ProcessRunner runner;
    QVERIFY(runner.start(spec));

    // Any user may give a process the client's name: the client is its file.
    TaskManager::instance()->setClientExecutable(other);
    // With the other file named, the running copy does not count and the loop quits.
    QCOMPARE(TestEnv::runEventLoop(5000), 0);
    TaskManager::instance()->setClientExecutable(client);
    QCOMPARE(TestEnv::runEventLoop(10 * kIdlePeriodMs), TestEnv::kLoopStayed);
    runner.kill();
    runner.waitForFinished();
    QCOMPARE(TestEnv::runEventLoop(5000), 0);
}

void TaskManagerTest::trimsTheHeapEachIdleTest()
{
    // Debug output was switched off in initTestCase; the trim line is seen only with it on, and it
    // must read 0 or 1.
    QLoggingCategory::setFilterRules(
        QStringLiteral("com.velkor.app-store.system-daemon.debug=true"));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral(
                                         "^Utils::isProcessRunning malloc_trim: [01]$")));
    QCOMPARE(TestEnv::runEventLoop(5000), 0);
}

QTEST_GUILESS_MAIN(TaskManagerTest)
#include "tst_task_manager.moc"
