#include "bus_suite_setup.h"
#include "other_user_client.h"
#include "test_env.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <csignal>
#include <memory>
#include <vector>

using AppStore::ProcessRunner;

namespace {

// A quarter of what the system bus lets a connection have queued, so that
// the case stays light; the daemon's own share lies below.
constexpr int kBusQueueBytes = 32 * 1024 * 1024;
// Far above what the daemon needs, far below what it would take to keep
// every answer its callers leave unread.
constexpr qint64 kMemoryBoundKiB = 200 * 1024;
// Far above what any other caller queued for the daemon.
constexpr qint64 kBroadcastBytes = 8 * 1024 * 1024;
const QString kNmPath = QStringLiteral("/org/freedesktop/NetworkManager");

// The match rules of connection, or of every connection, as the bus tells
// root.
QStringList matchRules(const QString &connection = {})
{
    const QDBusMessage answer = TestEnv::call(
        QDBusConnection::systemBus(),
        QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus.Debug.Stats"), QStringLiteral("GetAllMatchRules")),
        10000);
    const auto all = qdbus_cast<QMap<QString, QStringList>>(answer.arguments().value(0));
    QStringList rules = all.value(connection);
    for (auto each = all.cbegin(); connection.isEmpty() && each != all.cend(); ++each)
        rules += each.value();
    return rules;
}

bool isStopped(qint64 pid)
{
    const QByteArray stat = TestEnv::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    return stat.mid(stat.lastIndexOf(')') + 2, 1) == "T";
}

} // namespace

