#include "test_env.h"
#include "utils/process_runner.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

using AppStore::ProcessRunner;
using AppStore::ProcessSpec;

// The wrapper a system test runs in: its time limit starts once it has the
// machine's lock. A private lock file stands in for the machine's.
class TestRunLocked : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void limitStartsWithTheLock()
    {
        QTemporaryDir dir;
        const QString lock = dir.filePath(QStringLiteral("lock"));
        ProcessSpec flock;
        flock.program = QStringLiteral("flock");
        flock.arguments = {QStringLiteral("-n"), lock, QStringLiteral("true")};
        // Another process holds the lock four times as long as the test may run.
        ProcessRunner holder;
        ProcessSpec hold = flock;
        hold.arguments = {lock, QStringLiteral("sleep"), QStringLiteral("4")};
        QVERIFY(holder.start(hold));
        QVERIFY(TestEnv::waitFor([&] { return ProcessRunner::run(flock).exitCode == 1; }, 10000));

        QElapsedTimer clock;
        clock.start();
        ProcessSpec test;
        test.program = TestEnv::supportDir() + QStringLiteral("/run-locked.sh");
        test.arguments = {lock, QStringLiteral("60"), QStringLiteral("1"), QStringLiteral("true")};
        const AppStore::ProcessResult result = ProcessRunner::run(test);
        QVERIFY2(result.succeeded(), result.standardError.constData());
        QVERIFY(clock.elapsed() > 1500);
    }

    void statusComesBackUnchanged_data()
    {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<int>("status");
        QTest::newRow("failed") << QStringList{"sh", "-c", "exit 3"} << 3;
        QTest::newRow("past its limit") << QStringList{"sleep", "30"} << 124;
    }

    // CTest sees what the test ended with: its failure, or the limit's own
    // status.
    void statusComesBackUnchanged()
    {
        QFETCH(QStringList, command);
        QFETCH(int, status);
        QTemporaryDir dir;
        ProcessSpec test;
        test.program = TestEnv::supportDir() + QStringLiteral("/run-locked.sh");
        test.arguments = QStringList{dir.filePath(QStringLiteral("lock")), QStringLiteral("60"),
                                     QStringLiteral("1")} +
                         command;
        QCOMPARE(ProcessRunner::run(test).exitCode, status);
    }
};

QTEST_GUILESS_MAIN(TestRunLocked)
#include "tst_run_locked.moc"
