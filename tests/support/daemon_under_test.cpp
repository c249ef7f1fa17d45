/*
 * Runs the daemon binary as a child process on the private bus, with a temporary HOME, optional
 * debug logging and added environment entries, and records every line it writes to stderr. start()
 * writes the apt configuration files once, then waits until the daemon's name shows on the system
 * bus. stop() kills it and waits until the name is gone, and the destructor calls stop(). Static
 * helpers build method calls to the daemon's "/appstore" object and list the machine folders a
 * test should guard.
 */
#include "daemon_under_test.h"

#include "private_system_bus.h"
#include "test_env.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QJsonDocument>
#include <QJsonObject>

using AppStore::ProcessSpec;

DaemonUnderTest::DaemonUnderTest(const PrivateSystemBus &bus)
    : m_bus(bus)
{
    // Lines are appended in arrival order, in the context of m_daemon; logLines() and countLines()
    // read them.
    QObject::connect(&m_daemon, &AppStore::ProcessRunner::standardErrorLine, &m_daemon,
                     [this](const QString &line) { m_lines.append(line); });
}

DaemonUnderTest::~DaemonUnderTest()
{
    // A daemon still running is killed when the object goes.
    stop();
}

QStringList DaemonUnderTest::statePaths()
{
    return {QStringLiteral("/var/lib/tarnwick-daemon"), QStringLiteral("/var/cache/velkor"),
            QStringLiteral("/var/log/velkor")};
}

QStringList DaemonUnderTest::environment(const QString &home, bool debugLog)
{
    // The config folder lies under the temporary HOME, so the debug rules file written below lives
    // only as long as that folder.
    const QString config = home + QStringLiteral("/config");
    if (debugLog) {
        const QJsonObject values{{QStringLiteral("log_rules"),
                                  QStringLiteral("com.velkor.app-store.system-daemon.debug=true")}};
        TestEnv::writeFile(config + QStringLiteral("/velkor-app-store/com.velkor.app-store.json"),
                           QJsonDocument(values).toJson());
    }
    return {QStringLiteral("HOME=") + home,
            QStringLiteral("XDG_CACHE_HOME=") + home + QStringLiteral("/cache"),
            QStringLiteral("BEXA_CONFIG_DIR=") + config};
}

bool DaemonUnderTest::isOnBus()
{
    return QDBusConnection::systemBus().interface()->isServiceRegistered(
        QStringLiteral("com.tarnwick.daemon"));
}

bool DaemonUnderTest::start(bool debugLog)
{
    // The apt configuration files are made at the first start and kept for later starts.
    if (!m_aptConfigs)
        m_aptConfigs = std::make_unique<DaemonAptConfigs>();
    if (!m_aptConfigs->isValid()) {
        // The reason goes into the log lines, which is where BusSuiteSetup takes its error text
        // from.
        m_lines << m_aptConfigs->errorString();
        return false;
    }
    ProcessSpec spec;
    spec.program = TestEnv::daemonPath();
    spec.environmentMode = ProcessSpec::Environment::Extend;
    // Extend keeps the test's own environment; entries given to addEnvironment() come last, after
    // the bus and HOME entries.
    spec.environment =
        m_bus.environment() + environment(m_home.path(), debugLog) + m_extraEnvironment;
    // The longest test's own limit ends it first: a sanitized load test
    // beside busy loops ran half an hour.
    spec.timeoutMs = 3600000 * TestEnv::slowdown();
    // A daemon that started but did not own its name within 15 seconds counts as a failure and is
    // left to stop() or the destructor.
    return m_home.isValid() && m_daemon.start(spec) && TestEnv::waitFor(isOnBus, 15000);
}

bool DaemonUnderTest::stop()
{
    // Nothing running means nothing to wait for, so true.
    if (!m_daemon.isRunning())
        return true;
    m_daemon.kill();
    m_daemon.waitForFinished();
    // After the process has finished, waits up to 10 seconds for its name to leave the bus.
    return TestEnv::waitFor([] { return !isOnBus(); }, 10000);
}

QDBusMessage DaemonUnderTest::methodCall(const QString &name, const QVariantList &arguments)
{
    // As the test client takes it: a name with a dot is one of another
    // interface of the object.
    const qsizetype dot = name.lastIndexOf(u'.');
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("com.tarnwick.daemon"), QStringLiteral("/appstore"),
        dot < 0 ? QStringLiteral("com.tarnwick.daemon.interface") : name.left(dot),
        name.mid(dot + 1));
    message.setArguments(arguments);
    return message;
}

qint64 DaemonUnderTest::residentKiB() const
{
    // Reads the kernel's status file for the current process id; a line such as "VmRSS:   12345
    // kB" yields 12345.
    const QByteArray status =
        TestEnv::readFile(QStringLiteral("/proc/%1/status").arg(m_daemon.processId()));
    for (const QByteArray &line : status.split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    // No VmRSS line, as with an empty read, gives -1.
    return -1;
}

int DaemonUnderTest::countLines(const QString &text) const
{
    // filter() matches substrings, case-sensitively by default, so a line holding text twice still
    // counts once.
    return static_cast<int>(m_lines.filter(text).size());
}
