/*
 * Tests ProcessRunner in two forms: the static blocking run, which takes a ProcessSpec and returns
 * a ProcessResult, and a live instance driven by start, line and data signals, write, kill and
 * waitForFinished. The helpers build specs that either go through /bin/sh or run a program
 * directly, and they read /proc to decide whether a pid still runs code. QtTest runs the slots in
 * declared order, so initTestCase sets the environment variable that environmentModes later
 * checks. childFileLimit changes a setting shared by every later run and puts it back before it
 * asserts anything.
 */
#include "utils/process_runner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <csignal>

using AppStore::ProcessResult;
using AppStore::ProcessRunner;
using AppStore::ProcessSpec;

namespace {

// The word after the script becomes $0, so the extra args arrive as $1 and so on, which is what
// "$@" in argumentsAreNeverInterpreted expands.
ProcessSpec shell(const QString &script, const QStringList &args = {})
{
    ProcessSpec spec;
    spec.program = QStringLiteral("/bin/sh");
    spec.arguments = QStringList{QStringLiteral("-c"), script, QStringLiteral("sh")} + args;
    return spec;
}

// Runs the program with the arguments as given, with no shell in between.
ProcessSpec command(const QString &program, const QStringList &args = {})
{
    ProcessSpec spec;
    spec.program = program;
    spec.arguments = args;
    return spec;
}

// A killed process may linger as a zombie until its new parent reaps it; it
// runs no code any more, so it counts as gone.
bool processGone(qint64 pid)
{
    // If the stat file cannot be opened, the pid is treated as gone. Otherwise the state letter
    // sits two characters after the last ')', which also skips a command name that contains ')' or
    // spaces. For example, in "123 (sleep) Z 1 …" the ')' is at index 10 and index 12 holds 'Z'.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) == "Z";
}

// Expects one pid per line of output; a line that is not a number is appended as 0.
QList<qint64> pidsFrom(const QString &text)
{
    QList<qint64> pids;
    const QStringList words = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &word : words)
        pids.append(word.toLongLong());
    return pids;
}

// Prints its own pid and that of a background grandchild, then waits.
const QString kParentAndGrandchild = QStringLiteral("echo $$; sleep 30 & echo $!; wait");

} // namespace

class TestProcessRunner : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void exitStatus();
    void separateChannelsAndStdin();
    void argumentsAreNeverInterpreted();
    void environmentModes();
    void workingDirectory();
    void childFileLimit();
    void childStartsWithStopSignalsAtDefault();
    void programNotFound();
    void outputIsBounded();
    void runTimeoutKillsTree();
    void runStopsWhenItsThreadIsInterrupted();

    void liveLinesStreamInOrder();
    void liveCarriageReturnSplits();
    void livePromptAnsweredThroughWrite();
    void liveKillStopsGrandchildren();
    void liveTimeout();
    void liveFinishedOnceAndSafeToDelete();
    void liveDestructorKills();
    void liveStartFailure();
};

void TestProcessRunner::initTestCase()
{
    // Set in this process before any child starts, so Inherit and Extend can be shown to pass it
    // on and Extend can be shown to override it.
    qputenv("TWK_RUNNER_BASE", "base");
}

void TestProcessRunner::exitStatus()
{
    ProcessResult ok = ProcessRunner::run(shell(QStringLiteral("exit 0")));
    QVERIFY(ok.started);
    QVERIFY(ok.succeeded());
    QCOMPARE(ok.exitCode, 0);

    ProcessResult failed = ProcessRunner::run(shell(QStringLiteral("exit 3")));
    QVERIFY(failed.started);
    QVERIFY(!failed.succeeded());
    QCOMPARE(failed.exitCode, 3);
    QVERIFY(!failed.crashed);

    // The shell kills itself with SIGKILL, so there is no normal exit and the result is marked
    // crashed.
    ProcessResult signalled = ProcessRunner::run(shell(QStringLiteral("kill -9 $$")));
    QVERIFY(signalled.crashed);
    QVERIFY(!signalled.succeeded());

    // A non-positive limit means the default one, not "expired at once".
    ProcessSpec noLimit = command(QStringLiteral("true"));
    noLimit.timeoutMs = 0;
    QVERIFY(ProcessRunner::run(noLimit).succeeded());
}

