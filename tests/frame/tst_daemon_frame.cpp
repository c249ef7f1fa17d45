/*
 * Runs the built daemon binary as a separate process on a private system bus started for this
 * test, with its home, cache and config folders inside a temporary directory, and checks its
 * behaviour from outside. Every launch is built by daemonSpec(); long-running cases start through
 * startDaemon(), which waits for the bus name, and end through stopDaemon(), which waits for the
 * name to go, so the next case starts with the name free. Cases that touch real system folders
 * hold a SystemFileGuard for their length. The case that stops the shared bus comes last.
 */
#include "appstoredb_test_file.h"
#include "daemon_apt_configs.h"
#include "daemon_under_test.h"
#include "dpkg_admin_dir.h"
#include "local_apt_repository.h"
#include "local_https_server.h"
#include "private_system_bus.h"
#include "server_process.h"
#include "store_test_setup.h"
#include "system_file_guard.h"
#include "systemdaemonapplication.h"
#include "test_env.h"
#include "utils/process_runner.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using AppStore::ProcessResult;
using AppStore::ProcessRunner;
using AppStore::ProcessSpec;

// The daemon binary itself: how it starts, refuses and shows itself on the bus.
class TestDaemonFrame : public QObject
{
    Q_OBJECT

private:
    // Started once in initTestCase; its environment() goes into every spec that daemonSpec()
    // builds.
    PrivateSystemBus m_bus;
    // HOME, XDG_CACHE_HOME and BEXA_CONFIG_DIR all point inside this folder for every launch, and
    // writeLogRules writes its config file under it.
    QTemporaryDir m_home;
    DaemonAptConfigs m_aptConfigs;

    // Extend mode adds these variables to the inherited environment. The 20 s timeout suits
    // one-shot runs; callers whose daemon lives for a whole case raise it.
    ProcessSpec daemonSpec(const QStringList &arguments = {}) const
    {
        ProcessSpec spec;
        spec.program = TestEnv::daemonPath();
        spec.arguments = arguments;
        spec.environmentMode = ProcessSpec::Environment::Extend;
        spec.environment = m_bus.environment();
        spec.environment << QStringLiteral("HOME=") + m_home.path()
                         << QStringLiteral("XDG_CACHE_HOME=") +
                                m_home.filePath(QStringLiteral("cache"))
                         << QStringLiteral("BEXA_CONFIG_DIR=") +
                                m_home.filePath(QStringLiteral("config"));
        spec.timeoutMs = 20000;
        return spec;
    }

    // Polled by waitFor in both directions: true once the daemon has claimed its name, false again
    // once the name is released.
    static bool daemonOnBus()
    {
        return QDBusConnection::systemBus().interface()->isServiceRegistered(
            QStringLiteral("com.tarnwick.daemon"));
    }

    // Starts the daemon in the background, keeping each line it logs, and
    // waits until it owns its name.
    bool startDaemon(ProcessRunner &daemon, QStringList &lines) const
    {
        // The handler uses daemon as its context, so it is dropped with the runner. It appends to
        // lines by reference, so lines must outlive daemon.
        connect(&daemon, &ProcessRunner::standardErrorLine, &daemon,
                [&lines](const QString &line) { lines.append(line); });
        ProcessSpec spec = daemonSpec();
        // Longer than daemonSpec's 20 s, because this process runs for the whole case.
        spec.timeoutMs = 120000;
        // If start fails, the wait is skipped; otherwise the name must appear within 15 s.
        return daemon.start(spec) && TestEnv::waitFor(daemonOnBus, 15000);
    }

    static void stopDaemon(ProcessRunner &daemon)
    {
        // Kill and reap, then wait up to 10 s for the bus to drop the name. A failed QVERIFY here
        // returns only from this helper: the failure is recorded, but the caller carries on.
        daemon.kill();
        daemon.waitForFinished();
        QVERIFY(TestEnv::waitFor([] { return !daemonOnBus(); }, 10000));
    }

