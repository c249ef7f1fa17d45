#include "test_env.h"
#include "utils/process_runner.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

using AppStore::ProcessResult;
using AppStore::ProcessRunner;
using AppStore::ProcessSpec;

// The wrapper a system test runs in: its time limit starts once it has the
// machine's lock, and waiting for the lock has a bound of its own. A private
// lock file stands in for the machine's.
class TestRunLocked : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    ProcessRunner m_holder;

    QString lockFile() const { return m_dir.filePath(QStringLiteral("lock")); }

    static ProcessResult runLocked(const QStringList &arguments)
    {
        ProcessSpec spec;
        spec.program = TestEnv::supportDir() + QStringLiteral("/run-locked.sh");
        spec.arguments = arguments;
        spec.timeoutMs = 60000;
        return ProcessRunner::run(spec);
    }

    bool lockHeld() const
    {
        ProcessSpec probe;
        probe.program = QStringLiteral("flock");
        probe.arguments = {QStringLiteral("-n"), lockFile(), QStringLiteral("true")};
        return ProcessRunner::run(probe).exitCode == 1;
    }

    // Another process holds the lock for seconds s.
    void holdLock(int seconds)
    {
        ProcessSpec spec;
        spec.program = QStringLiteral("flock");
        spec.arguments = {lockFile(), QStringLiteral("sleep"), QString::number(seconds)};
        QVERIFY(m_holder.start(spec));
        QVERIFY(TestEnv::waitFor([this] { return lockHeld(); }, 10000));
    }

private Q_SLOTS:
    void limitStartsWithTheLock()
    {
        holdLock(4);
        QElapsedTimer clock;
        clock.start();
        const ProcessResult waited = runLocked(
            {lockFile(), QStringLiteral("60"), QStringLiteral("1"), QStringLiteral("true")});
        QVERIFY2(waited.succeeded(), waited.standardError.constData());
        QVERIFY(clock.elapsed() > 1500);
        m_holder.waitForFinished();

        // Once it runs, the test is held to its limit.
        const ProcessResult endless =
            runLocked({lockFile(), QStringLiteral("60"), QStringLiteral("1"),
                       QStringLiteral("sleep"), QStringLiteral("30")});
        QCOMPARE(endless.exitCode, 124);
        QVERIFY(
            endless.errorText().contains(QStringLiteral("did not end within its limit of 1 s")));
    }

    void waitHasItsOwnBound()
    {
        holdLock(30);
        const ProcessResult refused =
            runLocked({lockFile(), QStringLiteral("1"), QStringLiteral("60"),
                       QStringLiteral("touch"), m_dir.filePath(QStringLiteral("ran"))});
        QCOMPARE(refused.exitCode, 75);
        QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("ran"))));
        m_holder.kill();
        m_holder.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(TestRunLocked)
#include "tst_run_locked.moc"