void TestProcessRunner::separateChannelsAndStdin()
{
    ProcessResult split =
        ProcessRunner::run(shell(QStringLiteral("printf out1; printf err1 >&2; printf out2")));
    // The two channels are captured separately, so their interleaving is not part of either
    // buffer.
    QCOMPARE(split.standardOutput, QByteArray("out1out2"));
    QCOMPARE(split.standardError, QByteArray("err1"));

    ProcessSpec cat = command(QStringLiteral("cat"));
    cat.standardInput = QByteArray("line one\nline two");
    ProcessResult fed = ProcessRunner::run(cat);
    QVERIFY(fed.succeeded());
    // The input has no trailing newline, so an exact match shows the bytes are passed on
    // unchanged.
    QCOMPARE(fed.standardOutput, cat.standardInput);

    // Without data stdin is still closed, or cat would wait for its limit.
    cat.standardInput.clear();
    // With a short limit, an open stdin would end the run as timedOut rather than hanging, so
    // !timedOut is the proof that stdin was closed.
    cat.timeoutMs = 5000;
    ProcessResult empty = ProcessRunner::run(cat);
    QVERIFY(!empty.timedOut);
    QVERIFY(empty.succeeded());

    // Holds characters that take two, three and four UTF-8 bytes; the text has no '%', so printf
    // echoes it unchanged and outputText must decode it back to the same string.
    const QString text = QStringLiteral("gr\u00fc\u00dfe \u20ac \U0001F600");
    ProcessResult utf8 = ProcessRunner::run(command(QStringLiteral("printf"), {text}));
    QCOMPARE(utf8.outputText(), text);
}

void TestProcessRunner::argumentsAreNeverInterpreted()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString marker = dir.filePath(QStringLiteral("owned"));
    // Each entry would create the marker if a shell parsed it. Passed as positional arguments,
    // each one prints as a single line, including "a b".
    const QStringList hostile{QStringLiteral("; touch ") + marker,
                              QStringLiteral("$(touch ") + marker + QLatin1Char(')'),
                              QStringLiteral("`touch ") + marker + QLatin1Char('`'),
                              QStringLiteral("a b"), QStringLiteral("| touch ") + marker};
    ProcessResult result =
        ProcessRunner::run(shell(QStringLiteral("printf '%s\\n' \"$@\""), hostile));
    QVERIFY(result.succeeded());
    QCOMPARE(result.outputText(), hostile.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    QVERIFY(!QFile::exists(marker));
}

void TestProcessRunner::environmentModes()
{
    // Returns the child's environment lines, or one "failed: …" entry so that a failed run shows
    // its error in the comparison message.
    const auto envOf = [](ProcessSpec::Environment mode, const QStringList &entries) {
        ProcessSpec spec = command(QStringLiteral("env"));
        spec.environmentMode = mode;
        spec.environment = entries;
        ProcessResult result = ProcessRunner::run(spec);
        return result.succeeded() ? result.outputText().split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                  : QStringList{QStringLiteral("failed: ") + result.errorString};
    };

    // The bare name "env" is found although the child gets no PATH.
    QCOMPARE(envOf(ProcessSpec::Environment::Replace, {}), QStringList());
    QStringList replaced =
        envOf(ProcessSpec::Environment::Replace, {QStringLiteral("A=1"), QStringLiteral("B=x=y")});
    // The order of env output is not fixed, so the lines are sorted before comparing; "B=x=y" must
    // keep its second '='.
    replaced.sort();
    QCOMPARE(replaced, QStringList({QStringLiteral("A=1"), QStringLiteral("B=x=y")}));

    // A repeated name keeps its last value, and a given entry overrides an inherited one.
    const QStringList extended =
        envOf(ProcessSpec::Environment::Extend,
              {QStringLiteral("TWK_RUNNER_X=1"), QStringLiteral("TWK_RUNNER_X=2"),
               QStringLiteral("TWK_RUNNER_BASE=over")});
    QVERIFY(extended.contains(QStringLiteral("TWK_RUNNER_X=2")));
    QVERIFY(!extended.contains(QStringLiteral("TWK_RUNNER_X=1")));
    QVERIFY(extended.contains(QStringLiteral("TWK_RUNNER_BASE=over")));
    QVERIFY(extended.contains(QStringLiteral("PATH=") + qEnvironmentVariable("PATH")));

    const QStringList inherited = envOf(ProcessSpec::Environment::Inherit, {});
    QVERIFY(inherited.contains(QStringLiteral("TWK_RUNNER_BASE=base")));
}

