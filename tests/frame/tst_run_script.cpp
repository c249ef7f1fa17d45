#include "daemon_under_test.h"
#include "system_file_guard.h"
#include "test_env.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using AppStore::ProcessRunner;

namespace {

const QString kDemoList = QStringLiteral("/etc/apt/sources.list.d/tarnwick-demo.list");
const QString kLists = QStringLiteral("/var/lib/apt/lists");
const QString kRunLock = QStringLiteral("/run/tarnwick-daemon-run.lock");

} // namespace

// scripts/run --demo in a terminal of its own (script(1) holds it), ended the
// two ways that used to leave root's apt trusting a folder any user could
// make, and the daemon running: its terminal closed, and its stand-in bus
// ending first. The script runs the daemon of this build.
class TestRunScript : public QObject
{
    Q_OBJECT

    std::unique_ptr<SystemFileGuard> m_guard;
    ProcessRunner m_terminal;
    QString m_output;
    QString m_address;
    qint64 m_daemon = 0;
    qint64 m_bus = 0;

    // Not a zombie either: an orphan waits for a reaper that may be slow.
    static bool isRunning(qint64 pid, const QByteArray &name)
    {
        const QByteArray stat = TestEnv::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        return pid > 0 && stat.mid(stat.indexOf('(') + 1).startsWith(name) &&
               stat.mid(stat.lastIndexOf(')') + 2, 1) != "Z";
    }

