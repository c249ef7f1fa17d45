#include "bus_suite_setup.h"
#include "other_user_client.h"
#include "test_env.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

using AppStore::ProcessRunner;

namespace {

QDBusMessage method(const QString &name, const QVariantList &arguments = {})
{
    return DaemonUnderTest::methodCall(name, arguments);
}

// How long root waits for an answer (a plain build of the daemon), not
// counting the longest wait for a processor of one daemon thread and of one
// bus thread: on a machine busy with other work the daemon, at nice 10,
// waits for seconds behind the flood's callers at nice 0, and that is the
// machine's doing. A daemon held up by its callers, deaf for half a minute,
// sleeps meanwhile and does not answer within it.
constexpr int kAnswerLimitMs = 20000;
// How long a probe's call itself may wait, so that the machine's part can be
// told apart from the daemon's.
constexpr int kProbeCallLimitMs = 120000;
// The daemon's memory once the load has gone, far above what it needs and
// far below what a queue that kept growing would take; a sanitized build
// keeps freed memory aside and is not held to it.
constexpr qint64 kMemoryBoundKiB = 200 * 1024;
// What the bus may hold of the daemon's answers to one user that does not
// read: its share, what the bus holds before the daemon looks at its callers
// one by one, the bus's own header fields.
constexpr qint64 kUnreadBoundBytes = 24 * 1024 * 1024;
// nobody sits at the seat; uids 1 to 4 are other users.
constexpr uid_t kSeatUid = 65534;
const QString kStoreQuery = QStringLiteral("/store-dist-app/getAppBriefInfo");

// How long each of pid's threads has run and waited for a processor so far,
// in ns: whether a slow answer was the daemon's own doing or the machine's.
struct ProcessorTimes
{
    QHash<QString, QPair<qint64, qint64>> threads; // ran, waited

    static ProcessorTimes of(qint64 pid)
    {
        ProcessorTimes times;
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
        for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QList<QByteArray> fields =
                TestEnv::readFile(tasks.filePath(task + QStringLiteral("/schedstat"))).split(' ');
            times.threads.insert(task,
                                 {fields.value(0).toLongLong(), fields.value(1).toLongLong()});
        }
        return times;
    }

    // Since earlier, in ms: the time all threads ran, all waited, and the
    // longest wait of one thread. An answer passes a few of them in turn, so
    // the longest wait is the part of its delay surely the machine's, while
    // the sum counts threads that had nothing to do with it.
    QList<qint64> since(const ProcessorTimes &earlier) const
    {
        qint64 ran = 0;
        qint64 waited = 0;
        qint64 longest = 0;
        for (auto it = threads.constBegin(); it != threads.constEnd(); ++it) {
            const QPair<qint64, qint64> start = earlier.threads.value(it.key());
            ran += it->first - start.first;
            waited += it->second - start.second;
            longest = std::max(longest, it->second - start.second);
        }
        return {ran / 1000000, waited / 1000000, longest / 1000000};
    }
};

} // namespace

// The real daemon under the load of local users who are not at the seat, on
// a bus with the system bus's limits: root is answered, neither refused nor
// left without an answer, throughout and once they have gone, however they
// mix their calls.
class TestBusLoad : public QObject
{
    Q_OBJECT

private:
    BusSuiteSetup m_suite;
    DaemonUnderTest &m_daemon = m_suite.daemon();
    std::unique_ptr<OtherUserClient> m_other;