void TestProcessRunner::workingDirectory()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ProcessSpec pwd = command(QStringLiteral("pwd"), {QStringLiteral("-P")});
    pwd.workingDirectory = dir.path();
    // pwd -P prints the physical path, so it is compared with the canonical path in case the
    // temporary directory lies behind a symlink.
    QCOMPARE(ProcessRunner::run(pwd).outputText().trimmed(), QDir(dir.path()).canonicalPath());

    pwd.workingDirectory = dir.filePath(QStringLiteral("missing"));
    // A working directory that does not exist counts as a failed start, not as a run that exits
    // with an error.
    QVERIFY(!ProcessRunner::run(pwd).started);
}

// A child starts with the open-file limit it is given, not with the one the
// daemon raised its own to; a higher one is not granted.
void TestProcessRunner::childFileLimit()
{
    // Prints the child's soft limit on open files.
    const ProcessSpec limit = shell(QStringLiteral("ulimit -Sn"));
    const QString own = ProcessRunner::run(limit).outputText().trimmed();
    ProcessRunner::setChildFileLimit(100);
    const QString lowered = ProcessRunner::run(limit).outputText().trimmed();
    ProcessRunner::setChildFileLimit(1u << 30);
    const QString raised = ProcessRunner::run(limit).outputText().trimmed();
    // Reset before the comparisons, because a failing QCOMPARE returns at once and would otherwise
    // leave the limit set for later tests.
    ProcessRunner::setChildFileLimit(0);
    QCOMPARE(lowered, QStringLiteral("100"));
    QCOMPARE(raised, own);
}

// The daemon's threads hold the stop signals back, and the daemon ignores
// them once it is stopping: the tools it runs must still stop on them.
void TestProcessRunner::childStartsWithStopSignalsAtDefault()
{
    // Blocks SIGTERM in this thread and ignores SIGHUP in the process, then restores both before
    // asserting, so later tests are not affected.
    sigset_t held, before;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &held, &before);
    const auto hangUp = ::signal(SIGHUP, SIG_IGN);
    // grep reads its own status file, so the SigBlk and SigIgn lines describe the child, not the
    // test.
    const QStringList masks =
        ProcessRunner::run(command(QStringLiteral("grep"), {QStringLiteral("^Sig[BI]"),
                                                            QStringLiteral("/proc/self/status")}))
            .outputText()
            .split(u'\n', Qt::SkipEmptyParts);
    ::signal(SIGHUP, hangUp);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    QCOMPARE(masks.size(), 2);
    // The masks are hex, with bit n-1 standing for signal n. The shift is by zero, and 0x4001
    // tests bits 0 and 14, which are signals 1 (SIGHUP) and 15 (SIGTERM on Linux). Neither may be
    // blocked or ignored.
    for (const QString &mask : masks)
        QVERIFY2(!(mask.section(u'\t', 1).toULongLong(nullptr, 16) >> (SIGHUP - 1) & 0x4001),
                 qPrintable(mask));
}

void TestProcessRunner::programNotFound()
{
    ProcessResult bare = ProcessRunner::run(command(QStringLiteral("twk-no-such-program")));
    QVERIFY(!bare.started);
    QVERIFY(!bare.succeeded());
    QVERIFY2(bare.errorString.contains(QStringLiteral("twk-no-such-program")),
             qPrintable(bare.errorString));

    ProcessResult absolute = ProcessRunner::run(command(QStringLiteral("/nonexistent/tool")));
    QVERIFY(!absolute.started);
    QVERIFY(!absolute.errorString.isEmpty());

    // A default spec has no program, so it must not start.
    QVERIFY(!ProcessRunner::run(ProcessSpec()).started);
}