    bool writeLogRules(const QString &rules) const
    {
        // The config file holds just the log_rules key, so each call replaces the rules that were
        // in force before.
        const QJsonObject values{{QStringLiteral("log_rules"), rules}};
        return TestEnv::writeFile(
            m_home.filePath(QStringLiteral("config/velkor-app-store/com.velkor.app-store.json")),
            QJsonDocument(values).toJson());
    }

    static QStringList logFiles()
    {
        // Sorted by name and including hidden files, so two listings compare equal only when the
        // same files are present.
        return QDir(QStringLiteral("/var/log/velkor/tarnwick-daemon"))
            .entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(QFile::exists(TestEnv::daemonPath()));
        QVERIFY(m_home.isValid());
        QVERIFY2(m_aptConfigs.isValid(), qPrintable(m_aptConfigs.errorString()));
        m_bus.allowService(QStringLiteral("org.freedesktop.NetworkManager"));
        // A failed start returns an empty string, and errorString says why.
        QVERIFY2(!m_bus.start().isEmpty(), qPrintable(m_bus.errorString()));
    }

    void refusesToRunWithoutRoot()
    {
        // A copy in a folder that nobody can reach, since the build tree may not be.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Owner rwx, others r-x: the nobody user can enter the folder and run the copy, but only
        // the owner can write there.
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                              QFile::ReadOther | QFile::ExeOther);
        const QString copy = dir.filePath(QStringLiteral("tarnwick-daemon"));
        QVERIFY(QFile::copy(TestEnv::daemonPath(), copy));
        QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                        QFile::ReadOther | QFile::ExeOther);

        ProcessSpec spec = daemonSpec();
        // runuser drops to nobody, so the copy starts as a non-root user; it must exit with 1 and
        // print the root message.
        spec.program = QStringLiteral("runuser");
        spec.arguments = {QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"),
                          copy};
        const ProcessResult result = ProcessRunner::run(spec);
        QVERIFY2(result.started, qPrintable(result.errorString));
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.errorText().contains(QStringLiteral("Please run as root")),
                 qPrintable(result.errorText()));
    }

    void versionOptionPrintsTheVersion()
    {
        // --version must print and exit without ever owning the bus name, which daemonOnBus
        // confirms stays false.
        const ProcessResult result = ProcessRunner::run(daemonSpec({QStringLiteral("--version")}));
        QVERIFY2(result.succeeded(), qPrintable(result.errorText()));
        QCOMPARE(result.outputText().trimmed(), QStringLiteral("tarnwick-daemon 8.0.7.0007"));
        QVERIFY(!daemonOnBus());
    }

    void ownsItsNameAndRefusesASecondInstance()
    {
        // A full start rebuilds the daemon's state, cache and log folders.
        SystemFileGuard guard({QStringLiteral("/var/lib/tarnwick-daemon"),
                               QStringLiteral("/var/cache/velkor"),
                               QStringLiteral("/var/log/velkor")});
        QVERIFY2(guard.isValid(), qPrintable(guard.errorString()));
        ProcessRunner daemon;
        QStringList lines;
        QVERIFY2(startDaemon(daemon, lines), qPrintable(lines.join(u'\n')));

        ProcessSpec introspect = daemonSpec();
        // gdbus introspect lists the object's interface and its read-only string property Version.
        introspect.program = QStringLiteral("gdbus");
        introspect.arguments = {
            QStringLiteral("introspect"),    QStringLiteral("--system"),
            QStringLiteral("--dest"),        QStringLiteral("com.tarnwick.daemon"),
            QStringLiteral("--object-path"), QStringLiteral("/appstore")};
        const ProcessResult shown = ProcessRunner::run(introspect);
        QVERIFY2(shown.succeeded(), qPrintable(shown.errorText()));
        QVERIFY(
            shown.outputText().contains(QStringLiteral("interface com.tarnwick.daemon.interface")));
        QVERIFY(shown.outputText().contains(QStringLiteral("readonly s Version")));

        QDBusInterface appstore(QStringLiteral("com.tarnwick.daemon"), QStringLiteral("/appstore"),
                                QStringLiteral("com.tarnwick.daemon.interface"),
                                QDBusConnection::systemBus());
        // The property read over Qt D-Bus must equal the version that --version printed, without
        // the program name.
        QCOMPARE(appstore.property("Version").toString(), QStringLiteral("8.0.7.0007"));

        // What the running daemon is in the middle of: an install it has
        // under way, and an archive that a cleaning would take for done, since
        // the second start's dpkg has the package at that version.
        AppstoreDbTestFile db(QStringLiteral("/var/lib/tarnwick-daemon/appstore.db"));
        QVERIFY(db.exec(QStringLiteral("INSERT INTO application_history (packageName, version, "
                                       "operation) VALUES ('twk-test-running', '1.0', '6')")));
        LocalAptRepository repository;
        LocalAptRepository::PackageOptions plain;
        plain.desktopApplication = false;
        QVERIFY2(
            repository.addPackage(QStringLiteral("twk-test-running"), QStringLiteral("1.0"), plain),
            qPrintable(repository.errorString()));
        const QString archive = QStringLiteral(
            "/var/cache/velkor/tarnwick-daemon/archives/twk-test-running_1.0_all.deb");
        // The archive is placed in the running daemon's cache; it must still exist after the
        // refused start.
        QVERIFY(QFile::copy(
            repository.debPath(QStringLiteral("twk-test-running"), QStringLiteral("1.0")),
            archive));
        DpkgAdminDir dpkg;
        QVERIFY(dpkg.write(QStringLiteral("twk-test-running"), QStringLiteral("1.0")));
        dpkg.activate();
        // Listed before the second start; an unchanged list afterwards shows the refused start
        // created or renamed no log file.
        const QStringList logsBefore = logFiles();
        QVERIFY(logsBefore.contains(QStringLiteral("tarnwick-daemon.log")));

        const ProcessResult second = ProcessRunner::run(daemonSpec());
        // The second instance exits with 3 and names the taken bus name in its error, while the
        // first keeps running.
        QCOMPARE(second.exitCode, 3);
        QVERIFY2(second.errorText().contains(QRegularExpression(
                     QStringLiteral("Another instance .*\"com.tarnwick.daemon\""))),
                 qPrintable(second.errorText()));
        QVERIFY(daemon.isRunning());
        // The history row must still read '6' after the refused start.
        QCOMPARE(db.value(QStringLiteral("SELECT operation FROM application_history WHERE "
                                         "packageName = 'twk-test-running'")),
                 QStringLiteral("6"));
        QVERIFY(QFile::exists(archive));
        QCOMPARE(logFiles(), logsBefore);

        stopDaemon(daemon);
    }

    void followsLogRulesWhileRunning()
    {
        SystemFileGuard guard({QStringLiteral("/var/lib/tarnwick-daemon"),
                               QStringLiteral("/var/cache/velkor"),
                               QStringLiteral("/var/log/velkor")});
        QVERIFY2(guard.isValid(), qPrintable(guard.errorString()));
        // The rules in force from the start, as the daemon's first line needs.
        const QString category = QStringLiteral("com.velkor.app-store.system-daemon");
        QVERIFY(writeLogRules(category + QStringLiteral(".debug=false")));
        ProcessRunner daemon;
        QStringList lines;
        QVERIFY2(startDaemon(daemon, lines), qPrintable(lines.join(u'\n')));
        const auto logged = [&lines](const QString &text) { return !lines.filter(text).isEmpty(); };
        // With debug off from the start, no debug line of the category may appear during start-up.
        QVERIFY(!logged(QStringLiteral("[Debug] [") + category));

        // Each change's own debug line shows only while the rules leave debug on.
        QVERIFY(writeLogRules(category + QStringLiteral(".debug=true")));
        QVERIFY2(TestEnv::waitFor([&] { return logged(QStringLiteral(".debug=true")); }, 10000),
                 qPrintable(lines.join(u'\n')));
        // This rule set turns the category's own debug off, so its change line, the one naming
        // twk.test.debug=true, must never be logged. The next set turns debug back on, and the
        // line naming twk.test.debug=false is what the wait looks for. The writes are kept a
        // second apart.
        QVERIFY(writeLogRules(category + QStringLiteral(".debug=false;twk.test.debug=true")));
        QTest::qWait(1000);
        QVERIFY(writeLogRules(category + QStringLiteral(".debug=true;twk.test.debug=false")));
        QVERIFY2(
            TestEnv::waitFor([&] { return logged(QStringLiteral("twk.test.debug=false")); }, 10000),
            qPrintable(lines.join(u'\n')));
        QVERIFY(!logged(QStringLiteral("twk.test.debug=true")));

        stopDaemon(daemon);
    }

    void answersWhileItsConsoleTakesNothing_data()
    {
        QTest::addColumn<QString>("reader");
        // Reads nothing, and ends with the daemon.
        QTest::newRow("never reads") << QStringLiteral("exec tail -f --pid=$$ /dev/null");
        // ':' exits at once, leaving the daemon's stderr a pipe with no reader.
        QTest::newRow("gone at once") << QStringLiteral(":");
    }

    // A console that takes no output (a pipe nobody reads, a terminal after
    // Ctrl-S) holds up neither the daemon's lines nor its calls, and one
    // whose reader has gone does not end it: a line longer than the pipe
    // holds, then more, and root's calls are answered all along; the log
    // file has every line. Its stop ends it in order, within the 2 s its
    // console is given at the end.
    void answersWhileItsConsoleTakesNothing()
    {
        QFETCH(QString, reader);
        SystemFileGuard guard(DaemonUnderTest::statePaths());
        QVERIFY2(guard.isValid(), qPrintable(guard.errorString()));
        const QString debug = QStringLiteral("com.velkor.app-store.system-daemon.debug=true");
        QVERIFY(writeLogRules(debug));
        ProcessSpec spec = daemonSpec();
        spec.program = QStringLiteral("bash");
        // bash execs the daemon, passed as $0, with stderr fed into the reader through process
        // substitution and stdout discarded.
        spec.arguments = {QStringLiteral("-c"),
                          QStringLiteral("exec \"$0\" 2> >(%1) >/dev/null").arg(reader),
                          TestEnv::daemonPath()};
        spec.timeoutMs = 120000;
        ProcessRunner daemon;
        QVERIFY(daemon.start(spec) && TestEnv::waitFor(daemonOnBus, 15000));

        QDBusMessage version = QDBusMessage::createMethodCall(
            QStringLiteral("com.tarnwick.daemon"), QStringLiteral("/appstore"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        version << QStringLiteral("com.tarnwick.daemon.interface") << QStringLiteral("Version");
        // Each rule is over 100000 characters, beyond a default 64 KiB pipe. The second round uses
        // a different filler, so it logs a new line rather than a repeat.
        for (const char filler : {'x', 'y'}) {
            const QString rule =
                QStringLiteral("twk.test.") + QString(100000, QChar::fromLatin1(filler));
            QVERIFY(writeLogRules(debug + u';' + rule + QStringLiteral("=false")));
            QVERIFY(TestEnv::waitFor(
                [&rule] {
                    // The log file must hold the whole rule, showing the line was written there
                    // even though the console took none of it.
                    return TestEnv::readFile(
                               QStringLiteral(
                                   "/var/log/velkor/tarnwick-daemon/tarnwick-daemon.log"))
                        .contains(rule.toUtf8());
                },
                10000));
            // The Version Get must be answered within 5 s after each round, so the daemon is not
            // held up by its console.
            QCOMPARE(QDBusConnection::systemBus().call(version, QDBus::Block, 5000).type(),
                     QDBusMessage::ReplyMessage);
        }
        // bash exec'd the daemon, so the runner's child is the daemon itself. It must exit in time
        // and succeed.
        QVERIFY(TestEnv::signalChild(daemon, SIGTERM));
        QVERIFY(TestEnv::waitFor([&daemon] { return !daemon.isRunning(); },
                                 20000 * TestEnv::slowdown()));
        QVERIFY(daemon.result().succeeded());
    }

    // Once online, the daemon makes the machine known to the store, trusting
    // the CA it is given, and remembers that it did.
    void reportsTheHardwareOnce()
    {
        // The /etc folder is guarded because the store address file is written there below.
        SystemFileGuard guard(
            {QStringLiteral("/var/lib/tarnwick-daemon"), QStringLiteral("/var/cache/velkor"),
             QStringLiteral("/var/log/velkor"), QStringLiteral("/etc/velkor/velkor-app-store")});
        QVERIFY2(guard.isValid(), qPrintable(guard.errorString()));
        LocalHttpsServer store;
        QVERIFY2(store.start(), qPrintable(store.errorString()));
        const QString query =
            QStringLiteral("/store-dist-app/getAppBriefInfo?package_names=velkor-app-store");
        // Each request for the store package's brief info gets status 200 and an empty datas list.
        QVERIFY(store.setRoute(query, {200, "{\"status\":200,\"datas\":[]}", 0, false}));
        // The store address file gets the local server's base URL as its single line.
        QVERIFY(TestEnv::writeFile(
            QStringLiteral("/etc/velkor/velkor-app-store/appstore-serveice-0618.conf"),
            StoreTestSetup::baseUrl(store).toUtf8() + '\n'));
        ServerProcess networkManager;
        QVERIFY(networkManager.start(qEnvironmentVariable("TWK_NM_STANDIN"), {QStringLiteral("70")},
                                     m_bus.environment()));

        ProcessRunner daemon;
        QStringList lines;
        connect(&daemon, &ProcessRunner::standardErrorLine, &daemon,
                [&lines](const QString &line) { lines.append(line); });
        ProcessSpec spec = daemonSpec();
        // Passing the server's CA file lets the daemon accept the local server's HTTPS
        // certificate.
        spec.environment << QStringLiteral("TARNWICK_EXTRA_CA_FILE=") + store.caCertificatePath();
        spec.timeoutMs = 120000;
        QVERIFY(daemon.start(spec) && TestEnv::waitFor(daemonOnBus, 15000));
        // Each poll opens the database anew and checks whether key_value_info has upload_hardware
        // set to yes.
        const auto marked = [] {
            AppstoreDbTestFile db(QStringLiteral("/var/lib/tarnwick-daemon/appstore.db"));
            return db.value(QStringLiteral("SELECT value FROM key_value_info WHERE key = ?"),
                            {QStringLiteral("upload_hardware")}) == QLatin1String("yes");
        };
        QVERIFY2(TestEnv::waitFor(marked, 40000), qPrintable(lines.join(u'\n')));
        // The start-up check of the store client asks the same, right after
        // its upgrade-information query.
        int asked = 0;
        int clientChecks = 0;
        // Counts the brief-info requests and the upgrade-info requests in the server's log.
        for (const LocalHttpsServer::Request &request : store.requestLog()) {
            asked += request.path == query;
            clientChecks +=
                request.path.startsWith(QLatin1String("/store-dist-app/appUpgradeInfos"));
        }
        // The report adds exactly one brief-info request beyond those of the client checks. For
        // example, 2 upgrade checks allow 3 brief-info requests; a 4th would mean the hardware was
        // reported twice.
        QCOMPARE(asked, 1 + clientChecks);
        stopDaemon(daemon);
    }

    // A stop sent as soon as the daemon runs main waits for its event loop,
    // whichever of the stop signals it is.
    void stopsInOrderFromItsFirstMoment()
    {
        SystemFileGuard guard(DaemonUnderTest::statePaths());
        QVERIFY2(guard.isValid(), qPrintable(guard.errorString()));
        // Each of the three signals gets a fresh daemon.
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            ProcessRunner daemon;
            QStringList lines;
            connect(&daemon, &ProcessRunner::standardErrorLine, &daemon,
                    [&lines](const QString &line) { lines.append(line); });
            QVERIFY(daemon.start(daemonSpec()));
            const QString status = QStringLiteral("/proc/%1/status").arg(daemon.processId());
            QVERIFY(TestEnv::waitFor(
                [&] {
                    const QByteArray text = TestEnv::readFile(status);
                    // SigBlk in /proc/PID/status is a hex mask of blocked signals, with bit n-1
                    // for signal n. SIGTERM is 15, so bit 14 (0x4000) must be set before the
                    // signal is sent, showing the daemon already blocks it. at > 7 rejects a
                    // missing field, where indexOf gave -1.
                    const qsizetype at = text.indexOf("SigBlk:") + 7;
                    const quint64 held = text.mid(at, 17).trimmed().toULongLong(nullptr, 16);
                    return at > 7 && (held >> (signal - 1) & 1);
                },
                5000 * TestEnv::slowdown()));
            QVERIFY(TestEnv::signalChild(daemon, signal));
            const ProcessResult result = daemon.waitForFinished();
            // A failure shows only the last six logged lines.
            QVERIFY2(!result.crashed && result.exitCode == 0 &&
                         !lines.filter(QStringLiteral(": stopping")).isEmpty() &&
                         !lines.filter(QStringLiteral("stopped, exit status 0")).isEmpty(),
                     qPrintable(lines.mid(lines.size() - 6).join(u'\n')));
        }
    }

    // Stopped by SIGTERM, then by its bus ending, the daemon ends with the
    // status it tells however many SIGTERMs follow, up to its very end. The
    // bus goes last: a case after it would find none.
    void endsWithTheStatusItTells()
    {
        SystemFileGuard guard(DaemonUnderTest::statePaths());
        QVERIFY2(guard.isValid(), qPrintable(guard.errorString()));
        // First a plain SIGTERM, expecting status 0; then a lost bus, expecting kBusLostStatus.
        for (const int status : {0, SystemDaemonApplication::kBusLostStatus}) {
            ProcessRunner daemon;
            QStringList lines;
            QVERIFY2(startDaemon(daemon, lines), qPrintable(lines.join(u'\n')));
            // Answered from the event loop: the start-up steps are over.
            QDBusInterface appstore(
                QStringLiteral("com.tarnwick.daemon"), QStringLiteral("/appstore"),
                QStringLiteral("com.tarnwick.daemon.interface"), QDBusConnection::systemBus());
            QVERIFY(appstore.property("Version").isValid());
            // A pidfd keeps naming this process after it ends, so the flood cannot signal an
            // unrelated process that reuses the pid.
            const int pidfd = int(::syscall(SYS_pidfd_open, pid_t(daemon.processId()), 0));
            QVERIFY(pidfd >= 0);
            if (status != 0)
                m_bus.stop();
            // In the bus case, the daemon must have logged that its bus closed before the flood
            // starts.
            QVERIFY(status == 0 ||
                    TestEnv::waitFor([&] { return !lines.filter(u"bus has closed").isEmpty(); },
                                     10000));
            // Until the ended daemon is reaped.
            std::thread flood([pidfd] {
                // The loop keeps sending SIGTERM and ends on the first failed send.
                while (::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0) {
                }
            });
            // The thread is joined only after the runner has reaped the daemon, and the pidfd is
            // closed after the join, so the thread never sends on a closed descriptor.
            const ProcessResult result = daemon.waitForFinished();
            flood.join();
            ::close(pidfd);
            // The exit code must equal the expected status, and the last logged line must name it,
            // e.g. "stopped, exit status 0".
            QVERIFY2(
                !result.crashed && result.exitCode == status &&
                    lines.last().endsWith(QStringLiteral("stopped, exit status %1").arg(status)),
                qPrintable(lines.join(u'\n')));
        }
    }
};

QTEST_GUILESS_MAIN(TestDaemonFrame)
#include "tst_daemon_frame.moc"
