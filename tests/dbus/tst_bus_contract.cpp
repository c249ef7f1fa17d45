/*
 * Checks the daemon's published D-Bus contract on a private system bus. initTestCase snapshots the
 * daemon's state files, sets up apt configs, rewrites the built activation file so the bus starts
 * the built daemon with the test environment, and starts the bus. The tests then check that the
 * first call makes the bus start the daemon. They also count the members of the published XML,
 * compare the running daemon's introspection with that file through interfaceMembers and
 * difference, and expect internal slot names to answer UnknownMethod. cleanupTestCase undoes the
 * setup in reverse order and restores the snapshot last.
 */
#include "daemon_apt_configs.h"
#include "daemon_under_test.h"
#include "private_system_bus.h"
#include "system_file_guard.h"
#include "test_env.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <csignal>
#include <memory>

namespace {

const QString kService = QStringLiteral("com.tarnwick.daemon");
const QString kPath = QStringLiteral("/appstore");
const QString kInterface = QStringLiteral("com.tarnwick.daemon.interface");

QDBusMessage callDaemon(const QString &interface, const QString &method,
                        const QVariantList &arguments = {})
{
    // The first call may wait while the bus starts the daemon, hence the 40000 ms blocking
    // timeout; a timeout or refusal comes back as an error message that callers check through
    // reply.type().
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, interface, method);
    call.setArguments(arguments);
    return QDBusConnection::systemBus().call(call, QDBus::Block, 40000);
}

// Each member of the interface as one line: kind, name, and its arguments
// with names, types and directions in order, so that any difference a
// client could notice shows as a different line.
QStringList interfaceMembers(const QString &xml)
{
    QStringList members;
    QXmlStreamReader reader(xml);
    bool inInterface = false;
    QString member;
    QStringList arguments;
    while (!reader.atEnd()) {
        reader.readNext();
        const QXmlStreamAttributes attributes = reader.attributes();
        const auto name = reader.name();
        if (reader.isStartElement() && name == QLatin1String("interface")) {
            // Each interface start sets or clears the flag, so members of the other interfaces in
            // an introspection reply, such as Properties or Introspectable, are skipped.
            inInterface = attributes.value(QLatin1String("name")) == kInterface;
        } else if (!inInterface) {
            continue;
        } else if (reader.isStartElement() && name == QLatin1String("property")) {
            members << QStringLiteral("property %1 %2 %3")
                           .arg(attributes.value(QLatin1String("name")),
                                attributes.value(QLatin1String("type")),
                                attributes.value(QLatin1String("access")));
        } else if (reader.isStartElement() &&
                   (name == QLatin1String("method") || name == QLatin1String("signal"))) {
            // Arguments collect from here until the matching end element, so each method or signal
            // gets only its own arg elements.
            member = name.toString() + u' ' + attributes.value(QLatin1String("name"));
            arguments.clear();
        } else if (reader.isStartElement() && name == QLatin1String("arg")) {
            // Signal arguments usually carry no direction, and trimmed() drops the leading space
            // this leaves: an empty direction, type s and name id give "s id" rather than " s id".
            arguments << QStringLiteral("%1 %2 %3")
                             .arg(attributes.value(QLatin1String("direction")),
                                  attributes.value(QLatin1String("type")),
                                  attributes.value(QLatin1String("name")))
                             .trimmed();
        } else if (reader.isEndElement() &&
                   (name == QLatin1String("method") || name == QLatin1String("signal"))) {
            // For example, a method Foo with arguments in s id and out b ok gives "method Foo(in s
            // id, out b ok)".
            members << member + u'(' + arguments.join(QStringLiteral(", ")) + u')';
        } else if (reader.isEndElement() && name == QLatin1String("interface")) {
            inInterface = false;
        }
    }
    return members;
}

// Multiset difference: removeOne drops one copy per entry in without, so a member listed twice in
// from but once in without still shows once; the result is sorted, or "(none)" when nothing is
// left.
QString difference(const QStringList &from, const QStringList &without)
{
    QStringList left = from;
    for (const QString &member : without)
        left.removeOne(member);
    left.sort();
    return left.isEmpty() ? QStringLiteral("(none)")
                          : QStringLiteral("\n  ") + left.join(QStringLiteral("\n  "));
}

} // namespace