void TestProcessRunner::outputIsBounded()
{
    // 40 MB of "0123456789\n" lines: the stored copy keeps the tail, where
    // tools report their failures, and every line is still given out live.
    const QString script = QStringLiteral("yes 0123456789 | head -c 40000000; echo LAST");
    // 40000000 bytes is 3636363 whole 11-byte lines plus the 7 bytes "0123456", and echo then
    // appends "LAST\n". The stored copy must stay between 8 and 16 MiB and still end with that
    // tail.
    ProcessResult blocking = ProcessRunner::run(shell(script));
    QVERIFY(blocking.succeeded());
    QVERIFY(blocking.standardOutput.size() <= 16 * 1024 * 1024);
    QVERIFY(blocking.standardOutput.size() >= 8 * 1024 * 1024);
    QVERIFY(blocking.standardOutput.endsWith("\n0123456LAST\n"));

    ProcessRunner live;
    qint64 lines = 0;
    QString lastLine;
    connect(&live, &ProcessRunner::standardOutputLine, this, [&](const QString &line) {
        ++lines;
        lastLine = line;
    });
    QVERIFY(live.start(shell(script)));
    ProcessResult result = live.waitForFinished();
    QVERIFY(result.standardOutput.size() <= 16 * 1024 * 1024);
    // That is the 3636363 whole lines plus the final "0123456LAST" line.
    QCOMPARE(lines, qint64(40000000 / 11 + 1));
    QCOMPARE(lastLine, QStringLiteral("0123456LAST"));

    // A sink takes all of it, piece by piece; the result keeps none.
    ProcessSpec sunk = shell(script);
    qint64 bytes = 0;
    int pieces = 0;
    QByteArray tail;
    sunk.standardOutputSink = [&](const QByteArray &chunk) {
        bytes += chunk.size();
        ++pieces;
        // Keeps only the last 13 bytes across chunks, which is the length of "\n0123456LAST\n".
        tail = QByteArray(tail + chunk).right(13);
        return true;
    };
    result = ProcessRunner::run(sunk);
    QVERIFY(result.succeeded());
    QVERIFY(result.standardOutput.isEmpty());
    // Every byte goes to the sink: the 40000000 from head plus the 5 bytes of "LAST\n".
    QCOMPARE(bytes, qint64(40000000 + 5));
    QVERIFY(pieces > 1);
    QCOMPARE(tail, QByteArray("\n0123456LAST\n"));
}

void TestProcessRunner::runTimeoutKillsTree()
{
    ProcessSpec sleeper = command(QStringLiteral("sleep"), {QStringLiteral("30")});
    sleeper.timeoutMs = 300;
    QElapsedTimer clock;
    clock.start();
    ProcessResult result = ProcessRunner::run(sleeper);
    // Finishing far below sleep's 30 s shows that the limit killed the child.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(result.started);
    QVERIFY(result.timedOut);
    QVERIFY(!result.succeeded());

    ProcessSpec tree = shell(kParentAndGrandchild);
    tree.timeoutMs = 500;
    clock.restart();
    result = ProcessRunner::run(tree);
    QVERIFY(clock.elapsed() < 5000);
    QVERIFY(result.timedOut);
    // The output captured before the kill gives the shell's pid and its grandchild's pid. Both
    // must disappear, which shows the whole tree was stopped and not only the direct child.
    const QList<qint64> pids = pidsFrom(result.outputText());
    QCOMPARE(pids.size(), 2);
    for (qint64 pid : pids)
        QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 5000);
}

void TestProcessRunner::runStopsWhenItsThreadIsInterrupted()
{
    ProcessResult result;
    ProcessSpec spec = command(QStringLiteral("sleep"), {QStringLiteral("30")});
    spec.timeoutMs = 60000;
    // The blocking run happens on a worker thread, and requestInterruption on that thread has to
    // end it long before its 60 s limit.
    QThread *worker = QThread::create([&] { result = ProcessRunner::run(spec); });
    QElapsedTimer clock;
    clock.start();
    worker->start();
    QTest::qWait(300);
    worker->requestInterruption();
    QVERIFY(worker->wait(10000));
    delete worker;
    QVERIFY(clock.elapsed() < 10000);
    QVERIFY(result.killed);
    QVERIFY(!result.succeeded());
}

void TestProcessRunner::liveLinesStreamInOrder()
{
    ProcessRunner runner;
    QStringList events;
    bool runningAtFirstLine = false;
    connect(&runner, &ProcessRunner::standardOutputLine, this, [&](const QString &line) {
        // Records isRunning at the first line, which shows lines are emitted while the child still
        // runs.
        if (events.isEmpty())
            runningAtFirstLine = runner.isRunning();
        events.append(QStringLiteral("out:") + line);
    });
    connect(&runner, &ProcessRunner::standardErrorLine, this,
            [&](const QString &line) { events.append(QStringLiteral("err:") + line); });
    QByteArray chunks;
    connect(&runner, &ProcessRunner::standardOutputData, this,
            [&](const QByteArray &chunk) { chunks += chunk; });

    QVERIFY(runner.start(shell(QStringLiteral("echo one; sleep 0.3; echo two >&2; sleep 0.3; "
                                              "echo three; sleep 0.3; printf tail"))));
    QVERIFY(runner.processId() > 0);
    const ProcessResult result = runner.waitForFinished();
    QVERIFY(result.succeeded());
    QVERIFY(runningAtFirstLine);
    // The sleeps fix the order across both channels. The final "tail" has no newline but is still
    // emitted as a line when the process ends.
    QCOMPARE(events, QStringList({QStringLiteral("out:one"), QStringLiteral("err:two"),
                                  QStringLiteral("out:three"), QStringLiteral("out:tail")}));
    // The data signal passes the raw bytes with their newlines, and the stored stdout matches them
    // exactly.
    QCOMPARE(chunks, QByteArray("one\nthree\ntail"));
    QCOMPARE(result.standardOutput, chunks);
    QCOMPARE(result.standardError, QByteArray("two\n"));
}

