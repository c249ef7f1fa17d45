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
};

QTEST_GUILESS_MAIN(TestRunLocked)
#include "tst_run_locked.moc"