// The published face of the daemon: started by the bus on demand, and
// exactly the interface its clients are given.
class TestBusContract : public QObject
{
    Q_OBJECT

private:
    // Runs from initTestCase to cleanupTestCase; the daemon is started by this bus, not by the
    // test.
    PrivateSystemBus m_bus;
    QTemporaryDir m_services;
    QTemporaryDir m_home;
    // Snapshot of the daemon's state paths, taken before anything can write to them and restored
    // last in cleanupTestCase.
    std::unique_ptr<SystemFileGuard> m_guard;
    std::unique_ptr<DaemonAptConfigs> m_aptConfigs;

private Q_SLOTS:
    void initTestCase()
    {
        // Created first so that every later step, including the daemon the bus starts, writes only
        // to files that will be restored.
        m_guard = std::make_unique<SystemFileGuard>(DaemonUnderTest::statePaths());
        QVERIFY2(m_guard->isValid(), qPrintable(m_guard->errorString()));
        m_aptConfigs = std::make_unique<DaemonAptConfigs>();
        QVERIFY2(m_aptConfigs->isValid(), qPrintable(m_aptConfigs->errorString()));
        // The installed activation file, started from the build instead.
        QString activation = QString::fromUtf8(TestEnv::readFile(
            TestEnv::binaryDir() + QStringLiteral("/com.tarnwick.daemon.service")));
        // The installed file must start the daemon as root under its systemd unit; only the Exec
        // line is swapped for the built daemon.
        QVERIFY(activation.contains(QStringLiteral("\nUser=root\n")));
        QVERIFY(activation.contains(QStringLiteral("\nSystemdService=tarnwick-daemon.service\n")));
        // The match includes the preceding newline, so the Exec line cannot be the first line,
        // which is why exec must be above zero.
        const qsizetype exec = activation.indexOf(QStringLiteral("\nExec=/"));
        QVERIFY(exec > 0);
        // Replaces from that newline up to, but not including, the next one, so the lines after
        // Exec are kept unchanged.
        activation.replace(exec, activation.indexOf(u'\n', exec + 1) - exec,
                           QStringLiteral("\nExec=") + TestEnv::daemonPath());
        QVERIFY(
            TestEnv::writeFile(m_services.filePath(QStringLiteral("com.tarnwick.daemon.service")),
                               activation.toUtf8()));
        // The bus hands its own environment to what it starts.
        for (const QString &entry : DaemonUnderTest::environment(m_home.path(), false)) {
            // Split at the first '=', so values containing '=' stay whole; the variables must be
            // set before m_bus.start() for the bus to pass them on.
            const qsizetype equals = entry.indexOf(u'=');
            qputenv(entry.left(equals).toUtf8().constData(), entry.mid(equals + 1).toUtf8());
        }
        m_bus.addServiceDirectory(m_services.path());
        // An empty address from start() means the bus did not come up.
        QVERIFY2(!m_bus.start().isEmpty(), qPrintable(m_bus.errorString()));
    }

    void cleanupTestCase()
    {
        // The pid is invalid if the daemon was never started, for example when an earlier test
        // failed before its first call, and then there is nothing to terminate.
        const auto pid = QDBusConnection::systemBus().interface()->servicePid(kService);
        if (pid.isValid() && TestEnv::signalProcess(pid.value(), "tarnwick-daemon", SIGTERM)) {
            // Gone, not just off the bus: the next system test may start a
            // daemon of its own, or refuse to while this one still ends.
            const QString process = QStringLiteral("/proc/%1").arg(pid.value());
            QVERIFY(TestEnv::waitFor([&] { return !QFile::exists(process); }, 30000));
        }
        // The bus stops only after the daemon is gone, then the apt configs go, and the guarded
        // files are restored last, so nothing rewrites them afterwards.
        m_bus.stop();
        m_aptConfigs.reset();
        QVERIFY2(m_guard->restore(), qPrintable(m_guard->errorString()));
    }

