#include "bus_suite_setup.h"
#include "private_system_bus.h"
#include "test_env.h"
#include "utils/process_runner.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QScopeGuard>
#include <QTest>

class TestPrivateSystemBus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Allowed before start() so that policyDecidesWhoOwnsWhichName can own login1 and
        // childProcessesReachTheSameBus finds it owned.
        m_bus.allowService(QStringLiteral("org.freedesktop.login1"));
        // An empty result from start() means the bus did not come up; errorString() then says why.
        QVERIFY2(!m_bus.start().isEmpty(), qPrintable(m_bus.errorString()));
        QVERIFY(QDBusConnection::systemBus().isConnected());
    }

    void policyDecidesWhoOwnsWhichName()
    {
        QDBusConnectionInterface *bus = QDBusConnection::systemBus().interface();
        // This registration is never released, so login1 stays owned for the rest of the suite,
        // which childProcessesReachTheSameBus checks with NameHasOwner.
        const auto standIn = bus->registerService(QStringLiteral("org.freedesktop.login1"));
        QVERIFY2(standIn.isValid(), qPrintable(standIn.error().message()));
        QCOMPARE(standIn.value(), QDBusConnectionInterface::ServiceRegistered);

        // The daemon's own policy file is in force: root may own its name.
        const auto daemon = bus->registerService(QStringLiteral("com.tarnwick.daemon"));
        QVERIFY2(daemon.isValid(), qPrintable(daemon.error().message()));

        // NetworkManager was never allowed on m_bus, so the policy refuses it outright with
        // AccessDenied.
        const auto other = bus->registerService(QStringLiteral("org.freedesktop.NetworkManager"));
        QVERIFY(!other.isValid());
        QCOMPARE(other.error().type(), QDBusError::AccessDenied);
    }

    void believedNamesAreRootsAlone_data()
    {
        QTest::addColumn<QString>("name");
        for (const char *name : {"org.freedesktop.login1", "org.freedesktop.NetworkManager",
                                 "com.velkor.daemon.ChildrenGuard.Account", "com.velkor.daemon.ACL",
                                 "org.velkor.kapla.PackageManager"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }

    // On the bus as the suites start it, open to every user, with the name
    // allowed as they allow it: another user asks for a name whose owner the
    // daemon believes while root's stand-in owns it, and once it has let go.
    void believedNamesAreRootsAlone()
    {
        QFETCH(QString, name);
        // Each row starts a bus of its own as the suites do, so m_bus and the names it allows play
        // no part here.
        BusSuiteSetup suite;
        suite.bus().allowService(name);
        QVERIFY2(suite.startBus(), qPrintable(suite.errorString()));
        // A separate connection named after the service, so the scope guard can drop it by that
        // name even when a check below fails.
        QDBusConnection standIn = QDBusConnection::connectToBus(suite.bus().address(), name);
        const auto disconnect = qScopeGuard([&name] { QDBusConnection::disconnectFromBus(name); });
        QCOMPARE(standIn.interface()->registerService(name).value(),
                 QDBusConnectionInterface::ServiceRegistered);
        // Queued while another owns it: no "do not queue" flag.
        const QStringList request =
            QStringLiteral("--reuid=1 --regid=1 --clear-groups dbus-send --system --print-reply "
                           "--dest=org.freedesktop.DBus /org/freedesktop/DBus "
                           "org.freedesktop.DBus.RequestName string:%1 uint32:0")
                .arg(name)
                .split(u' ');
        // Runs as uid and gid 1 with no groups, given the bus's environment so that dbus-send's
        // --system reaches this private bus.
        const auto whileOwned = TestEnv::runTool("setpriv", request, suite.bus().environment());
        QVERIFY(standIn.interface()->unregisterService(name).value());
        const auto afterwards = TestEnv::runTool("setpriv", request, suite.bus().environment());
        // Both requests must fail, and the bus's denial must quote the asking connection's unique
        // name, which begins with ":".
        for (const AppStore::ProcessResult &asked : {whileOwned, afterwards})
            QVERIFY2(!asked.succeeded() &&
                         asked.errorText().contains(QLatin1String("AccessDenied: Connection \":")),
                     qPrintable(asked.outputText() + asked.errorText()));
    }

    void childProcessesReachTheSameBus()
    {
        AppStore::ProcessSpec spec;
        spec.program = QStringLiteral("dbus-send");
        spec.arguments = {QStringLiteral("--system"),
                          QStringLiteral("--print-reply"),
                          QStringLiteral("--dest=org.freedesktop.DBus"),
                          QStringLiteral("/org/freedesktop/DBus"),
                          QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                          QStringLiteral("string:org.freedesktop.login1")};
        // Extend keeps the test's own environment and adds the bus's entries, so --system resolves
        // to this bus.
        spec.environmentMode = AppStore::ProcessSpec::Environment::Extend;
        spec.environment = m_bus.environment();
        const AppStore::ProcessResult result = AppStore::ProcessRunner::run(spec);
        QVERIFY2(result.succeeded(), qPrintable(result.errorText()));
        QVERIFY2(result.outputText().contains(QLatin1String("boolean true")),
                 qPrintable(result.outputText()));
    }

    void stopEndsTheBus()
    {
        m_bus.stop();
        // The disconnect arrives asynchronously, so the event loop spins for up to 5 s until
        // systemBus() reports it.
        QVERIFY(TestEnv::waitFor([] { return !QDBusConnection::systemBus().isConnected(); }, 5000));
    }

private:
    PrivateSystemBus m_bus;
};

QTEST_GUILESS_MAIN(TestPrivateSystemBus)
#include "tst_private_system_bus.moc"