// The real daemon on a bus with lowered queue limits: a user not at the seat
// whose many connections never read their answers holds up no one.
class TestBusUnread : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_suite.guardFiles(), qPrintable(m_suite.errorString()));
        m_suite.bus().addPolicy(QStringLiteral("<limit name=\"max_incoming_bytes\">%1</limit>"
                                               "<limit name=\"max_outgoing_bytes\">%1</limit>")
                                    .arg(kBusQueueBytes));
        QVERIFY2(m_suite.startBus(), qPrintable(m_suite.errorString()));
        m_other = std::make_unique<OtherUserClient>(m_suite.bus());
        QVERIFY(m_other->isValid());
        // Not reported yet: the hardware report watches for the network
        // manager's news.
        QFile::remove(QStringLiteral("/var/lib/tarnwick-daemon/appstore.db"));
        QVERIFY2(m_suite.startDaemon(), qPrintable(m_suite.errorString()));
    }

    void cleanupTestCase() { QVERIFY2(m_suite.stop(), qPrintable(m_suite.errorString())); }

    // Forty connections each ask for 128 introspections, as many as the bus
    // lets one wait for, and stop reading: what they leave unread would
    // pass what the bus holds for the daemon. Root is answered while they
    // stay.
    void unreadAnswersHoldUpNoOne()
    {
        std::vector<std::unique_ptr<ProcessRunner>> readers;
        for (int i = 0; i < 40; ++i) {
            readers.push_back(std::make_unique<ProcessRunner>());
            QVERIFY(readers.back()->start(m_other->spec(
                1, {QStringLiteral("--stop"), QStringLiteral("--send"), QStringLiteral("128"),
                    QStringLiteral("org.freedesktop.DBus.Introspectable.Introspect")})));
        }
        QVERIFY(TestEnv::waitFor(
            [&] {
                for (const auto &reader : readers)
                    if (!isStopped(reader->processId()))
                        return false;
                return true;
            },
            60000 * TestEnv::slowdown()));
        for (int probe = 0; probe < 4; ++probe) {
            QTest::qWait(250);
            const QDBusMessage reply =
                TestEnv::call(QDBusConnection::systemBus(),
                              DaemonUnderTest::methodCall(QStringLiteral("GetAgreeState")),
                              5000 * TestEnv::slowdown());
            QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
        }
        const qint64 resident = m_suite.daemon().residentKiB();
        for (const auto &reader : readers) {
            TestEnv::signalChild(*reader, SIGKILL);
            TestEnv::signalChild(*reader, SIGCONT);
        }
        QVERIFY2(resident > 0 && (resident < kMemoryBoundKiB || TestEnv::slowdown() > 1),
                 qPrintable(QString::number(resident)));
    }

    // An answer about another path than the daemon's object would repeat
    // the path, as long as the caller made it: such calls are the bus's to
    // refuse. The root of the tree may still be looked at, and the object's
    // own refusals repeat no long text.
    void noAnswerRepeatsALongText()
    {
        const auto call = [this](const QString &path, const QStringList &methodAndArguments,
                                 const QString &command = QStringLiteral("call")) {
            AppStore::ProcessSpec gdbus;
            gdbus.program = QStringLiteral("setpriv");
            gdbus.arguments =
                QStringList{QStringLiteral("--reuid=1"),
                            QStringLiteral("--regid=1"),
                            QStringLiteral("--clear-groups"),
                            QStringLiteral("gdbus"),
                            command,
                            QStringLiteral("--system"),
                            QStringLiteral("--dest=com.tarnwick.daemon"),
                            QStringLiteral("--object-path=") + path} +
                (command == QLatin1String("call") ? QStringList{"--method"} : QStringList()) +
                methodAndArguments;
            gdbus.environmentMode = AppStore::ProcessSpec::Environment::Extend;
            gdbus.environment = m_suite.bus().environment();
            return ProcessRunner::run(gdbus);
        };
        const QString longText(100000, u'a');
        const AppStore::ProcessResult otherPath =
            call(u'/' + longText, {QStringLiteral("com.tarnwick.daemon.interface.GetAgreeState")});
        QVERIFY2(otherPath.errorText().contains(QLatin1String("AccessDenied")),
                 qPrintable(otherPath.errorText().left(300)));
        QVERIFY(call(QStringLiteral("/"),
                     {QStringLiteral("org.freedesktop.DBus.Introspectable.Introspect")})
                    .outputText()
                    .contains(QLatin1String("appstore")));
        // Introspection with the properties' values, as a user's tools show it.
        QVERIFY(call(QStringLiteral("/appstore"), {}, QStringLiteral("introspect"))
                    .outputText()
                    .contains(QLatin1String("Version = '8.0.7.0007'")));
        const AppStore::ProcessResult property = call(
            QStringLiteral("/appstore"),
            {QStringLiteral("org.freedesktop.DBus.Properties.Get"), longText, QStringLiteral("x")});
        QVERIFY2(property.errorText().contains(QLatin1String("UnknownInterface")) &&
                     property.errorText().size() < 1000,
                 qPrintable(property.errorText().left(300)));
    }

    // The bus itself refuses every call of a user that the daemon does not
    // publish, and lets through each published method, whose call with a
    // wrong signature the daemon then refuses; a published property is not
    // the caller's to set.
    void busLetsThroughWhatIsPublished_data()
    {
        QTest::addColumn<QStringList>("call");
        QTest::addColumn<QString>("error");
        const QString published = QString::fromUtf8(TestEnv::readFile(
            TestEnv::sourceDir() + QStringLiteral("/data/dbus/com.tarnwick.daemon.interface.xml")));
        QRegularExpressionMatchIterator methods =
            QRegularExpression(QStringLiteral("<method name=\"([^\"]+)\"")).globalMatch(published);
        QSet<QString> names;
        while (methods.hasNext())
            names.insert(methods.next().captured(1));
        QVERIFY(names.size() > 30);
        const QString denied = QStringLiteral("AccessDenied");
        const QString wrong = QStringLiteral("UnknownMethod");
        for (const QString &name : std::as_const(names))
            QTest::newRow(qPrintable(name))
                << QStringList{name, "x:1"}
                << (name == QLatin1String("SlotPackageOperationFromHook") ? denied : wrong);
        QTest::newRow("unknown member") << QStringList{"GetAgreeStat", "x:1"} << denied;
        QTest::newRow("Peer.Ping") << QStringList{"org.freedesktop.DBus.Peer.Ping"} << denied;
        QTest::newRow("Properties.Get")
            << QStringList{"org.freedesktop.DBus.Properties.Get", "x:1"} << wrong;
        QTest::newRow("Peer.Ping of /")
            << QStringList{"--path", "/", "org.freedesktop.DBus.Peer.Ping"} << denied;
        QTest::newRow("Properties.GetAll of /")
            << QStringList{"--path", "/", "org.freedesktop.DBus.Properties.GetAll", "s:"} << denied;
        QTest::newRow("Properties.Set of Version")
            << QStringList{"org.freedesktop.DBus.Properties.Set", "s:com.tarnwick.daemon.interface",
                           "s:Version", "vs:9"}
            << QStringLiteral("PropertyReadOnly");
    }

    void busLetsThroughWhatIsPublished()
    {
        QFETCH(QStringList, call);
        QFETCH(QString, error);
        const QString answer = m_other->run(2, call).outputText();
        QVERIFY2(answer.startsWith(QStringLiteral("error: org.freedesktop.DBus.Error.") + error),
                 qPrintable(answer));
    }

    // The daemon listens to no user's signal on any of its connections, found
    // by its process as any user can: the bus refuses one addressed to each,
    // of the daemon's interface or another, and a broadcast where the
    // hardware report waits for the network manager's news reaches none of
    // them; each watch names its sender. Root's signals get through.
    void busTakesSignalsOfRootOnly()
    {
        QVERIFY(TestEnv::waitFor([] { return matchRules().join(u' ').contains(kNmPath); },
                                 60000 * TestEnv::slowdown()));
        const QString user =
            m_other->run(65534, {QStringLiteral("--signal"), QString::number(kBroadcastBytes)})
                .outputText();
        QVERIFY2(user.contains(QLatin1String("refused 4 of 4")), qPrintable(user));
        QRegularExpressionMatchIterator connections =
            QRegularExpression(QStringLiteral("connection (\\S+)")).globalMatch(user);
        while (connections.hasNext()) {
            const QString name = connections.next().captured(1);
            const QVariantMap stats = PrivateSystemBus::statsOf(name);
            QVERIFY2(
                stats.value(QStringLiteral("PeakOutgoingBytes"), kBroadcastBytes).toLongLong() <
                    kBroadcastBytes,
                qPrintable(name));
            // Only the bus library's own word of a closed connection, which
            // the bus never passes on from a peer, names no sender.
            for (const QString &rule : matchRules(name))
                QVERIFY2(rule.contains(QLatin1String("sender=")) ||
                             rule.contains(QLatin1String("'/org/freedesktop/DBus/Local'")),
                         qPrintable(rule));
        }
        const QString root = m_other->run(0, {QStringLiteral("--signal")}).outputText();
        QVERIFY2(root.contains(QLatin1String("refused 0 of 4")), qPrintable(root));
    }

private:
    BusSuiteSetup m_suite;
    std::unique_ptr<OtherUserClient> m_other;
};

QTEST_GUILESS_MAIN(TestBusUnread)
#include "tst_bus_unread.moc"