    // Root's "GetAgreeState" every 250 ms while busy() holds, then once more:
    // each is answered, none refused or left without an answer. With
    // seatUserToo, every fourth is the seat user's long call on a fresh
    // connection, answered as soon.
    void probeRootWhile(const std::function<bool()> &busy, bool seatUserToo = false)
    {
        const int limitMs = kAnswerLimitMs * TestEnv::slowdown();
        int probes = 0;
        QString slowest;
        qint64 slowestMs = std::numeric_limits<qint64>::min();
        do {
            QTest::qWait(250);
            const qint64 bus = m_suite.bus().processId();
            const ProcessorTimes before = ProcessorTimes::of(m_daemon.processId());
            const ProcessorTimes busBefore = ProcessorTimes::of(bus);
            QElapsedTimer timer;
            timer.start();
            QString answer;
            if (seatUserToo && probes % 4 == 3)
                answer = m_other
                             ->run(kSeatUid, {QStringLiteral("GetLocalPackageInfo"),
                                              QStringLiteral("s:dpkg")})
                             .outputText();
            else if (const QDBusMessage reply = TestEnv::call(
                         QDBusConnection::systemBus(), method(QStringLiteral("GetAgreeState")),
                         kProbeCallLimitMs * TestEnv::slowdown());
                     reply.type() == QDBusMessage::ReplyMessage)
                answer = QStringLiteral("reply:");
            else
                answer = reply.errorMessage();
            ++probes;
            const qint64 tookMs = timer.elapsed();
            const QList<qint64> daemon = ProcessorTimes::of(m_daemon.processId()).since(before);
            const QList<qint64> busTimes = ProcessorTimes::of(bus).since(busBefore);
            const qint64 machineMs = daemon[2] + busTimes[2];
            const QString told =
                QStringLiteral("probe %1: %2 after %3 ms; meanwhile the daemon ran %4 ms and "
                               "waited %5 ms for a processor (one thread at most %6 ms), the bus "
                               "ran %7 ms and waited %8 ms")
                    .arg(probes)
                    .arg(answer.left(200))
                    .arg(tookMs)
                    .arg(daemon[0])
                    .arg(daemon[1])
                    .arg(daemon[2])
                    .arg(busTimes[0])
                    .arg(busTimes[1]);
            if (tookMs - machineMs > slowestMs) {
                slowestMs = tookMs - machineMs;
                slowest = told;
            }
            QVERIFY2(answer.startsWith(QLatin1String("reply:")) && tookMs - machineMs < limitMs,
                     qPrintable(told));
        } while (busy());
        qInfo("slowest %s", qPrintable(slowest));
    }

    // The clients of uid, each with its arguments, started side by side.
    std::vector<std::unique_ptr<ProcessRunner>> startClients(uid_t uid,
                                                             const QList<QStringList> &runs)
    {
        std::vector<std::unique_ptr<ProcessRunner>> clients;
        for (const QStringList &arguments : runs) {
            clients.push_back(std::make_unique<ProcessRunner>());
            if (!clients.back()->start(m_other->spec(uid, arguments)))
                qWarning() << "not started:" << clients.back()->result().errorText();
        }
        return clients;
    }

