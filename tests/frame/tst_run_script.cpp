#include "daemon_under_test.h"
#include "system_file_guard.h"
#include "test_env.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <memory>
#include <vector>

#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QString kDemoList = QStringLiteral("/etc/apt/sources.list.d/tarnwick-demo.list");
const QString kDemoDir = QStringLiteral("/run/tarnwick-daemon-demo");
const QString kLists = QStringLiteral("/var/lib/apt/lists");
const QString kConnection = QStringLiteral("run-script-test");
const QString kDaemonName = QStringLiteral("com.tarnwick.daemon");

} // namespace

// scripts/run --demo in a terminal of its own, ended the two ways that used to
// leave root's apt trusting a folder any user could make, and the daemon
// running: its terminal closed, and its stand-in bus ending first. The script
// runs the daemon of this build.
class TestRunScript : public QObject
{
    Q_OBJECT

    std::unique_ptr<SystemFileGuard> m_guard;
    pid_t m_script = -1;
    int m_terminal = -1;
    QByteArray m_output;
    qint64 m_daemon = 0;
    qint64 m_bus = 0;
    QString m_busFolder;

    static int limitMs(int ms) { return ms * TestEnv::slowdown(); }

    void start()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TWK_BUILD"), TestEnv::binaryDir());
        // An address of its own makes the script start its stand-in bus,
        // even where a system bus with the daemon's policy runs.
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                           QStringLiteral("unix:path=/nonexistent"));
        std::vector<QByteArray> entries;
        for (const QString &entry : environment.toStringList())
            entries.push_back(entry.toLocal8Bit());
        std::vector<char *> envp;
        for (QByteArray &entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        QByteArray script =
            QFile::encodeName(TestEnv::sourceDir() + QStringLiteral("/scripts/run"));
        QByteArray demo("--demo");
        char *argv[] = {script.data(), demo.data(), nullptr};

        // The script leads the terminal's session, as a login shell's job
        // would be signalled when its terminal goes.
        m_script = ::forkpty(&m_terminal, nullptr, nullptr, nullptr);
        if (m_script == 0) {
            // The machine lock of this test among them: a daemon or bus the
            // script left would hold it from every other system test.
            ::close_range(3, ~0U, 0);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        QVERIFY(m_script > 0);
    }

    // Takes what the script wrote to its terminal; false once no one holds
    // the terminal's other side.
    bool read(int waitMs)
    {
        pollfd ready{m_terminal, POLLIN, 0};
        while (::poll(&ready, 1, waitMs) > 0) {
            char buffer[65536];
            const ssize_t size = ::read(m_terminal, buffer, sizeof buffer);
            if (size <= 0)
                return false;
            m_output.append(buffer, size);
            waitMs = 0;
        }
        return true;
    }

    // Until the daemon answers on the stand-in bus whose address the script
    // printed; notes the daemon's and the bus's processes.
    bool waitForDaemon()
    {
        static const QRegularExpression exported(
            QStringLiteral("export DBUS_SYSTEM_BUS_ADDRESS=(\\S+)"));
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < limitMs(180000) && read(200)) {
            const QRegularExpressionMatch address = exported.match(QString::fromUtf8(m_output));
            if (!address.hasMatch())
                continue;
            m_busFolder = QFileInfo(address.captured(1).section(u'=', 1)).path();
            QDBusConnection bus = QDBusConnection::connectToBus(address.captured(1), kConnection);
            QDBusMessage get = QDBusMessage::createMethodCall(
                kDaemonName, QStringLiteral("/appstore"),
                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
            get << QStringLiteral("com.tarnwick.daemon.interface") << QStringLiteral("Version");
            if (bus.isConnected() &&
                bus.call(get, QDBus::Block, 2000).type() == QDBusMessage::ReplyMessage) {
                m_daemon = bus.interface()->servicePid(kDaemonName).value();
                m_bus = bus.interface()->servicePid(QStringLiteral("org.freedesktop.DBus")).value();
            }
            QDBusConnection::disconnectFromBus(kConnection);
            if (m_daemon > 0)
                return true;
        }
        return false;
    }

    static QStringList demoIndex()
    {
        QStringList files;
        for (const QString &dir : {kLists, QString(kLists + QStringLiteral("/partial"))})
            files += QDir(dir).entryList({QStringLiteral("*tarnwick*")}, QDir::Files);
        return files;
    }

    // What apt makes of the demo's source at an update, without the
    // machine's other sources.
    static void makeDemoIndex()
    {
        const AppStore::ProcessResult update = TestEnv::runTool(
            QStringLiteral("apt-get"),
            {QStringLiteral("update"), QStringLiteral("-o"),
             QStringLiteral("Dir::Etc::SourceList=") + kDemoList, QStringLiteral("-o"),
             QStringLiteral("Dir::Etc::SourceParts=/dev/null"), QStringLiteral("-o"),
             QStringLiteral("APT::Get::List-Cleanup=0")});
        QVERIFY(update.succeeded());
        QVERIFY(!demoIndex().isEmpty());
    }

    // The script's wait status once it ended, reading its terminal while that
    // is open; -1 when it did not end in time.
    int waitForScript()
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < limitMs(120000)) {
            int status = 0;
            if (::waitpid(m_script, &status, WNOHANG) == m_script) {
                m_script = -1;
                return status;
            }
            if (m_terminal < 0 || !read(200))
                QThread::msleep(100);
        }
        return -1;
    }

    static bool isRunning(qint64 pid, const QByteArray &name)
    {
        return pid > 0 &&
               TestEnv::readFile(QStringLiteral("/proc/%1/comm").arg(pid)).startsWith(name);
    }

    bool daemonAlive() const { return isRunning(m_daemon, "tarnwick-daemon"); }

    // A source left behind by a power cut must name a folder no other user
    // can make.
    static void verifyDemoSourceRootOnly()
    {
        const QString line = QString::fromUtf8(TestEnv::readFile(kDemoList));
        QString folder = QRegularExpression(QStringLiteral("copy:(\\S+)")).match(line).captured(1);
        QVERIFY2(!folder.isEmpty(), qPrintable(line));
        for (; folder != QStringLiteral("/"); folder = QFileInfo(folder).path()) {
            const QFileInfo info(folder);
            QVERIFY2(info.ownerId() == 0 && !(info.permissions() & QFile::WriteOther),
                     qPrintable(folder));
        }
    }

    void verifyNothingLeft() const
    {
        QVERIFY(!QFileInfo::exists(kDemoList));
        QVERIFY(!QFileInfo::exists(kDemoDir));
        QCOMPARE(demoIndex(), QStringList());
        QVERIFY(!daemonAlive());
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_guard = std::make_unique<SystemFileGuard>(
            DaemonUnderTest::statePaths() +
            QStringList{QStringLiteral("/etc/apt/sources.list.d"), kLists, kDemoDir,
                        QStringLiteral("/run/tarnwick-daemon-run.lock")});
        QVERIFY2(m_guard->isValid(), qPrintable(m_guard->errorString()));
    }

    void closedTerminalStopsTheDaemonInOrder()
    {
        start();
        QVERIFY2(waitForDaemon(), m_output.constData());
        verifyDemoSourceRootOnly();
        const AppStore::ProcessResult second =
            TestEnv::runTool(TestEnv::sourceDir() + QStringLiteral("/scripts/run"), {},
                             {QStringLiteral("TWK_BUILD=") + TestEnv::binaryDir()});
        QCOMPARE(second.exitCode, 1);
        QVERIFY2(second.errorText().contains(QStringLiteral("Another scripts/run runs already")),
                 second.standardError.constData());
        makeDemoIndex();
        ::close(m_terminal);
        m_terminal = -1;
        const int status = waitForScript();
        QVERIFY2(status != -1, "the script did not end after its terminal closed");
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 129);
        verifyNothingLeft();
        // As on Ctrl-C, not cut off: its log tells it had the stop request.
        QVERIFY(
            TestEnv::readFile(QStringLiteral("/var/log/velkor/tarnwick-daemon/tarnwick-daemon.log"))
                .contains("SIGTERM: stopping"));
    }

    void busEndingFirstStopsTheDaemonInOrder()
    {
        start();
        QVERIFY2(waitForDaemon(), m_output.constData());
        makeDemoIndex();
        QVERIFY(m_bus > 0);
        QCOMPARE(::kill(m_bus, SIGKILL), 0);
        QVERIFY2(waitForScript() != -1, m_output.constData());
        verifyNothingLeft();
        const QRegularExpressionMatch ended =
            QRegularExpression(QStringLiteral("The daemon ended \\(exit status (\\d+)\\)"))
                .match(QString::fromUtf8(m_output));
        QVERIFY2(ended.hasMatch(), m_output.constData());
        QVERIFY2(ended.captured(1).toInt() < 128, "the daemon was ended by a signal");
    }

    // A run that did not end is ended here, with what it started.
    void cleanup()
    {
        if (m_terminal >= 0)
            ::close(m_terminal);
        m_terminal = -1;
        if (m_script > 0) {
            ::kill(-m_script, SIGKILL);
            ::waitpid(m_script, nullptr, 0);
        }
        m_script = -1;
        if (daemonAlive())
            ::kill(pid_t(m_daemon), SIGKILL);
        if (isRunning(m_bus, "dbus-daemon")) {
            ::kill(pid_t(m_bus), SIGKILL);
            QDir(m_busFolder).removeRecursively();
        }
        m_daemon = m_bus = 0;
        m_output.clear();
    }

    void cleanupTestCase() { m_guard.reset(); }
};

QTEST_GUILESS_MAIN(TestRunScript)
#include "tst_run_script.moc"