void TestProcessRunner::liveCarriageReturnSplits()
{
    ProcessRunner runner;
    QStringList lines;
    connect(&runner, &ProcessRunner::standardOutputLine, this,
            [&](const QString &line) { lines.append(line); });
    // The second "\r\n" arrives split across two writes.
    QVERIFY(runner.start(shell(
        QStringLiteral("printf '10%%\\r20%%\\r\\ndone\\n\\rx\\r'; sleep 0.3; printf '\\nend'"))));
    runner.waitForFinished();
    // A lone '\r' ends a line, and "\r\n" counts as one break even when split across writes.
    // "\n\r" is two breaks, which gives the empty line between "done" and "x".
    QCOMPARE(lines,
             QStringList({QStringLiteral("10%"), QStringLiteral("20%"), QStringLiteral("done"),
                          QString(), QStringLiteral("x"), QStringLiteral("end")}));
}

void TestProcessRunner::livePromptAnsweredThroughWrite()
{
    ProcessRunner runner;
    QStringList lines;
    connect(&runner, &ProcessRunner::standardOutputLine, this,
            [&](const QString &line) { lines.append(line); });
    ProcessSpec spec = shell(QStringLiteral("echo start; printf 'Continue? [Y/n] '; read answer; "
                                            "echo \"got $answer\""));
    spec.timeoutMs = 10000;
    QVERIFY(runner.start(spec));
    // The prompt has no newline, so it waits as the pending partial line until the answer arrives.
    QTRY_COMPARE_WITH_TIMEOUT(runner.pendingStandardOutput(), QStringLiteral("Continue? [Y/n] "),
                              5000);
    QCOMPARE(lines, QStringList{QStringLiteral("start")});
    QVERIFY(runner.write("y\n"));
    runner.closeWriteChannel();
    const ProcessResult result = runner.waitForFinished();
    QVERIFY(result.succeeded());
    // The answer's echo completes the prompt's partial line, so both end up as one line.
    QCOMPARE(lines.last(), QStringLiteral("Continue? [Y/n] got y"));
    QVERIFY(runner.pendingStandardOutput().isEmpty());
}

void TestProcessRunner::liveKillStopsGrandchildren()
{
    ProcessRunner runner;
    QList<qint64> pids;
    connect(&runner, &ProcessRunner::standardOutputLine, this,
            [&](const QString &line) { pids.append(line.toLongLong()); });
    QVERIFY(runner.start(shell(kParentAndGrandchild)));
    QTRY_COMPARE_WITH_TIMEOUT(pids.size(), 2, 5000);
    // The shell's own pid is the first line, and it must equal the runner's processId.
    QCOMPARE(pids.first(), runner.processId());

    QElapsedTimer clock;
    clock.start();
    runner.kill();
    const ProcessResult result = runner.waitForFinished();
    QVERIFY(clock.elapsed() < 5000);
    QVERIFY(result.killed);
    // An explicit kill is reported as killed and crashed, but not as timed out.
    QVERIFY(result.crashed);
    QVERIFY(!result.timedOut);
    QVERIFY(!result.succeeded());
    QVERIFY(!runner.isRunning());
    for (qint64 pid : std::as_const(pids))
        QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 5000);
}

void TestProcessRunner::liveTimeout()
{
    ProcessRunner runner;
    ProcessSpec spec = shell(kParentAndGrandchild);
    spec.timeoutMs = 300;
    QVERIFY(runner.start(spec));
    QElapsedTimer clock;
    clock.start();
    const ProcessResult result = runner.waitForFinished();
    QVERIFY(clock.elapsed() < 5000);
    QVERIFY(result.timedOut);
    // A timeout is reported as timedOut, never as killed.
    QVERIFY(!result.killed);
    QVERIFY(!result.succeeded());
    for (qint64 pid : pidsFrom(result.outputText()))
        QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 5000);
}