    static bool anyRuns(const std::vector<std::unique_ptr<ProcessRunner>> &clients)
    {
        for (const auto &client : clients)
            if (client->isRunning())
                return true;
        return false;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_suite.guardFiles({QStringLiteral("/etc/velkor/velkor-app-store")}),
                 qPrintable(m_suite.errorString()));
        QVERIFY2(m_suite.startStore(), qPrintable(m_suite.errorString()));
        QVERIFY2(m_suite.startBus(QStringLiteral("seat"), kSeatUid),
                 qPrintable(m_suite.errorString()));
        m_other = std::make_unique<OtherUserClient>(m_suite.bus());
        QVERIFY(m_other->isValid());
        QVERIFY2(m_suite.startDaemon(), qPrintable(m_suite.errorString()));
    }

    void cleanupTestCase() { QVERIFY2(m_suite.stop(), qPrintable(m_suite.errorString())); }

    // One user's open queries over several connections, each of which runs
    // a tool or reads the published list: the log grows by a few lines.
    void openQueriesOfOneUserWriteAFewLines()
    {
        // The callers' lines: the tool runs of the shared queries are the
        // daemon's own, one at a time, more of them on a busy machine.
        const auto logged = [this] {
            qsizetype bytes = 0;
            for (const QString &line : m_daemon.logLines())
                if (!line.contains(QLatin1String("/process_runner.cpp:")))
                    bytes += line.size() + 1;
            return bytes;
        };
        // The start-up work's lines first.
        for (qsizetype seen = -1; seen != m_daemon.logLines().size();) {
            seen = m_daemon.logLines().size();
            QTest::qWait(2000);
        }
        const qsizetype before = logged();
        const qsizetype firstLine = m_daemon.logLines().size();
        QList<QStringList> queries;
        for (int i = 0; i < 4; ++i) {
            queries << QStringList{QStringLiteral("--await"), QStringLiteral("--send"),
                                   QStringLiteral("64"),
                                   QStringLiteral("GetLocalOnTheShelvesAppInfo")};
            queries << QStringList{QStringLiteral("--await"), QStringLiteral("--send"),
                                   QStringLiteral("64"), QStringLiteral("GetLocalPackageInfo"),
                                   QStringLiteral("s:dpkg")};
        }
        const auto clients = startClients(1, queries);
        QVERIFY(TestEnv::waitFor([&] { return !anyRuns(clients); }, 120000));
        for (const auto &client : clients)
            QVERIFY2(client->result().outputText().contains(
                         QLatin1String("answers: 64 replies, 0 unanswered\n")),
                     qPrintable(client->result().outputText()));
        QTest::qWait(500);
        const qsizetype grown = logged() - before;
        QVERIFY2(grown < 4096, qPrintable(m_daemon.logLines().mid(firstLine, 20).join(u'\n')));
    }

    // A fresh connection's first call is refused for its size; the next calls
    // of that connection are answered as if it had not come.
    void refusedFirstCallLeavesNothingBehind()
    {
        QDBusConnection fresh =
            QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("fresh"));
        const QDBusMessage huge =
            TestEnv::call(fresh,
                          method(QStringLiteral("GetPackageLatestList"),
                                 {QStringList(1000, QString(9000, u'a')), false}),
                          5000);
        QCOMPARE(huge.errorName(), QStringLiteral("org.freedesktop.DBus.Error.LimitsExceeded"));
        const QDBusMessage later = TestEnv::call(
            fresh, method(QStringLiteral("GetLocalPackageInfo"), {QStringLiteral("dpkg")}), 5000);
        QVERIFY2(later.arguments().value(0).toString().contains(QLatin1String("dpkg")),
                 qPrintable(later.errorMessage()));
        QCOMPARE(TestEnv::call(fresh, method(QStringLiteral("GetAgreeState")),
                               kAnswerLimitMs * TestEnv::slowdown())
                     .type(),
                 QDBusMessage::ReplyMessage);
    }

    // A user's share is counted in the bytes its calls took on the wire: a
    // list of three-byte characters beyond it is refused, one of ASCII
    // within it is worked, though their decoded forms are the other way
    // round.
    void sharesAreCountedOnTheWire()
    {
        QDBusConnection fresh =
            QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("wire"));
        const auto ask = [&fresh](QChar character, int length) {
            return TestEnv::call(fresh,
                                 method(QStringLiteral("GetPackageLatestList"),
                                        {QStringList(1000, QString(length, character)), false}),
                                 20000);
        };
        QCOMPARE(ask(QChar(0x4e00), 3300).errorName(),
                 QStringLiteral("org.freedesktop.DBus.Error.LimitsExceeded"));
        const QDBusMessage ascii = ask(u'a', 5000);
        QVERIFY2(ascii.type() == QDBusMessage::ReplyMessage, qPrintable(ascii.errorMessage()));
    }

    // A fresh connection reads the published list and changes it without
    // waiting: the read is worked first and does not see the change.
    void oneSendersCallsRunInTheirOrder()
    {
        QDBusConnection fresh =
            QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("order"));
        const QString record =
            QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("package_name"),
                                                         QStringLiteral("twk-test-order")}})
                                  .toJson(QJsonDocument::Compact));
        const QDBusPendingCall read =
            fresh.asyncCall(method(QStringLiteral("GetLocalOnTheShelvesAppInfo")));
        const QDBusPendingCall change = fresh.asyncCall(
            method(QStringLiteral("OperateLocalOnTheShelvesAppDb"), {0, QStringList{record}}));
        QVERIFY(TestEnv::waitFor([&] { return read.isFinished() && change.isFinished(); }, 10000));
        QCOMPARE(change.reply().type(), QDBusMessage::ReplyMessage);
        QVERIFY(!read.reply().arguments().value(0).toStringList().join(u' ').contains(
            QLatin1String("twk-test-order")));
        const QDBusMessage after =
            TestEnv::call(fresh, method(QStringLiteral("GetLocalOnTheShelvesAppInfo")), 10000);
        QVERIFY(after.arguments().value(0).toStringList().join(u' ').contains(
            QLatin1String("twk-test-order")));
    }

    // Three users, each within its share: slow calls, then a list of names
    // of three-byte characters that is beyond a share on the wire (though
    // not in its decoded form).
    void usersWithinTheirSharesLeaveRootAnswered()
    {
        const QString names = m_other->writeReadable(
            QStringLiteral("wide-names"),
            QByteArray(QString(8380, QChar(0x4e00)).toUtf8() + '\n').repeated(1000));
        QList<QStringList> slow;
        QList<QStringList> big;
        for (int user = 0; user < 3; ++user) {
            slow << QStringList{QStringLiteral("--await"), QStringLiteral("--send"),
                                QStringLiteral("100"), QStringLiteral("GetLocalPackageList")};
            big << QStringList{QStringLiteral("--await"),
                               QStringLiteral("--send"),
                               QStringLiteral("1"),
                               QStringLiteral("GetPackageLatestList"),
                               QStringLiteral("aslines:") + names,
                               QStringLiteral("b:false")};
        }
        std::vector<std::unique_ptr<ProcessRunner>> clients;
        for (uid_t uid = 1; uid <= 3; ++uid) {
            auto slowOnes = startClients(uid, {slow.at(int(uid) - 1)});
            auto bigOnes = startClients(uid, {big.at(int(uid) - 1)});
            for (auto *runs : {&slowOnes, &bigOnes})
                for (auto &client : *runs)
                    clients.push_back(std::move(client));
        }
        probeRootWhile([&] { return anyRuns(clients); });
        if (QTest::currentTestFailed())
            return;
        for (const auto &client : clients)
            if (client->result().outputText().contains(QLatin1String("Limits")))
                return;
        QFAIL("no list beyond a share was refused");
    }

    // One user not at the seat: two connections listen to the daemon's
    // signals and never read, four flood open calls whose every answer is
    // announced to all. Root is answered throughout and once they have gone,
    // the daemon's memory is back within a bound, and a listener that reads
    // learnt each answer about once a second.
    void listenersThatNeverReadAndAFloodLeaveNothingStuck()
    {
        const auto listeners = startClients(1, {{QStringLiteral("--listen")},
                                                {QStringLiteral("--listen")},
                                                {QStringLiteral("--watch")}});
        QVERIFY(TestEnv::waitFor(
            [&] {
                return std::all_of(listeners.cbegin(), listeners.cend(), [](const auto &listener) {
                    return listener->result().outputText().contains(QLatin1String("listening"));
                });
            },
            10000));
        const QStringList flood{QStringLiteral("--flood"), QStringLiteral("1000000"),
                                QStringLiteral("5")};
        const auto flooders =
            startClients(1, {flood + QStringList{QStringLiteral("GetConfigByNodeName"),
                                                 QStringLiteral("s:agreeSign")},
                             flood + QStringList{QStringLiteral("GetConfigByNodeName"),
                                                 QStringLiteral("s:agreeSign")},
                             flood + QStringList{QStringLiteral("getLocalUpgradeCheckStatus")},
                             flood + QStringList{QStringLiteral("IsQSMainBoard")}});
        probeRootWhile([&] { return anyRuns(flooders); });
        if (QTest::currentTestFailed())
            return;
        for (const auto &listener : listeners) {
            TestEnv::signalChild(*listener, SIGKILL);
            TestEnv::signalChild(*listener, SIGCONT);
        }
        const AppStore::ProcessResult reading = listeners.back()->waitForFinished();
        for (const QLatin1String signal : {QLatin1String("sigConfigNodeStatusChanged"),
                                           QLatin1String("sigGetLocalUpgradeCheckStatus"),
                                           QLatin1String("sigGetIsQSMotherBoard")}) {
            const qsizetype announced =
                reading.outputText().count(QLatin1String("signal ") + signal + u'\n');
            QVERIFY2(announced > 0 && announced < 20,
                     qPrintable(signal + u' ' + QString::number(announced)));
        }
        QTest::qWait(1000);
        probeRootWhile([] { return false; });
        if (QTest::currentTestFailed())
            return;
        const qint64 resident = m_daemon.residentKiB();
        QVERIFY2(resident > 0 && (resident < kMemoryBoundKiB || TestEnv::slowdown() > 1),
                 qPrintable(QString::number(resident)));
    }

    // One user floods the introspection, which costs nothing to answer,
    // without asking for answers: root is answered throughout, and what the
    // daemon read of the flood and has not yet worked stays bounded.
    void introspectionFloodLeavesRootAnswered()
    {
        QList<QStringList> floods;
        for (int i = 0; i < 4; ++i)
            floods << QStringList{QStringLiteral("--flood"), QStringLiteral("10000000"),
                                  QStringLiteral("10"),
                                  QStringLiteral("org.freedesktop.DBus.Introspectable.Introspect")};
        const auto flooders = startClients(1, floods);
        qint64 peak = 0;
        probeRootWhile([&] {
            peak = std::max(peak, m_daemon.residentKiB());
            return anyRuns(flooders);
        });
        QVERIFY2(peak > 0 && (peak < kMemoryBoundKiB || TestEnv::slowdown() > 1),
                 qPrintable(QString::number(peak)));
    }

    // Four users not at the seat each keep their share held: a latest list
    // that waits for the store holds up their thread, their other calls
    // wait behind it. Root's checked call and the seat user's long call, on
    // fresh connections, are taken all the same.
    void usersHoldingTheirSharesLeaveRootRoom()
    {
        LocalHttpsServer::Route stalled;
        stalled.body = "{}";
        stalled.stallSeconds = 60;
        QVERIFY(m_suite.store().setRoute(kStoreQuery, stalled));
        QStringList names;
        for (int i = 0; i < 1000; ++i)
            names << QStringLiteral("twk-test-held%1").arg(i);
        const QString namesFile =
            m_other->writeReadable(QStringLiteral("held-names"), names.join(u'\n').toUtf8());
        std::vector<std::unique_ptr<ProcessRunner>> holders;
        const auto hold = [&](uid_t uid, const QStringList &arguments) {
            for (auto &holder : startClients(uid, {arguments}))
                holders.push_back(std::move(holder));
        };
        const qsizetype asked = m_suite.store().requestLog().size();
        for (uid_t uid = 1; uid <= 4; ++uid)
            hold(uid, {QStringLiteral("--hold"), QStringLiteral("--send"), QStringLiteral("1"),
                       QStringLiteral("GetPackageLatestList"),
                       QStringLiteral("aslines:") + namesFile, QStringLiteral("b:false")});
        QVERIFY(TestEnv::waitFor([&] { return m_suite.store().requestLog().size() >= asked + 4; },
                                 60000 * TestEnv::slowdown()));
        for (uid_t uid = 1; uid <= 4; ++uid)
            for (int connection = 0; connection < 8; ++connection)
                hold(uid,
                     {QStringLiteral("--hold"), QStringLiteral("--send"), QStringLiteral("128"),
                      QStringLiteral("GetLocalPackageInfo"), QStringLiteral("s:twk-test-none")});
        // Each user's share is full once a call more of it is refused.
        QString answer;
        for (uid_t uid = 1; uid <= 4; ++uid)
            QVERIFY2(TestEnv::waitFor(
                         [&] {
                             answer =
                                 m_other->run(uid, {QStringLiteral("WakeUpDaemon")}).outputText();
                             return answer.contains(QLatin1String("LimitsExceeded"));
                         },
                         60000 * TestEnv::slowdown()),
                     qPrintable(QString::number(uid) + u' ' + answer.left(200)));
        const QDBusMessage root = TestEnv::call(
            QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("kept")),
            method(QStringLiteral("WakeUpDaemon")), kAnswerLimitMs * TestEnv::slowdown());
        const QString seatUser =
            m_other
                ->run(kSeatUid, {QStringLiteral("GetLocalPackageInfo"), QStringLiteral("s:dpkg")})
                .outputText();
        // The lists end at once, and the held calls are worked.
        LocalHttpsServer::Route gone;
        gone.drop = true;
        m_suite.store().setRoute(kStoreQuery, gone);
        for (const auto &holder : holders)
            holder->kill();
        QVERIFY2(root.type() == QDBusMessage::ReplyMessage, qPrintable(root.errorMessage()));
        QVERIFY2(seatUser.contains(QLatin1String("reply:")) &&
                     seatUser.contains(QLatin1String("dpkg")),
                 qPrintable(seatUser.left(200)));
        QVERIFY(TestEnv::waitFor(
            [&] {
                return !m_other->run(1, {QStringLiteral("WakeUpDaemon")})
                            .outputText()
                            .contains(QLatin1String("LimitsExceeded"));
            },
            120000 * TestEnv::slowdown()));
    }

    // 100,000 calls of a method that checks its caller, from a user not at
    // the seat: each is refused, and none holds up root.
    void refusedCheckedCallsHoldUpNoOne()
    {
        QList<QStringList> floods;
        for (int i = 0; i < 8; ++i)
            floods << QStringList{
                QStringLiteral("--flood"),    QStringLiteral("12500"),
                QStringLiteral("30"),         QStringLiteral("SetConfigByNodeName"),
                QStringLiteral("s:onNotice"), QStringLiteral("s:7")};
        const auto flooders = startClients(1, floods);
        probeRootWhile([&] { return anyRuns(flooders); });
        if (QTest::currentTestFailed())
            return;
        const QDBusMessage notice = QDBusConnection::systemBus().call(
            method(QStringLiteral("GetConfigByNodeName"), {QStringLiteral("onNotice")}));
        QVERIFY(notice.arguments().value(0).toString() != QLatin1String("7"));
        // The same call, answered: a refusal, not a flood that never came.
        const AppStore::ProcessResult asked =
            m_other->run(1, {QStringLiteral("SetConfigByNodeName"), QStringLiteral("s:onNotice"),
                             QStringLiteral("s:7")});
        QVERIFY2(asked.outputText().contains(QLatin1String("AccessDenied")),
                 qPrintable(asked.outputText()));
    }

    void answersLeftUnreadHoldUpNoOne_data()
    {
        QTest::addColumn<bool>("longPath");
        QTest::addColumn<int>("connections");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QStringList>("call");
        const QString introspect = QStringLiteral("org.freedesktop.DBus.Introspectable.Introspect");
        QTest::newRow("refusals") << false << 6 << 45 << QStringList{"WakeUpDaemon"};
        QTest::newRow("refusals, long path") << true << 2 << 15 << QStringList{"WakeUpDaemon"};
        QTest::newRow("introspection") << false << 16 << 20 << QStringList{introspect};
        // Each road of an answer that Qt or the bus library would give by
        // itself: the bus refuses the first two, the daemon the others.
        QTest::newRow("unknown member") << false << 3 << 10 << QStringList{"GetAgreeStat"};
        QTest::newRow("Peer.Ping")
            << false << 3 << 15 << QStringList{"org.freedesktop.DBus.Peer.Ping"};
        QTest::newRow("wrong signature") << false << 3 << 30 << QStringList{"GetLocalPackageInfo"};
        QTest::newRow("refused text argument")
            << false << 3 << 30 << QStringList{"GetConfigByNodeName", "s:none"};
        QTest::newRow("Introspect of /")
            << false << 3 << 30 << QStringList{"--path", "/", introspect};
        QTest::newRow("unknown property")
            << false << 3 << 30
            << QStringList{"org.freedesktop.DBus.Properties.Get", "s:com.tarnwick.daemon.interface",
                           "s:none"};
    }

    // A user not at the seat calls on connections that never read: checked
    // calls, each refused, the introspection, a big answer, and every call
    // that is refused. Root and the seat's user are answered throughout,
    // behind a bounded part of its answers, and what the bus holds of the
    // daemon's stays within about a user's share; a refusal repeats a
    // bounded part of the caller's program path, however long.
    void answersLeftUnreadHoldUpNoOne()
    {
        QFETCH(bool, longPath);
        QFETCH(int, connections);
        QFETCH(int, seconds);
        QFETCH(QStringList, call);
        const OtherUserClient client(m_suite.bus(), longPath);
        QVERIFY(client.isValid());
        std::vector<std::unique_ptr<ProcessRunner>> senders;
        for (int i = 0; i < connections; ++i)
            senders.push_back(
                client.start(1, QStringList{QStringLiteral("--unread"), QStringLiteral("100"),
                                            QStringLiteral("10"), QString::number(seconds)} +
                                    call));
        QElapsedTimer attack;
        attack.start();
        qint64 held = 0;
        QString untold;
        probeRootWhile(
            [&] {
                const QVariantMap stats =
                    PrivateSystemBus::statsOf(QStringLiteral("com.tarnwick.daemon"), &untold);
                held = qMax(held, stats.value(QStringLiteral("IncomingBytes")).toLongLong());
                return !stats.isEmpty() && attack.elapsed() < 1000 * seconds &&
                       held < kUnreadBoundBytes;
            },
            true);
        for (const auto &sender : senders)
            sender->closeWriteChannel();
        QVERIFY2(untold.isEmpty(), qPrintable(QStringLiteral("no figures: ") + untold));
        QVERIFY2(held < kUnreadBoundBytes, qPrintable(QString::number(held)));
        // Once the calls they left held are answered.
        QString refusal;
        QVERIFY2(TestEnv::waitFor(
                     [&] {
                         refusal = client.run(1, {QStringLiteral("WakeUpDaemon")}).outputText();
                         return refusal.contains(QLatin1String("AccessDenied"));
                     },
                     60000 * TestEnv::slowdown()),
                 qPrintable(refusal.left(600)));
        QVERIFY2(refusal.size() < 512, qPrintable(refusal.left(600)));
    }

    // The lines left out within a minute still open are counted at the stop.
    void stopTellsWhatWasLeftOut()
    {
        QVERIFY(m_daemon.signal(SIGTERM));
        QVERIFY(TestEnv::waitFor([this] { return !m_daemon.isRunning(); }, 20000));
        QVERIFY2(!m_daemon.logLines().filter(QStringLiteral("caused by uid 1")).isEmpty(),
                 qPrintable(m_daemon.logLines().mid(m_daemon.logLines().size() - 5).join(u'\n')));
    }
};

QTEST_GUILESS_MAIN(TestBusLoad)
#include "tst_bus_load.moc"