    void busStartsTheDaemonOnDemand()
    {
        // The daemon must not be on the bus yet, so a successful reply proves the bus started it
        // on demand.
        QVERIFY(!DaemonUnderTest::isOnBus());
        const QDBusMessage reply =
            callDaemon(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                       {kInterface, QStringLiteral("Version")});
        QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
        // Properties.Get answers with a variant wrapped in QDBusVariant, which has to be unwrapped
        // before the string can be read.
        QCOMPARE(qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().toString(),
                 QStringLiteral("8.0.7.0007"));
    }

    void publishedFileIsWhole()
    {
        const QStringList published = interfaceMembers(QString::fromUtf8(
            TestEnv::readFile(TestEnv::sourceDir() +
                              QStringLiteral("/data/dbus/com.tarnwick.daemon.interface.xml"))));
        // These counts make a truncated or partly broken published file fail here; only properties
        // whose access is read count in the third check.
        QCOMPARE(published.filter(QRegularExpression(QStringLiteral("^method "))).size(), 42);
        QCOMPARE(published.filter(QRegularExpression(QStringLiteral("^signal "))).size(), 19);
        QCOMPARE(published.filter(QRegularExpression(QStringLiteral("^property .* read$"))).size(),
                 3);
    }

    void introspectionMatchesThePublishedFile()
    {
        const QDBusMessage reply = callDaemon(QStringLiteral("org.freedesktop.DBus.Introspectable"),
                                              QStringLiteral("Introspect"));
        QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
        const QStringList running = interfaceMembers(reply.arguments().value(0).toString());
        const QStringList published = interfaceMembers(QString::fromUtf8(
            TestEnv::readFile(TestEnv::sourceDir() +
                              QStringLiteral("/data/dbus/com.tarnwick.daemon.interface.xml"))));
        // Both directions are checked: members the daemon dropped and members it offers without
        // publishing them.
        const QString missing = difference(published, running);
        const QString extra = difference(running, published);
        // In full: the test framework shortens long failure messages.
        if (missing != QLatin1String("(none)") || extra != QLatin1String("(none)"))
            qInfo().noquote() << "published but not offered:" << missing
                              << "\noffered but not published:" << extra;
        QCOMPARE(missing, QStringLiteral("(none)"));
        QCOMPARE(extra, QStringLiteral("(none)"));
    }

    void internalSlotsAreNotOffered_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariantList>("arguments");
        // Each row's arguments match the count and types of that slot's parameters, so the call
        // would reach the slot if it were exported; UnknownMethod therefore shows the name is
        // hidden, not that the signature differs.
        const QString s = QStringLiteral("x");
        QTest::newRow("UpgradePackage")
            << QStringLiteral("UpgradePackage") << QVariantList{s, s, s, s, 0, s};
        QTest::newRow("AptInstallKey") << QStringLiteral("AptInstallKey") << QVariantList{};
        QTest::newRow("StopInstallPackage")
            << QStringLiteral("StopInstallPackage") << QVariantList{s, s};
        QTest::newRow("UpdateSourceDir") << QStringLiteral("UpdateSourceDir") << QVariantList{};
        QTest::newRow("ClearCacheDir") << QStringLiteral("ClearCacheDir") << QVariantList{};
        QTest::newRow("reportMode") << QStringLiteral("reportMode") << QVariantList{s};
        QTest::newRow("reportManualInfo")
            << QStringLiteral("reportManualInfo") << QVariantList{s, s, s};
        QTest::newRow("slotInstallPackageFailed")
            << QStringLiteral("slotInstallPackageFailed") << QVariantList{s, s};
    }

    void internalSlotsAreNotOffered()
    {
        QFETCH(QString, method);
        QFETCH(QVariantList, arguments);
        const QDBusMessage reply = callDaemon(kInterface, method, arguments);
        // The error name is compared rather than just the reply type, so an error raised inside a
        // slot does not pass as hidden.
        QCOMPARE(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"));
    }
};

QTEST_GUILESS_MAIN(TestBusContract)
#include "tst_bus_contract.moc"