void TestProcessRunner::liveFinishedOnceAndSafeToDelete()
{
    ProcessRunner runner;
    QSignalSpy spy(&runner, &ProcessRunner::finished);
    QVERIFY(runner.start(shell(QStringLiteral("echo hi; exit 4"))));
    const ProcessResult result = runner.waitForFinished();
    QCOMPARE(result.exitCode, 4);
    // A kill after the end changes nothing, and a second waitForFinished returns the same result.
    runner.kill();
    QCOMPARE(runner.waitForFinished().exitCode, 4);
    QTest::qWait(200);
    // The wait lets any queued emission arrive, and finished must still have fired only once.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.first().first().value<ProcessResult>().exitCode, 4);

    // Restarted from its own finished slot, a waiter still gets the run it
    // waited for.
    bool restarted = false;
    // Only the first finished restarts the runner. The wait on the exit-6 run returns 6, and the
    // next wait returns the restarted run's 5.
    connect(&runner, &ProcessRunner::finished, this, [&] {
        if (!restarted) {
            restarted = true;
            runner.start(shell(QStringLiteral("exit 5")));
        }
    });
    QVERIFY(runner.start(shell(QStringLiteral("exit 6"))));
    QCOMPARE(runner.waitForFinished().exitCode, 6);
    QCOMPARE(runner.waitForFinished().exitCode, 5);

    // Destroyed by a slot of its own finished signal while someone waits.
    auto *owned = new ProcessRunner;
    // The runner is deleted inside its own finished slot while waitForFinished is in progress. The
    // wait must still return the run's output.
    connect(owned, &ProcessRunner::finished, this, [&owned] {
        delete owned;
        owned = nullptr;
    });
    QVERIFY(owned->start(shell(QStringLiteral("sleep 0.2; printf bye"))));
    const ProcessResult last = owned->waitForFinished();
    QVERIFY(owned == nullptr);
    QCOMPARE(last.standardOutput, QByteArray("bye"));

    // Destroyed by a line slot while the child still runs: the child dies
    // with it and no later line arrives.
    QList<qint64> pids;
    owned = new ProcessRunner;
    connect(owned, &ProcessRunner::standardOutputLine, this, [&](const QString &line) {
        pids.append(line.toLongLong());
        if (pids.size() == 2) {
            delete owned;
            owned = nullptr;
        }
    });
    // The script prints a third line, "0". The slot deletes the runner after two pids, so that
    // line must never arrive and pids stays at two.
    QVERIFY(owned->start(shell(QStringLiteral("echo $$; sleep 30 & echo $!; echo 0; wait"))));
    QTRY_VERIFY_WITH_TIMEOUT(owned == nullptr, 5000);
    // Gives a late line time to arrive, so that the count check means something.
    QTest::qWait(100);
    QCOMPARE(pids.size(), 2);
    for (qint64 pid : std::as_const(pids))
        QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 5000);

    // A wait whose loop its thread ended leaves no waiter for the end to reach.
    QThread *quitting = QThread::create([] {
        ProcessRunner inner;
        inner.start(shell(QStringLiteral("sleep 30")));
        QTimer::singleShot(0, [] { QThread::currentThread()->quit(); });
        inner.waitForFinished();
    });
    quitting->start();
    QVERIFY(quitting->wait(10000));
    delete quitting;
}

void TestProcessRunner::liveDestructorKills()
{
    QList<qint64> pids;
    {
        // The runner is destroyed at the end of this scope while the shell and its grandchild
        // still run.
        ProcessRunner runner;
        connect(&runner, &ProcessRunner::standardOutputLine, this,
                [&](const QString &line) { pids.append(line.toLongLong()); });
        QVERIFY(runner.start(shell(kParentAndGrandchild)));
        QTRY_COMPARE_WITH_TIMEOUT(pids.size(), 2, 5000);
    }
    for (qint64 pid : std::as_const(pids))
        QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 5000);
}

void TestProcessRunner::liveStartFailure()
{
    ProcessRunner runner;
    QSignalSpy spy(&runner, &ProcessRunner::finished);
    // start returns false, but the result is still readable. waitForFinished returns that result
    // at once, and finished is never emitted.
    QVERIFY(!runner.start(command(QStringLiteral("twk-no-such-program"))));
    QVERIFY(!runner.result().started);
    QVERIFY(!runner.result().errorString.isEmpty());
    QVERIFY(!runner.isRunning());
    QVERIFY(!runner.waitForFinished().started);
    QCOMPARE(spy.count(), 0);
}

QTEST_GUILESS_MAIN(TestProcessRunner)
#include "tst_process_runner.moc"