    static QDBusMessage versionGet()
    {
        QDBusMessage get = QDBusMessage::createMethodCall(
            QStringLiteral("com.tarnwick.daemon"), QStringLiteral("/appstore"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << QStringLiteral("com.tarnwick.daemon.interface") << QStringLiteral("Version");
        return get;
    }

    static QStringList demoIndex()
    {
        return QDir(kLists).entryList({QStringLiteral("*tarnwick*")}, QDir::Files) +
               QDir(kLists + QStringLiteral("/partial")).entryList({QStringLiteral("*tarnwick*")});
    }

    // Whether a run could take the run lock now: the script of an earlier
    // case may still be ending after its daemon and bus have gone.
    static bool runLockFree()
    {
        const int fd = ::open(QFile::encodeName(kRunLock).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno == ENOENT;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }

    // The run answering on the stand-in bus whose address the script
    // printed; a demo's with an index of its source made by apt. output
    // follows the script's arguments in the terminal's command line.
    void startRun(const QString &arguments = QStringLiteral(" --demo"), const QString &output = {})
    {
        // Not those of a run before, which may have ended already.
        m_daemon = m_bus = 0;
        QVERIFY(TestEnv::waitFor(runLockFree, 60000 * TestEnv::slowdown()));
        AppStore::ProcessSpec spec;
        spec.program = QStringLiteral("script");
        spec.arguments = {QStringLiteral("-qfec"),
                          QStringLiteral("exec ") + TestEnv::sourceDir() +
                              QStringLiteral("/scripts/run") + arguments + output,
                          QStringLiteral("/dev/null")};
        spec.environmentMode = AppStore::ProcessSpec::Environment::Extend;
        // An address of its own makes the script start its stand-in bus, even
        // where a system bus with the daemon's policy runs.
        spec.environment = {QStringLiteral("SHELL=/bin/sh"),
                            QStringLiteral("TWK_BUILD=") + TestEnv::binaryDir(),
                            QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent")};
        // Not this test's hold of the machine lock: a daemon or bus left
        // behind would keep it from every other system test.
        for (const QFileInfo &open :
             QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::AllEntries | QDir::System))
            if (open.symLinkTarget().endsWith(QStringLiteral("tarnwick-daemon-system-tests.lock")))
                spec.nullDescriptors.append(open.fileName().toInt());
        spec.timeoutMs = 600000;
        QVERIFY(m_terminal.start(spec));

        static const QRegularExpression exported(
            QStringLiteral("export DBUS_SYSTEM_BUS_ADDRESS=(\\S+)"));
        const QString name = QStringLiteral("com.tarnwick.daemon");
        TestEnv::waitFor(
            [&] {
                m_address = exported.match(m_output).captured(1);
                if (m_address.isEmpty())
                    return !m_terminal.isRunning();
                QDBusConnection bus = QDBusConnection::connectToBus(m_address, name);
                if (bus.call(versionGet(), QDBus::Block, 2000).type() ==
                    QDBusMessage::ReplyMessage) {
                    m_daemon = bus.interface()->servicePid(name);
                    m_bus = bus.interface()->servicePid(QStringLiteral("org.freedesktop.DBus"));
                }
                QDBusConnection::disconnectFromBus(name);
                return m_daemon > 0 || !m_terminal.isRunning();
            },
            180000 * TestEnv::slowdown());
        QVERIFY2(m_daemon > 0, qPrintable(m_output));
        if (arguments.isEmpty())
            return;

        // A source left behind by a power cut must name a folder no other
        // user can make.
        QString folder = QRegularExpression(QStringLiteral("copy:(\\S+)"))
                             .match(QString::fromUtf8(TestEnv::readFile(kDemoList)))
                             .captured(1);
        QVERIFY(!folder.isEmpty());
        for (; folder != QStringLiteral("/"); folder = QFileInfo(folder).path())
            QVERIFY2(QFileInfo(folder).ownerId() == 0 &&
                         !(QFileInfo(folder).permissions() & QFile::WriteOther),
                     qPrintable(folder));
        // apt's index of the demo's source, without the machine's others.
        QVERIFY(TestEnv::runTool(QStringLiteral("apt-get"),
                                 {QStringLiteral("update"), QStringLiteral("-o"),
                                  QStringLiteral("Dir::Etc::SourceList=") + kDemoList,
                                  QStringLiteral("-o"),
                                  QStringLiteral("Dir::Etc::SourceParts=/dev/null"),
                                  QStringLiteral("-o"), QStringLiteral("APT::Get::List-Cleanup=0")})
                    .succeeded());
        QVERIFY(!demoIndex().isEmpty());
    }

    bool nothingLeft() const
    {
        return !QFileInfo::exists(kDemoList) && demoIndex().isEmpty() &&
               !isRunning(m_daemon, "tarnwick-daemon") && !isRunning(m_bus, "dbus-daemon") &&
               !QFileInfo::exists(QStringLiteral("/run/tarnwick-daemon-demo"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_guard = std::make_unique<SystemFileGuard>(
            DaemonUnderTest::statePaths() +
            QStringList{QStringLiteral("/etc/apt/sources.list.d"), kLists,
                        QStringLiteral("/run/tarnwick-daemon-demo"),
                        QStringLiteral("/run/tarnwick-daemon-run.lock")});
        QVERIFY2(m_guard->isValid(), qPrintable(m_guard->errorString()));
        connect(&m_terminal, &ProcessRunner::standardOutputLine, this,
                [this](const QString &line) { m_output += line + u'\n'; });
    }

    void closedTerminalStopsTheDaemonInOrder()
    {
        startRun();
        if (QTest::currentTestFailed())
            return;
        const AppStore::ProcessResult second =
            TestEnv::runTool(TestEnv::sourceDir() + QStringLiteral("/scripts/run"), {},
                             {QStringLiteral("TWK_BUILD=") + TestEnv::binaryDir()});
        QVERIFY2(second.errorText().contains(QStringLiteral("Another scripts/run runs already")),
                 second.standardError.constData());

        // An index update of the daemon's under way at the stop writes apt's
        // index of the demo's source back after the clean-up removed it: the
        // daemon is held until then.
        QVERIFY(TestEnv::signalProcess(m_daemon, "tarnwick-daemon", SIGSTOP));
        QVERIFY(TestEnv::signalChild(m_terminal, SIGKILL));
        QVERIFY(
            TestEnv::waitFor([] { return !QFileInfo::exists(kDemoList) && demoIndex().isEmpty(); },
                             60000 * TestEnv::slowdown()));
        QVERIFY(TestEnv::writeFile(kLists +
                                       QStringLiteral("/_run_tarnwick-daemon-demo_repo_._Packages"),
                                   "Package: twk-demo-hello\n"));
        QVERIFY(TestEnv::signalProcess(m_daemon, "tarnwick-daemon", SIGCONT));
        QVERIFY(TestEnv::waitFor([this] { return nothingLeft(); }, 120000 * TestEnv::slowdown()));
        // As on Ctrl-C, not cut off: its log tells it had the stop request.
        QVERIFY(
            TestEnv::readFile(QStringLiteral("/var/log/velkor/tarnwick-daemon/tarnwick-daemon.log"))
                .contains("SIGTERM: stopping"));
    }

    void busEndingFirstStopsTheDaemonInOrder()
    {
        startRun();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(TestEnv::signalProcess(m_bus, "dbus-daemon", SIGKILL));
        m_terminal.waitForFinished();
        QVERIFY(nothingLeft());
        const QRegularExpressionMatch ended =
            QRegularExpression(QStringLiteral("The daemon ended \\(exit status (\\d+)\\)"))
                .match(m_output);
        QVERIFY2(ended.hasMatch() && ended.captured(1).toInt() < 128, qPrintable(m_output));
    }

    // Its output's reader gone, the demo's next message ends the run, and
    // the run's clean-up, whose messages fail too, still puts everything back.
    void goneReaderEndsTheDemoWhole()
    {
        startRun(QStringLiteral(" --demo"),
                 QStringLiteral(" 2>&1 | sed -n '/export DBUS/p; /^script then tells/q'"));
        if (QTest::currentTestFailed())
            return;
        QVERIFY(TestEnv::signalProcess(m_bus, "dbus-daemon", SIGKILL));
        m_terminal.waitForFinished();
        QVERIFY(TestEnv::waitFor([this] { return nothingLeft(); }, 120000 * TestEnv::slowdown()));
    }

    // A demo killed outright cannot remove its source: a run leaves it to the
    // daemon left running, and the next run, a plain one, removes it with
    // its folder before it answers. That run's lock, left open to all by an
    // older run, no other user can even open.
    void plainRunRemovesWhatAKilledDemoLeft()
    {
        QVERIFY(TestEnv::writeFile(kRunLock, "1\n"));
        QVERIFY(QFile::setPermissions(kRunLock, QFile::ReadOwner | QFile::WriteOwner |
                                                    QFile::ReadGroup | QFile::ReadOther));
        startRun();
        if (QTest::currentTestFailed())
            return;
        // The script (its interpreter) alone, then what a boot ends.
        const QByteArray stat = TestEnv::readFile(QStringLiteral("/proc/%1/stat").arg(m_daemon));
        const pid_t script = stat.mid(stat.lastIndexOf(')') + 4).split(' ').value(0).toInt();
        QVERIFY(TestEnv::signalProcess(script, "bash", SIGKILL));
        m_terminal.waitForFinished();
        const AppStore::ProcessResult refused =
            TestEnv::runTool(TestEnv::sourceDir() + QStringLiteral("/scripts/run"), {},
                             {QStringLiteral("TWK_BUILD=") + TestEnv::binaryDir()});
        QVERIFY2(refused.errorText().contains(QStringLiteral("A tarnwick-daemon runs already")) &&
                     QFileInfo::exists(kDemoList) && !demoIndex().isEmpty(),
                 refused.standardError.constData());
        // Its stand-in bus, left with no daemon, goes with the next run.
        TestEnv::signalProcess(m_daemon, "tarnwick-daemon", SIGKILL);
        QVERIFY(
            TestEnv::waitFor([this] { return !isRunning(m_daemon, "tarnwick-daemon"); }, 10000));
        const qint64 orphan = m_bus;
        const QString folder =
            QRegularExpression(QStringLiteral("unix:path=(\\S+)/")).match(m_output).captured(1);
        m_output.clear();

        startRun({});
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(m_output.contains(QStringLiteral("Removed ") + folder) &&
                     !QFileInfo::exists(folder) && !isRunning(orphan, "dbus-daemon"),
                 qPrintable(m_output));
        QVERIFY(!QFileInfo::exists(kDemoList));
        QVERIFY2(demoIndex().isEmpty(), qPrintable(demoIndex().join(u' ')));
        AppStore::ProcessSpec flock;
        flock.program = QStringLiteral("runuser");
        flock.arguments = {QStringLiteral("-u"),
                           QStringLiteral("nobody"),
                           QStringLiteral("--"),
                           QStringLiteral("flock"),
                           QStringLiteral("-n"),
                           QStringLiteral("-s"),
                           kRunLock,
                           QStringLiteral("true")};
        // flock's code for a file it cannot open (1: taken, 0: it had it).
        QCOMPARE(ProcessRunner::run(flock).exitCode, 66);
        QVERIFY(TestEnv::signalChild(m_terminal, SIGKILL));
        QVERIFY(TestEnv::waitFor([this] { return nothingLeft(); }, 120000 * TestEnv::slowdown()));
    }

    // With its output in a pipe nobody reads, the run's stand-in bus serves
    // root while another user makes many calls its policy refuses: the bus
    // writes a line for each, more than its log keeps. That user's program
    // named as the daemon stops no run.
    void unreadOutputHoldsUpNoCall()
    {
        QTemporaryDir impostorDir;
        const QString impostor = impostorDir.filePath(QStringLiteral("tarnwick-daemon"));
        QVERIFY(QFile::setPermissions(impostorDir.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                              QFile::ExeOwner | QFile::ExeOther) &&
                QFile::copy(QStringLiteral("/bin/sleep"), impostor));
        AppStore::ProcessSpec spec;
        spec.program = QStringLiteral("setpriv");
        spec.arguments = {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                          QStringLiteral("--clear-groups"), impostor, QStringLiteral("600")};
        spec.timeoutMs = 600000;
        ProcessRunner other;
        QVERIFY(other.start(spec));
        // Past the bus's address, the pipe's reader reads nothing.
        startRun({}, QStringLiteral(" 2>&1 | { sed -n '/export DBUS/{p;q}'; exec sleep 600; }"));
        if (QTest::currentTestFailed())
            return;
        // Connected before: a bus that is held up lets no one in.
        QDBusConnection bus = QDBusConnection::connectToBus(m_address, QStringLiteral("root"));
        // The member named in each line of the second lot is as long as a
        // member may be: together past what the bus log keeps.
        const QString refused = QStringLiteral(
            "for i in $(seq 1000); do dbus-send --system --type=method_call "
            "--dest=org.freedesktop.DBus /org/freedesktop/DBus "
            "org.freedesktop.DBus.UpdateActivationEnvironment dict:string:string:A,b; done; "
            "seq 8000 | xargs -P 8 -n 1000 sh -c 'for i; do dbus-send --system "
            "--type=method_call --dest=com.tarnwick.daemon /appstore a.b.%1; done' -");
        TestEnv::runTool(QStringLiteral("setpriv"),
                         {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                          QStringLiteral("--clear-groups"), QStringLiteral("sh"),
                          QStringLiteral("-c"), refused.arg(QString(255, u'm'))},
                         {QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=") + m_address},
                         120000 * TestEnv::slowdown());
        const QString log = m_address.mid(10).replace(QStringLiteral("system_bus_socket"),
                                                      QStringLiteral("bus.log"));
        QVERIFY(TestEnv::readFile(log).contains("[the bus wrote more"));

        const QDBusMessage answer = TestEnv::call(bus, versionGet(), 5000 * TestEnv::slowdown());
        QDBusConnection::disconnectFromBus(QStringLiteral("root"));
        QCOMPARE(answer.type(), QDBusMessage::ReplyMessage);
        QVERIFY(TestEnv::signalChild(m_terminal, SIGKILL));
        QVERIFY(TestEnv::waitFor([this] { return nothingLeft(); }, 120000 * TestEnv::slowdown()));
    }

    // What a run that failed left running ends with it.
    void cleanup()
    {
        m_terminal.kill();
        m_terminal.waitForFinished();
        for (const auto &[pid, name] :
             {std::pair{m_daemon, "tarnwick-daemon"}, {m_bus, "dbus-daemon"}})
            TestEnv::signalProcess(pid, name, SIGKILL);
        m_output.clear();
        m_address.clear();
        m_daemon = m_bus = 0;
    }

    void cleanupTestCase() { m_guard.reset(); }
};

QTEST_GUILESS_MAIN(TestRunScript)
#include "tst_run_script.moc"
