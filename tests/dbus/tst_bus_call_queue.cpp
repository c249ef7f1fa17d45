#include "bus_suite_setup.h"
#include "logged_line_counter.h"
#include "other_user_client.h"
#include "test_env.h"

#include "dbus/broadcast_intake.h"
#include "dbus/bus_bounds.h"
#include "dbus/bus_call_queue.h"
#include "dbus/bus_connection_limits.h"
#include "dbus/bus_object_gate.h"
#include "dbus/bus_watchdog.h"
#include "task/task_manager.h"
#include "utils/caller_log_budget.h"
#include "utils/process_runner.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace {

// The user at the seat; uids 1 to 4 are others.
constexpr uid_t kSeatUid = 5;
// Low, so that a burst pauses the connection's reading on every round.
constexpr qint64 kReceiveLimit = 1024 * 1024;
// What the bus may hold of the broadcasts before announcements wait, and
// before a task's events wait too: low, so that a few broadcasts reach them.
constexpr qint64 kHeldAnnouncements = 1024 * 1024;
constexpr qint64 kHeldTaskEvents = 2 * 1024 * 1024;
constexpr int kWatchdogPeriodMs = 20;

QDBusMessage method(const QString &name, const QVariantList &arguments = {})
{
    return DaemonUnderTest::methodCall(name, arguments);
}

// What the bus holds for name (stat: "OutgoingMessages", "OutgoingBytes"),
// as it tells root on a connection of its own, never the one the watchdog
// may hold back; none, and why not, when it does not tell.
qint64 heldFor(const QString &name, const QString &stat, QString &why)
{
    QDBusMessage stats = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus.Debug.Stats"), QStringLiteral("GetConnectionStats"));
    stats << name;
    const QDBusMessage held =
        QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("stats"))
            .call(stats, QDBus::Block, 5000);
    why = held.errorMessage();
    return qdbus_cast<QVariantMap>(held.arguments().value(0)).value(stat).toLongLong();
}

// Runs the application's event loop until the idle exit quits it (true) or
// limitMs pass.
bool quitsWithin(int limitMs)
{
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    limit.start(limitMs);
    return QCoreApplication::exec() == 0;
}

} // namespace

// Counts the signals it hears.
class Listener : public QObject
{
    Q_OBJECT
public:
    explicit Listener(std::function<void()> onHeard)
        : m_onHeard(std::move(onHeard))
    {}
public Q_SLOTS:
    void heard() { m_onHeard(); }

private:
    std::function<void()> m_onHeard;
};

// Stands in for the daemon's object: calls answered at once on the main
// thread, which frees their messages there, and calls answered late through
// the queue.
class Answering : public QObject, protected AppStore::BusCallContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.tarnwick.daemon.interface")
public:
    AppStore::BusCallQueue queue{{kHeldAnnouncements, kHeldTaskEvents}};
    std::atomic<int> slowCallsStarted{0};
    std::atomic<int> tabCallsWorked{0};
    std::atomic<int> lateCallsStarted{0};
    // The held calls wait until the case lets them go, however slowly the
    // machine starts their callers.
    std::atomic<bool> heldCallsGo{false};
    std::atomic<int> heldCallsInWork{0};
    int requestsTaken = 0;
    int latestListsFinished = 0;
    int bigAnswers = 0;
    int hardwareAnswers = 0;
    int agreeStates = 0;
    QString agreeStateCaller;
    bool lateCallCame = false;
    bool answeredLate = false;
    // Called as "GetConfigByNodeName" is answered, when set.
    std::function<void()> configRead;

    const AppStore::BusCallContext &context() const { return *this; }

Q_SIGNALS:
    Q_SCRIPTABLE void sigConfigNodeStatusChanged(QString nodeName, QString currentStatus);
    Q_SCRIPTABLE void sigIntallProgress(QString id, QString packageName, int state, qlonglong total,
                                        qlonglong progress, QString statusMsg);
    Q_SCRIPTABLE void sigRemoveProgress(QString id, QString packageName, bool sucess);
    Q_SCRIPTABLE void sigSystemNotificationSent(QString noticeJsonStr);
    Q_SCRIPTABLE void sigStartInstall(QString id, QString packageName);
    Q_SCRIPTABLE void sigCancelInstall(QString id, QString packagename);
    // Not for the bus.
    void sigInternal(QString text);

public Q_SLOTS:
    Q_SCRIPTABLE QString GetAgreeState()
    {
        const QString caller = calledFromDBus() ? message().service() : QString();
        return queue.now<QString>(*this, [this, caller] {
            ++agreeStates;
            agreeStateCaller = caller;
            return QStringLiteral("1");
        });
    }
    // Whatever it is sent, answered at once; told when set.
    Q_SCRIPTABLE QString GetConfigByNodeName(const QString &)
    {
        if (configRead)
            configRead();
        return {};
    }
    // Held in work until the case lets it go, for what takes most of a share.
    Q_SCRIPTABLE QStringList GetLocalPackageList(const QString &)
    {
        return queue.late<QStringList>(*this, AppStore::CallerLevel::Open, [this] {
            ++lateCallsStarted;
            ++heldCallsInWork;
            for (int waited = 0; !heldCallsGo && waited < 120000 &&
                                 !QThread::currentThread()->isInterruptionRequested();
                 waited += 10)
                QThread::msleep(10);
            --heldCallsInWork;
            return QStringList();
        });
    }
    Q_SCRIPTABLE QString GetLocalPackageInfo(const QString &)
    {
        lateCallCame = true;
        return queue.late<QString>(
            *this, AppStore::CallerLevel::Open,
            [] {
                QThread::msleep(1500);
                return QStringLiteral("late");
            },
            [this](const QString &) { answeredLate = true; });
    }
    Q_SCRIPTABLE QStringList GetPackageDesktopFile(const QString &)
    {
        return queue.late<QStringList>(*this, AppStore::CallerLevel::Open, [this] {
            ++slowCallsStarted;
            QThread::msleep(1000);
            return QStringList{QStringLiteral("slow")};
        });
    }
    // Worked once its caller is admitted, with what it hands on after.
    Q_SCRIPTABLE QStringList GetPackageLatestList(const QStringList &, bool)
    {
        return queue.late<QStringList>(
            *this, AppStore::CallerLevel::Checked, [] { return QStringList(); },
            [this](const QStringList &) { ++latestListsFinished; },
            [] { return QStringList{QStringLiteral("refused")}; });
    }
    // A request, worked once its caller is admitted.
    Q_SCRIPTABLE void IntallPackage(const QString &, const QString &)
    {
        queue.checked(*this, AppStore::CallerLevel::Checked,
                      [this](const AppStore::BusCaller &) { ++requestsTaken; });
    }
    // A big answer, at once.
    Q_SCRIPTABLE QString getNiceAndPriority()
    {
        return queue.now<QString>(*this, [this] {
            ++bigAnswers;
            return QString(1024 * 1024, u'r');
        });
    }
    // Seven MiB of operations, at once, for a caller that sends no value.
    Q_SCRIPTABLE QStringList GetAptOperationList()
    {
        return queue.now<QStringList>(*this, [] { return QStringList{QString(7 << 20, u'o')}; });
    }
    // An answer of as many MiB as asked, at most 8, at once.
    Q_SCRIPTABLE QString getHardwareInfo(int mebibytes)
    {
        return queue.now<QString>(*this, [this, mebibytes] {
            ++hardwareAnswers;
            return QString(qBound(0, mebibytes, 8) << 20, u'h');
        });
    }
    Q_SCRIPTABLE bool getTabInfoIsEmpty(const QString &)
    {
        return queue.late<bool>(*this, AppStore::CallerLevel::Open, [this] {
            ++tabCallsWorked;
            return true;
        });
    }
};

// The daemon's call queue and watchdog on a bus connection of this process:
// a call in work keeps the idle exit off, the connection is read however
// callers pause it, and the questions about a caller are answered while
// they do.
class TestBusCallQueue : public QObject
{
    Q_OBJECT

private:
    BusSuiteSetup m_suite;
    PrivateSystemBus &m_bus = m_suite.bus();
    Answering m_object;
    std::unique_ptr<AppStore::BusObjectGate> m_gate;
    QTemporaryDir m_dir;

    AppStore::ProcessSpec client(const QStringList &arguments) const
    {
        AppStore::ProcessSpec spec;
        spec.program = qEnvironmentVariable("TWK_TEST_CLIENT");
        spec.arguments = arguments;
        spec.environmentMode = AppStore::ProcessSpec::Environment::Extend;
        spec.environment = m_bus.environment();
        spec.timeoutMs = 20000 * TestEnv::slowdown();
        return spec;
    }

    // Root's and the seat user's reads on fresh connections are answered,
    // each within the store client's time limit.
    bool probesAnswered(const OtherUserClient &other) const
    {
        const QDBusPendingCall root =
            QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("probe"))
                .asyncCall(method(QStringLiteral("GetAgreeState")), 5000 * TestEnv::slowdown());
        AppStore::ProcessRunner seat;
        return seat.start(other.spec(kSeatUid, {QStringLiteral("GetAgreeState")}, 5000)) &&
               seat.waitForFinished().outputText().startsWith(QLatin1String("reply:")) &&
               TestEnv::waitFor([&root] { return root.isFinished(); }, 10000) && !root.isError();
    }

    // Users 1 to 3 each hold their share of long calls, one user after
    // another, so that the fresh connections' calls fit the room of callers
    // not yet known however slowly the bus tells their users on a busy
    // machine.
    bool sharesHeld(const OtherUserClient &other,
                    std::vector<std::unique_ptr<AppStore::ProcessRunner>> &users) const
    {
        // The bus lets a connection wait for 128 answers.
        const QStringList held{QStringLiteral("--await"), QStringLiteral("--send"),
                               QStringLiteral("128"), QStringLiteral("GetLocalPackageList"),
                               QStringLiteral("s:")};
        for (uid_t uid = 1; uid <= 3; ++uid) {
            for (int connection = 0; connection < 8; ++connection) {
                users.push_back(other.start(uid, held));
                if (!users.back())
                    return false;
            }
            if (!TestEnv::waitFor([&] { return m_object.queue.heldOfUser(uid).calls == 8 * 128; },
                                  60000 * TestEnv::slowdown()))
                return false;
        }
        return true;
    }

    // Every call held is let go: the idle exit comes.
    static bool allLetGo()
    {
        TaskManager::instance()->setInterval(200);
        const bool idle = quitsWithin(30000 * TestEnv::slowdown());
        TaskManager::instance()->setInterval(600000);
        return idle;
    }

    static bool told(const std::unique_ptr<AppStore::ProcessRunner> &client, const QString &text)
    {
        return client->result().outputText().contains(text);
    }

    // A listener of uid 1 that never reads and one of the seat user that
    // does, both subscribed.
    bool listeners(std::unique_ptr<AppStore::ProcessRunner> &stopped,
                   std::unique_ptr<AppStore::ProcessRunner> &reader) const
    {
        OtherUserClient other(m_bus);
        stopped = other.start(1, {QStringLiteral("--listen")});
        reader = other.start(kSeatUid, {QStringLiteral("--watch")});
        return stopped && reader &&
               TestEnv::waitFor(
                   [&] {
                       return told(stopped, QStringLiteral("listening")) &&
                              told(reader, QStringLiteral("listening"));
                   },
                   10000 * TestEnv::slowdown());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Root may read what the bus holds for a connection, and call this
        // process's other connections.
        m_bus.addPolicy(QStringLiteral("<policy user=\"root\"><allow send_destination="
                                       "\"org.freedesktop.DBus\" send_interface="
                                       "\"org.freedesktop.DBus.Debug.Stats\"/>"
                                       "<allow send_destination=\"*\"/></policy>"));
        // The stand-in's one method the daemon does not publish.
        m_bus.addPolicy(QStringLiteral("<policy context=\"default\"><allow send_destination="
                                       "\"com.tarnwick.daemon\" send_interface="
                                       "\"com.tarnwick.daemon.interface\" send_member="
                                       "\"getHardwareInfo\"/></policy>"));
        QVERIFY2(m_suite.startBus(QStringLiteral("seat"), kSeatUid),
                 qPrintable(m_suite.errorString()));
        QDBusConnection bus = QDBusConnection::systemBus();
        AppStore::BusConnectionLimits::setReceiveLimit(bus, kReceiveLimit);
        // Through the daemon's own gate, with its adaptors: every call
        // passes the queue.
        m_gate = AppStore::BusObjectGate::open(bus, QStringLiteral("/appstore"), &m_object,
                                               m_object.context(), m_object.queue);
        QVERIFY(m_gate);
        QVERIFY(bus.registerService(QStringLiteral("com.tarnwick.daemon")));
        AppStore::BusWatchdog::watch(bus, kWatchdogPeriodMs);
    }

    // A case that changed the connection's receive limit hands on the one
    // the daemon sets, also when it failed half way.
    void cleanup()
    {
        AppStore::BusConnectionLimits::setReceiveLimit(QDBusConnection::systemBus(), kReceiveLimit);
        m_object.heldCallsGo = true;
        QVERIFY(TestEnv::waitFor([this] { return m_object.heldCallsInWork == 0; }, 10000));
        m_object.queue.limitCallsTo(AppStore::BusBounds::kMaxCalls);
    }
    void init() { m_object.heldCallsGo = false; }

    // Announcements until the bus holds all it may of them for a listener
    // that never reads: a listener that reads still hears a task's end and
    // the system notice while that one stays, not another task's progress.
    // Once it has gone, the rest flows, with no caller to look at (no call
    // came before): that progress, not the ended task's; and once the looks
    // have stopped, more than the bound of announcements flows too.
    void aTasksEndReachesReadersBesideAListenerThatDoesNotRead()
    {
        OtherUserClient other(m_bus);
        const auto stopped = other.start(1, {QStringLiteral("--listen")});
        const auto reader = other.start(kSeatUid, {QStringLiteral("--watch")});
        QVERIFY(stopped && reader &&
                TestEnv::waitFor(
                    [&] {
                        return told(stopped, QStringLiteral("listening")) &&
                               told(reader, QStringLiteral("listening"));
                    },
                    10000 * TestEnv::slowdown()));
        const auto announce = [this](int from, int to) {
            for (int i = from; i < to; ++i)
                Q_EMIT m_object.sigConfigNodeStatusChanged(QString::number(i),
                                                           QString(32 * 1024, u'v'));
        };
        {
            const LoggedLineCounter waiting(QStringLiteral("The daemon's broadcasts wait"));
            announce(0, 200);
            QVERIFY(TestEnv::waitFor([&] { return waiting.count() > 0; }, 30000));
        }
        const QString store = QStringLiteral("velkor-app-store");
        Q_EMIT m_object.sigIntallProgress(store, QStringLiteral("twk-test-on"), 0, 1000, 10, {});
        Q_EMIT m_object.sigIntallProgress(store, QStringLiteral("twk-test-end"), 1, 1000, 500, {});
        Q_EMIT m_object.sigRemoveProgress(store, QStringLiteral("twk-test-end"), true);
        Q_EMIT m_object.sigSystemNotificationSent(QStringLiteral("{}"));
        QVERIFY(TestEnv::waitFor(
            [&] {
                return told(reader, QStringLiteral("signal sigRemoveProgress\n")) &&
                       told(reader, QStringLiteral("signal sigSystemNotificationSent\n"));
            },
            10000 * TestEnv::slowdown()));
        // Long enough for the looks to find the hold full.
        QTest::qWait(1000);
        QVERIFY(stopped->isRunning() && !told(reader, QStringLiteral("signal sigIntallProgress")));
        const LoggedLineCounter flowing(QStringLiteral("The daemon's broadcasts flow again"));
        stopped->kill();
        QVERIFY(TestEnv::waitFor([&] { return flowing.count() > 0; }, 30000 * TestEnv::slowdown()));
        // Nothing more to look at: the looks stop meanwhile.
        QTest::qWait(1000);
        announce(200, 250);
        const auto count = [&reader](const QString &line) {
            return reader->result().outputText().count(line);
        };
        QVERIFY(TestEnv::waitFor(
            [&] { return count(QStringLiteral("signal sigConfigNodeStatusChanged\n")) == 250; },
            30000 * TestEnv::slowdown()));
        QCOMPARE(count(QStringLiteral("signal sigIntallProgress\n")), 1);
    }

    // One requester's news of requests that made no task, in a loop beside a
    // listener that never reads, past both bounds: another requester's task
    // start, stage end, cancel and end reach a listener that reads, in order,
    // once each, while the loop and that listener stay.
    void aLoopOfNewsAboutNoTaskCostsNoOtherRequesterItsEvents()
    {
        std::unique_ptr<AppStore::ProcessRunner> stopped, reader;
        QVERIFY(listeners(stopped, reader));
        const QString store = QStringLiteral("velkor-app-store");
        const QString none = QStringLiteral("twk-test-none");
        const QString status(1024, u's');
        // About 1.2 KiB each time: 4,000 times is past both bounds and what
        // may wait beyond them.
        const auto loop = [&](int times) {
            const AppStore::BroadcastIntake::AboutNoTask noTask;
            for (int i = 0; i < times; ++i) {
                Q_EMIT m_object.sigCancelInstall(store, none);
                Q_EMIT m_object.sigIntallProgress(store, none, 0, 0, -1, status);
            }
        };
        loop(4000);
        const QString root = QStringLiteral("twk-root");
        const QString package = QStringLiteral("twk-test-other");
        Q_EMIT m_object.sigStartInstall(root, package);
        Q_EMIT m_object.sigIntallProgress(root, package, 1, 1000, 1000, {});
        loop(100);
        Q_EMIT m_object.sigCancelInstall(root, package);
        Q_EMIT m_object.sigIntallProgress(root, package, 0, 0, -1, status);
        loop(100);
        const auto othersHeard = [&] {
            QStringList members;
            for (const auto &[member, about] : OtherUserClient::heard(*reader))
                if (about == root + u' ' + package)
                    members.append(member);
            return members;
        };
        QVERIFY(TestEnv::waitFor([&] { return othersHeard().size() >= 4; },
                                 10000 * TestEnv::slowdown()));
        QTest::qWait(500);
        QCOMPARE(othersHeard(), QStringList({"sigStartInstall", "sigIntallProgress",
                                             "sigCancelInstall", "sigIntallProgress"}));
        QVERIFY(stopped->isRunning());
        // Gone, it leaves nothing waiting for the next case.
        stopped->kill();
        Q_EMIT m_object.sigConfigNodeStatusChanged(QStringLiteral("drained"), {});
        QVERIFY(TestEnv::waitFor([&] { return told(reader, QStringLiteral("\nof drained")); },
                                 30000 * TestEnv::slowdown()));
    }

    // Task events past their own bound wait too; once the listener that
    // never read goes, they leave in the order they came, once each, and no
    // announcement leaves before a task event that came earlier, also while
    // more keep coming as they flow.
    void taskEventsPastTheirBoundLeaveInOrder()
    {
        std::unique_ptr<AppStore::ProcessRunner> stopped, reader;
        QVERIFY(listeners(stopped, reader));
        // Even numbers are notices, odd ones a node's value.
        int sent = 0;
        const auto send = [&](int count, qsizetype bytes) {
            for (const int end = sent + count; sent < end; ++sent) {
                const QString number = QString::number(sent);
                if (sent % 2 == 0)
                    Q_EMIT m_object.sigSystemNotificationSent(number + QString(bytes, u'n'));
                else
                    Q_EMIT m_object.sigConfigNodeStatusChanged(number, QString(bytes, u'v'));
            }
        };
        // 80 notices of 64 KiB: past both bounds.
        send(160, 64 * 1024);
        QTest::qWait(500);
        stopped->kill();
        QElapsedTimer flowing;
        flowing.start();
        while (flowing.elapsed() < 1500) {
            send(2, 1024);
            QTest::qWait(5);
        }
        QVERIFY(TestEnv::waitFor([&] { return OtherUserClient::heard(*reader).size() >= sent; },
                                 30000 * TestEnv::slowdown()));
        const auto heard = OtherUserClient::heard(*reader);
        QCOMPARE(heard.size(), sent);
        int notices = 0;
        int lastValue = -1;
        static const QRegularExpression leading(QStringLiteral("^\\d+"));
        for (const auto &[member, about] : heard) {
            // A notice once and in order; a value after every notice and
            // value sent before it. A notice may pass values that wait.
            const int number = leading.match(about).captured().toInt();
            if (member == QLatin1String("sigSystemNotificationSent"))
                QVERIFY2(notices++ == number / 2, qPrintable(about));
            else
                QVERIFY2(notices >= (number + 1) / 2 && std::exchange(lastValue, number) < number,
                         qPrintable(about));
        }
    }

    // The seat user's task events fill what they may of the hold beside a
    // listener that never reads, and then more wait than may: root's are
    // still heard meanwhile in the room kept for them, and once root's wait
    // too, only the seat user's are dropped. A real start replaces the
    // refused try of its task still waiting.
    void aRequestersLoopCostsNoOtherRequesterItsTaskEvents()
    {
        std::unique_ptr<AppStore::ProcessRunner> stopped, reader;
        QVERIFY(listeners(stopped, reader));
        const auto notices = [this](const QString &requester, int from, int to, qsizetype bytes) {
            const AppStore::CallerLogBudget::Scope scope(requester);
            const QString tag =
                requester.isEmpty() ? QStringLiteral("root ") : QStringLiteral("seat ");
            for (int i = from; i < to; ++i)
                Q_EMIT m_object.sigSystemNotificationSent(tag + QString::number(i) + u' ' +
                                                          QString(bytes, u'n'));
        };
        const QString seat = QStringLiteral("uid 5");
        const QString store = QStringLiteral("velkor-app-store");
        const QString retried = QStringLiteral("twk-test-retried");
        notices(seat, 0, 40, 64 * 1024);
        {
            const AppStore::BroadcastIntake::AboutNoTask refused;
            Q_EMIT m_object.sigIntallProgress(store, retried, 0, 0, -1, QStringLiteral("{}"));
        }
        Q_EMIT m_object.sigStartInstall(store, retried);
        notices({}, 0, 10, 64 * 1024);
        QVERIFY(TestEnv::waitFor([&] { return told(reader, QStringLiteral("\nof root 0 ")); },
                                 10000 * TestEnv::slowdown()));
        notices(seat, 40, 1140, 16);
        notices({}, 10, 30, 16);
        stopped->kill();
        QVERIFY(TestEnv::waitFor(
            [&] {
                return told(reader, QStringLiteral("\nof seat 1139 ")) &&
                       told(reader, QStringLiteral("\nof root 29 "));
            },
            30000 * TestEnv::slowdown()));
        int roots = 0;
        for (const auto &[member, about] : OtherUserClient::heard(*reader)) {
            roots += about.startsWith(QLatin1String("root "));
            QVERIFY2(!about.startsWith(store + u' ' + retried) || member == "sigStartInstall",
                     qPrintable(member));
        }
        QCOMPARE(roots, 30);
    }

    void idleExitWaitsForTheCallInWork()
    {
        TaskManager::instance()->setClientExecutable(m_dir.filePath(QStringLiteral("none")));
        AppStore::ProcessRunner caller;
        QVERIFY(caller.start(
            client({QStringLiteral("GetLocalPackageInfo"), QStringLiteral("s:twk-test-none")})));
        // However slowly the client starts, the idle exit is armed only once
        // its call is here.
        QTRY_VERIFY_WITH_TIMEOUT(m_object.lateCallCame, 10000);
        TaskManager::instance()->setInterval(200);
        QVERIFY(quitsWithin(10000));
        QVERIFY(m_object.answeredLate);
        QCOMPARE(caller.waitForFinished().outputText().trimmed(), QStringLiteral("reply: late"));
        TaskManager::instance()->setInterval(600000);
    }

    // Rounds of a burst of calls with big arguments, answered at once, that
    // arrives while the main thread is busy: the bus thread reads past the
    // receive limit and pauses, the main thread frees the messages and the
    // bus library resumes from there. The connection is read after each.
    void readAfterEveryRoundOfAStallAndABurst()
    {
        QDBusConnection caller =
            QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("burst"));
        const QDBusMessage burst =
            method(QStringLiteral("GetConfigByNodeName"), {QString(200 * 1024, u'a')});
        for (int round = 0; round < 300; ++round) {
            for (int i = 0; i < 12; ++i)
                caller.asyncCall(burst);
            QThread::msleep(30);
            const QDBusPendingCall probe =
                caller.asyncCall(method(QStringLiteral("GetAgreeState")), 5000);
            QVERIFY2(TestEnv::waitFor([&probe] { return probe.isFinished(); }, 6000) &&
                         probe.reply().type() == QDBusMessage::ReplyMessage,
                     qPrintable(QStringLiteral("round %1").arg(round)));
        }
    }

    // A fresh connection's late call, read just before another user's calls
    // that are held and pause the connection: its caller's user is still
    // learnt at once, over the questions connection, and it is answered.
    void callerIsKnownWhileTheConnectionIsPaused()
    {
        OtherUserClient other(m_bus);
        QVERIFY(other.isValid());
        const QString name = other.writeReadable(QStringLiteral("name"), QByteArray(400000, 'a'));
        QDBusConnection fresh =
            QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("fresh"));
        const QDBusPendingCall asked =
            fresh.asyncCall(method(QStringLiteral("getTabInfoIsEmpty"), {QString()}), 10000);
        // The main thread is busy while the call and the flood arrive; the
        // flood's caller stays until its calls are answered.
        AppStore::ProcessRunner flood;
        QVERIFY(flood.start(other.spec(
            1, {QStringLiteral("--await"), QStringLiteral("--send"), QStringLiteral("5"),
                QStringLiteral("GetPackageDesktopFile"), QStringLiteral("sfile:") + name})));
        QThread::msleep(1500);
        QElapsedTimer answered;
        answered.start();
        QVERIFY(TestEnv::waitFor([&asked] { return asked.isFinished(); }, 10000));
        QVERIFY2(asked.reply().type() == QDBusMessage::ReplyMessage,
                 qPrintable(asked.error().message()));
        QVERIFY2(answered.elapsed() < 2000, qPrintable(QString::number(answered.elapsed())));
        QVERIFY(flood.waitForFinished().outputText().contains(
            QLatin1String("answers: 5 replies, 0 unanswered\n")));
    }

    // A flood of small calls, each answered at once, while the main thread
    // is busy: however little of the receive limit they take, once the main
    // thread is a few beats behind the connection is not read, and the bus
    // holds the rest until it has caught up.
    void floodWaitsAtTheBusWhileTheMainThreadIsBehind()
    {
        QDBusConnection bus = QDBusConnection::systemBus();
        AppStore::BusConnectionLimits::setReceiveLimit(bus, 512 * 1024 * 1024);
        OtherUserClient other(m_bus);
        QVERIFY(other.isValid());
        std::vector<std::unique_ptr<AppStore::ProcessRunner>> flooders;
        for (int i = 0; i < 4; ++i) {
            flooders.push_back(other.start(
                1, {QStringLiteral("--flood"), QStringLiteral("50000"), QStringLiteral("5"),
                    QStringLiteral("GetConfigByNodeName"), QStringLiteral("s:x")}));
            QVERIFY(flooders.back());
        }
        QThread::msleep(1500);
        QString why;
        const qint64 waiting = heldFor(bus.baseService(), QStringLiteral("OutgoingMessages"), why);
        QVERIFY2(waiting > 10000, qPrintable(QString::number(waiting) + why));
        QVERIFY(TestEnv::waitFor(
            [&] {
                return std::none_of(flooders.cbegin(), flooders.cend(),
                                    [](const auto &flooder) { return flooder->isRunning(); });
            },
            30000));
        AppStore::BusConnectionLimits::setReceiveLimit(bus, kReceiveLimit);
        const QDBusPendingCall probe =
            QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("caught-up"))
                .asyncCall(method(QStringLiteral("GetAgreeState")), 5000);
        QVERIFY(TestEnv::waitFor([&probe] { return probe.isFinished(); }, 30000));
        QCOMPARE(probe.reply().type(), QDBusMessage::ReplyMessage);
    }

    // What the bus thread has read and the main thread not yet taken is
    // bounded in count, not only by time: on a connection whose watchdog
    // beats once an hour, a flood that comes while the main thread is busy
    // mostly waits at the bus, and is read once the main thread has taken
    // what was read, without a beat: each time within a few ms.
    void readsTheMainThreadHasNotTakenAreBounded()
    {
        QDBusConnection counted =
            QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("counted"));
        QVERIFY(counted.registerObject(QStringLiteral("/appstore"), &m_object,
                                       QDBusConnection::ExportScriptableSlots));
        AppStore::BusWatchdog::watch(counted, 3600000);
        // Answered once the bus thread has made the watchdog.
        QVERIFY(counted.interface()->isServiceRegistered(counted.baseService()));
        QDBusMessage call = QDBusMessage::createMethodCall(
            counted.baseService(), QStringLiteral("/appstore"),
            QStringLiteral("com.tarnwick.daemon.interface"), QStringLiteral("GetConfigByNodeName"));
        // A read or two each: the reading is held back every few hundred.
        call << QString(2000, u'x');
        constexpr int kCalls = 10000;
        for (int i = 0; i < kCalls; ++i)
            QDBusConnection::systemBus().send(call);
        QThread::msleep(1500);
        QString why;
        const qint64 waiting =
            heldFor(counted.baseService(), QStringLiteral("OutgoingMessages"), why);
        // How long the main thread, all read taken, waited for the next.
        QList<qint64> waitsUs;
        QElapsedTimer clock;
        clock.start();
        qint64 lastUs = 0;
        int taken = 0;
        QEventLoop reading;
        m_object.configRead = [&] {
            // Busy with each: the bus thread reads faster, held back again and
            // again.
            for (const qint64 start = clock.nsecsElapsed(); clock.nsecsElapsed() - start < 20000;) {
            }
            const qint64 nowUs = clock.nsecsElapsed() / 1000;
            if (taken++ > 0 && nowUs - lastUs > 1000)
                waitsUs.append(nowUs - lastUs);
            lastUs = nowUs;
            if (taken == kCalls)
                reading.quit();
        };
        QTimer::singleShot(60000 * TestEnv::slowdown(), &reading, &QEventLoop::quit);
        reading.exec();
        m_object.configRead = nullptr;
        QDBusConnection::disconnectFromBus(QStringLiteral("counted"));
        QVERIFY2(waiting > kCalls / 2, qPrintable(QString::number(waiting) + why));
        QCOMPARE(taken, kCalls);
        std::sort(waitsUs.begin(), waitsUs.end());
        const qint64 medianUs = waitsUs.value(waitsUs.size() / 2);
        QVERIFY2(medianUs < 15000 * TestEnv::slowdown(), qPrintable(QString::number(medianUs)));
    }

    // Root's callers that never read their big answers (root is never
    // refused for what it leaves unread): once the bus holds back what it
    // has for them, the calls wait and what this connection queues for the
    // bus stays within its bound; once they have gone, the others are
    // answered.
    void answersNobodyReadsStayBounded()
    {
        std::vector<std::unique_ptr<AppStore::ProcessRunner>> readers;
        for (int i = 0; i < 2; ++i) {
            readers.push_back(std::make_unique<AppStore::ProcessRunner>());
            QVERIFY(readers.back()->start(
                client({QStringLiteral("--stop"), QStringLiteral("--send"), QStringLiteral("100"),
                        QStringLiteral("getNiceAndPriority")})));
        }
        const QDBusConnection bus = QDBusConnection::systemBus();
        const int answered = m_object.bigAnswers;
        qint64 most = 0;
        // However slowly the readers start, the calls have all come once
        // they have stopped, and the answers a while after.
        const auto stopped = [&readers] {
            return std::all_of(readers.cbegin(), readers.cend(), [](const auto &reader) {
                const QByteArray stat =
                    TestEnv::readFile(QStringLiteral("/proc/%1/stat").arg(reader->processId()));
                return stat.mid(stat.lastIndexOf(')') + 2, 1) == "T";
            });
        };
        QElapsedTimer watching;
        watching.start();
        while (!stopped() && watching.elapsed() < 60000 * TestEnv::slowdown()) {
            most = qMax(most, AppStore::BusConnectionLimits::outgoingBytes(bus));
            QTest::qWait(10);
        }
        watching.start();
        while (watching.elapsed() < 3000) {
            most = qMax(most, AppStore::BusConnectionLimits::outgoingBytes(bus));
            QTest::qWait(10);
        }
        QVERIFY(m_object.bigAnswers > answered);
        QVERIFY2(most < 32 * 1024 * 1024, qPrintable(QString::number(most)));
        for (const auto &reader : readers)
            reader->kill();
        const QDBusPendingCall probe =
            QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("after"))
                .asyncCall(method(QStringLiteral("GetAgreeState")), 5000);
        QVERIFY(TestEnv::waitFor([&probe] { return probe.isFinished(); }, 6000));
        QCOMPARE(probe.reply().type(), QDBusMessage::ReplyMessage);
    }

    // Users not at the seat who each leave less than their share unread, but
    // together more than their bound: one of them is refused for that bound,
    // while a user who reads every answer, the seat's user and root are
    // answered.
    void usersTogetherLeaveNoMoreUnreadThanTheirBound()
    {
        OtherUserClient other(m_bus);
        QVERIFY(other.isValid());
        std::vector<std::unique_ptr<AppStore::ProcessRunner>> readers;
        // 14 MiB each, 70 MiB in all, one user after another, on connections
        // that read nothing: a caller that read some before it stopped would
        // leave the users together within their bound. Each is counted as
        // the bus tells, less what fits in its socket.
        for (const uid_t uid : {1, 2, 3, 4, 6}) {
            readers.push_back(other.start(uid, {QStringLiteral("--unread"), QStringLiteral("2"),
                                                QStringLiteral("0"), QStringLiteral("0"),
                                                QStringLiteral("GetAptOperationList")}));
            QVERIFY(readers.back());
            QVERIFY(TestEnv::waitFor([&] { return m_object.queue.unreadOfUser(uid) > (13 << 20); },
                                     30000 * TestEnv::slowdown()));
        }
        const auto burst = [](int calls) {
            return QStringList{QStringLiteral("--await"), QStringLiteral("--send"),
                               QString::number(calls), QStringLiteral("GetAgreeState")};
        };
        // Once the seat's user is known, which the daemon asks as it looks.
        QVERIFY(TestEnv::waitFor(
            [&] {
                return other.run(1, burst(3))
                    .outputText()
                    .contains("(Too many answers of the users together are unread)");
            },
            30000 * TestEnv::slowdown()));
        for (const uid_t uid : {uid_t(7), kSeatUid}) {
            const QString answers = other.run(uid, burst(100)).outputText();
            QVERIFY2(answers.contains("answers: 100 replies, 0 unanswered\n"),
                     qPrintable(QString::number(uid) + u' ' + answers));
        }
        QCOMPARE(TestEnv::call(QDBusConnection::connectToBus(QDBusConnection::SystemBus,
                                                             QStringLiteral("beside")),
                               method(QStringLiteral("GetAgreeState")), 5000)
                     .type(),
                 QDBusMessage::ReplyMessage);
        for (const auto &reader : readers)
            reader->kill();
    }

    // A user's connection that never reads is sent its share of big answers,
    // then refusals, then nothing, and goes. The user's later connections
    // that leave too much unread are refused again before they are dropped.
    void aUserBackAfterItsCallsWereDroppedIsRefusedFirst()
    {
        OtherUserClient other(m_bus);
        QVERIFY(other.isValid());
        const LoggedLineCounter drops(QStringLiteral("(uid 8 ) unanswered"));
        const auto unread =
            other.start(8, {QStringLiteral("--unread"), QStringLiteral("100"), QStringLiteral("10"),
                            QStringLiteral("60"), QStringLiteral("getNiceAndPriority")});
        QVERIFY(unread &&
                TestEnv::waitFor([&] { return drops.count() > 0; }, 60000 * TestEnv::slowdown()));
        unread->kill();
        QVERIFY(TestEnv::waitFor([this] { return m_object.queue.unreadOfUser(8) == 0; },
                                 30000 * TestEnv::slowdown()));
        // 21 MiB on connections that read nothing.
        std::vector<std::unique_ptr<AppStore::ProcessRunner>> readers;
        for (int i = 0; i < 3; ++i)
            readers.push_back(other.start(8, {QStringLiteral("--unread"), QStringLiteral("1"),
                                              QStringLiteral("0"), QStringLiteral("0"),
                                              QStringLiteral("GetAptOperationList")}));
        QVERIFY(TestEnv::waitFor(
            [this] {
                return m_object.queue.unreadOfUser(8) > AppStore::BusBounds::kMaxUnreadBytesPerUser;
            },
            30000 * TestEnv::slowdown()));
        // Its user known from the request, the read is judged by that user's.
        AppStore::ProcessRunner probe;
        QVERIFY(probe.start(
            other.spec(8,
                       {QStringLiteral("--await"), QStringLiteral("--send"), QStringLiteral("1"),
                        QStringLiteral("IntallPackage"), QStringLiteral("s:"), QStringLiteral("s:"),
                        QStringLiteral("--then"), QStringLiteral("--send"), QStringLiteral("1"),
                        QStringLiteral("GetAgreeState")},
                       10000)));
        const QString answers = probe.waitForFinished().outputText();
        for (const auto &reader : readers)
            reader->kill();
        QVERIFY2(answers.contains(QLatin1String("(Too many answers of this user are unread)")),
                 qPrintable(answers));
    }

    // A user's connection that reads nothing, for which the bus holds more
    // than a user's share of another peer's messages, beside root's that
    // leaves enough of the daemon's answers unread for each caller to be
    // looked at: only what the daemon sent it is its user's, and its calls
    // are answered.
    void othersMessagesLeftUnreadAreNotTheDaemons()
    {
        OtherUserClient other(m_bus);
        QVERIFY(other.isValid());
        const int big = m_object.bigAnswers;
        const auto root =
            other.start(0, {QStringLiteral("--unread"), QStringLiteral("5"), QStringLiteral("0"),
                            QStringLiteral("0"), QStringLiteral("getNiceAndPriority")});
        QVERIFY(root && TestEnv::waitFor([&] { return m_object.bigAnswers - big == 5; },
                                         30000 * TestEnv::slowdown()));
        m_object.agreeStateCaller.clear();
        const auto user =
            other.start(1, {QStringLiteral("--unread"), QStringLiteral("1"), QStringLiteral("50"),
                            QStringLiteral("120"), QStringLiteral("GetAgreeState")});
        QVERIFY(user && TestEnv::waitFor([&] { return !m_object.agreeStateCaller.isEmpty(); },
                                         30000 * TestEnv::slowdown()));
        const QString name = m_object.agreeStateCaller;
        QDBusConnection peer =
            QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("peer"));
        QDBusMessage said = QDBusMessage::createTargetedSignal(
            name, QStringLiteral("/peer"), QStringLiteral("com.tarnwick.test.Peer"),
            QStringLiteral("said"));
        said << QString(1 << 20, u'p');
        for (int i = 0; i < 20; ++i)
            peer.send(said);
        QString why;
        QVERIFY2(TestEnv::waitFor(
                     [&] {
                         return heldFor(name, QStringLiteral("OutgoingBytes"), why) >
                                AppStore::BusBounds::kMaxUnreadBytesPerUser + (2 << 20);
                     },
                     30000 * TestEnv::slowdown()),
                 qPrintable(why));
        // Calls paced over several looks at the callers.
        const int answered = m_object.agreeStates;
        QVERIFY(TestEnv::waitFor([&] { return m_object.agreeStates - answered >= 40; },
                                 30000 * TestEnv::slowdown()));
        QDBusConnection::disconnectFromBus(QStringLiteral("peer"));
    }

    // Users not at the seat together never take the room kept for root and
    // the seat's user: once they hold all the rest, a call more of theirs is
    // refused, while root and the seat's user, on fresh connections, are
    // still taken.
    void rootAndTheSeatUserKeepTheirRoom()
    {
        QDBusConnection bus = QDBusConnection::systemBus();
        AppStore::BusConnectionLimits::setReceiveLimit(bus, 128 * 1024 * 1024);
        OtherUserClient other(m_bus);
        QVERIFY(other.isValid());
        const auto held = [&other](const QString &name, qsizetype bytes) {
            return QStringList{QStringLiteral("--await"), QStringLiteral("--send"),
                               QStringLiteral("1"), QStringLiteral("GetLocalPackageList"),
                               QStringLiteral("sfile:") +
                                   other.writeReadable(name, QByteArray(bytes, 'a'))};
        };
        const QStringList seven = held(QStringLiteral("seven"), 7 << 20);
        const QStringList three = held(QStringLiteral("three"), 3 << 20);
        const int started = m_object.lateCallsStarted;
        std::vector<std::unique_ptr<AppStore::ProcessRunner>> users;
        // One after another, each in work before the next comes.
        for (uid_t uid = 1; uid <= 4; ++uid) {
            users.push_back(other.start(uid, seven));
            QVERIFY(users.back());
            QVERIFY(TestEnv::waitFor(
                [&] {
                    return m_object.lateCallsStarted - started == int(uid) ||
                           !users.back()->isRunning();
                },
                60000 * TestEnv::slowdown()));
        }
        const auto answered = [&users] {
            return std::count_if(users.cbegin(), users.cend(),
                                 [](const auto &user) { return !user->isRunning(); });
        };
        QVERIFY(TestEnv::waitFor(
            [&] { return answered() == 1 && m_object.lateCallsStarted - started == 3; },
            60000 * TestEnv::slowdown()));
        AppStore::ProcessRunner seatUser;
        QVERIFY(seatUser.start(other.spec(kSeatUid, three)));
        QVERIFY(TestEnv::waitFor([&] { return m_object.lateCallsStarted - started == 4; },
                                 60000 * TestEnv::slowdown()));
        const QDBusPendingCall root =
            QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("root"))
                .asyncCall(method(QStringLiteral("GetLocalPackageList"), {QString(3 << 20, u'a')}),
                           120000);
        QVERIFY(TestEnv::waitFor([&] { return m_object.lateCallsStarted - started == 5; },
                                 60000 * TestEnv::slowdown()));
        m_object.heldCallsGo = true;
        QVERIFY(TestEnv::waitFor([&root] { return root.isFinished(); }, 30000));
        QVERIFY2(!root.isError(), qPrintable(root.error().message()));
        QVERIFY(seatUser.waitForFinished().outputText().contains(QLatin1String("1 replies")));
        QVERIFY(TestEnv::waitFor([&] { return answered() == 4; }, 30000));
        QCOMPARE(std::count_if(users.cbegin(), users.cend(),
                               [](const auto &user) {
                                   return user->result().outputText().contains(
                                       QLatin1String("LimitsExceeded"));
                               }),
                 1);
    }

    // Users not at the seat hold as many calls as all but the kept rooms
    // take: the seat user's client sends a burst on a fresh connection,
    // which waits, unworked, until its user is known, and is taken whole.
    void aFreshConnectionsBurstWaitsForItsUser()
    {
        OtherUserClient other(m_bus);
        QVERIFY(other.isValid());
        std::vector<std::unique_ptr<AppStore::ProcessRunner>> users;
        QVERIFY(sharesHeld(other, users));
        QVERIFY(other.run(4, {QStringLiteral("GetLocalPackageList"), QStringLiteral("s:")})
                    .outputText()
                    .contains(QLatin1String("LimitsExceeded")));
        // As many as the bus lets a connection wait for.
        AppStore::ProcessRunner seatUser;
        QVERIFY(seatUser.start(other.spec(
            kSeatUid, {QStringLiteral("--await"), QStringLiteral("--send"), QStringLiteral("128"),
                       QStringLiteral("GetLocalPackageList"), QStringLiteral("s:")})));
        QTest::qWait(1000);
        QVERIFY(probesAnswered(other));
        m_object.heldCallsGo = true;
        const QString answers = seatUser.waitForFinished().outputText();
        QVERIFY2(answers.contains(QLatin1String("answers: 128 replies, 0 unanswered\n")),
                 qPrintable(answers));
        for (const auto &user : users)
            user->waitForFinished();
    }

    // Users not at the seat hold their shares when the login manager stops
    // answering, and a seat question goes unanswered: the seat's user as
    // last told keeps its room, and its calls on a fresh connection are
    // taken.
    void theSeatUserStaysKnownWhileTheLoginManagerIsSilent()
    {
        OtherUserClient other(m_bus);
        QVERIFY(other.isValid());
        std::vector<std::unique_ptr<AppStore::ProcessRunner>> users;
        QVERIFY(sharesHeld(other, users));
        // A call beyond the others' room asks who sits at the seat: answered
        // before the silence, unanswered in it.
        const QStringList beyond{QStringLiteral("GetLocalPackageList"), QStringLiteral("s:")};
        QVERIFY(other.run(4, beyond).outputText().contains(QLatin1String("LimitsExceeded")));
        QVERIFY(m_suite.silenceLoginManager(true));
        const auto speaks = qScopeGuard([this] { m_suite.silenceLoginManager(false); });
        QVERIFY(other.run(4, beyond).outputText().contains(QLatin1String("LimitsExceeded")));
        AppStore::ProcessRunner seatUser;
        QVERIFY(seatUser.start(other.spec(
            kSeatUid, {QStringLiteral("--await"), QStringLiteral("--send"), QStringLiteral("8"),
                       QStringLiteral("GetLocalPackageList"), QStringLiteral("s:")})));
        QVERIFY(TestEnv::waitFor([&] { return m_object.queue.heldOfUser(kSeatUid).calls == 8; },
                                 10000 * TestEnv::slowdown()));
        m_object.heldCallsGo = true;
        const QString answers = seatUser.waitForFinished().outputText();
        QVERIFY2(answers.contains(QLatin1String("answers: 8 replies, 0 unanswered\n")),
                 qPrintable(answers));
        for (const auto &user : users)
            user->waitForFinished();
    }

    // Where the open-file limit is low, one user's share is most of what may
    // be held: rounds of that user's fresh connections, four every twentieth
    // of a second, each sending a share of long calls that ask for no answer
    // and leaving at once, leave root's request behind each round taken.
    void roundsOfFreshConnectionsLeaveRootsRequestTaken()
    {
        m_object.queue.limitCallsTo(1186); // as a hard limit of 20,000 open files leaves
        OtherUserClient other(m_bus);
        QVERIFY(other.isValid());
        std::vector<std::unique_ptr<AppStore::ProcessRunner>> senders;
        std::vector<QDBusPendingCall> requests;
        for (int round = 0; round < 40; ++round) {
            for (int i = 0; i < 4; ++i) {
                senders.push_back(other.start(
                    4, {QStringLiteral("--flood"), QStringLiteral("1024"), QStringLiteral("5"),
                        QStringLiteral("GetLocalPackageList"), QStringLiteral("s:")}));
                QVERIFY(senders.back());
            }
            QTest::qWait(50);
            requests.push_back(
                QDBusConnection::connectToBus(QDBusConnection::SystemBus, QString::number(round))
                    .asyncCall(method(QStringLiteral("IntallPackage"), {QString(), QString()})));
        }
        for (const QDBusPendingCall &request : requests) {
            QVERIFY(TestEnv::waitFor([&] { return request.isFinished(); }, 60000));
            QVERIFY2(!request.isError(), qPrintable(request.error().message()));
        }
        for (const auto &sender : senders)
            sender->waitForFinished();
        // The next case finds none of them held.
        m_object.heldCallsGo = true;
        QVERIFY(TestEnv::waitFor([this] { return m_object.queue.heldOfUser(4).calls == 0; },
                                 60000 * TestEnv::slowdown()));
    }

    // Calls whose caller has gone before the bus daemon could tell its user
    // are let go, not worked for some user or other.
    void callOfAnUnknownUserIsNotWorked()
    {
        OtherUserClient other(m_bus);
        QVERIFY(other.isValid());
        const int worked = m_object.tabCallsWorked;
        const int taken = m_object.requestsTaken;
        AppStore::ProcessRunner gone;
        QVERIFY(gone.start(other.spec(1, {QStringLiteral("--send"), QStringLiteral("1"),
                                          QStringLiteral("getTabInfoIsEmpty"), QStringLiteral("s:"),
                                          QStringLiteral("--then"), QStringLiteral("--send"),
                                          QStringLiteral("1"), QStringLiteral("IntallPackage"),
                                          QStringLiteral("s:"), QStringLiteral("s:")})));
        // The caller leaves before its calls are looked at.
        QThread::msleep(1000);
        QVERIFY(gone.waitForFinished().succeeded());
        QVERIFY(allLetGo());
        QCOMPARE(int(m_object.tabCallsWorked), worked);
        QCOMPARE(m_object.requestsTaken, taken);
    }

    // A user's connection whose long call is in work leaves, after eight
    // more have sent the rest of its share and left: what they held is let
    // go unworked, the call in work is told to stop, whatever it waits for,
    // and the user's call behind it, of a connection that stays, is worked.
    void callsOfCallersThatLeftAreNotWorked()
    {
        OtherUserClient other(m_bus);
        QVERIFY(other.isValid());
        const int started = m_object.lateCallsStarted;
        const auto send = [](const char *count, const char *method) {
            return QStringList{QStringLiteral("--send"), QLatin1String(count),
                               QLatin1String(method), QStringLiteral("s:")};
        };
        const auto holder = other.start(1, QStringList{QStringLiteral("--hold")} +
                                               send("1", "GetLocalPackageList"));
        QVERIFY(holder && TestEnv::waitFor([&] { return m_object.lateCallsStarted > started; },
                                           10000 * TestEnv::slowdown()));
        const auto stayer =
            other.start(1, QStringList{QStringLiteral("--await")} + send("1", "getTabInfoIsEmpty"));
        const auto held = [this](int calls) { return m_object.queue.heldOfUser(1).calls == calls; };
        QVERIFY(stayer && TestEnv::waitFor([&] { return held(2); }, 10000 * TestEnv::slowdown()));
        std::vector<std::unique_ptr<AppStore::ProcessRunner>> leavers;
        for (int i = 0; i < 8; ++i)
            leavers.push_back(other.start(1, send("128", "GetLocalPackageList")));
        for (const auto &leaver : leavers)
            QVERIFY(leaver && leaver->waitForFinished().succeeded());
        QVERIFY(TestEnv::waitFor([&] { return held(2); }, 30000 * TestEnv::slowdown()));
        QVERIFY(probesAnswered(other));
        holder->kill();
        const QString answers = stayer->waitForFinished().outputText();
        QVERIFY2(answers.contains(QLatin1String("answers: 1 replies")), qPrintable(answers));
        QVERIFY(allLetGo());
        QVERIFY2(m_object.lateCallsStarted - started <= 9,
                 qPrintable(QString::number(m_object.lateCallsStarted - started)));
    }

    // A caller the check refuses sends two calls at once: the later is
    // judged on a question asked once the first's was answered, and neither
    // runs what the method does once worked.
    void refusedCallersCallsAreAnsweredAndNothingMore()
    {
        OtherUserClient other(m_bus);
        QVERIFY(other.isValid());
        const QStringList latest{QStringLiteral("--send"), QStringLiteral("1"),
                                 QStringLiteral("GetPackageLatestList"), QStringLiteral("as:a"),
                                 QStringLiteral("b:true")};
        const QString answers =
            other
                .run(kSeatUid, QStringList{QStringLiteral("--await")} + latest +
                                   QStringList{QStringLiteral("--then")} + latest)
                .outputText();
        QVERIFY2(answers.contains(QLatin1String("answers: 2 replies, 0 unanswered\n")),
                 qPrintable(answers));
        QCOMPARE(m_object.latestListsFinished, 0);
    }

    // Properties the interface does not publish are refused, the caller's
    // text cut short in the error.
    void onlyPublishedPropertiesAreRead()
    {
        const auto get = [](const QString &name) {
            QDBusMessage get = QDBusMessage::createMethodCall(
                QDBusConnection::systemBus().baseService(), QStringLiteral("/appstore"),
                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
            get << QStringLiteral("com.tarnwick.daemon.interface") << name;
            return TestEnv::call(QDBusConnection::connectToBus(QDBusConnection::SystemBus,
                                                               QStringLiteral("properties")),
                                 get, 10000);
        };
        const QDBusMessage inherited = get(QStringLiteral("objectName"));
        QCOMPARE(inherited.errorName(),
                 QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"));
        const QDBusMessage unknown = get(QString(100000, u'p'));
        QCOMPARE(unknown.errorName(), inherited.errorName());
        QVERIFY2(unknown.errorMessage().size() < 1000,
                 qPrintable(unknown.errorMessage().left(300)));
    }

    // A user's answers left unread, within its share, beside a listener that
    // reads: they are the user's, not the broadcasts', which still leave. Nor
    // are they counted twice once the caller is looked at: beside a listener
    // that never reads, 2 MiB of announcements, sent slowly enough for the
    // looks to follow, leave only until the bus holds 1 MiB of them (and the
    // listener's socket a little more): no more than 1.5 MiB in all.
    void answersLeftUnreadAreNotTheBroadcasts()
    {
        OtherUserClient other(m_bus);
        const int big = m_object.bigAnswers;
        const auto reader = other.start(kSeatUid, {QStringLiteral("--watch")});
        const auto unread =
            other.start(1, {QStringLiteral("--unread"), QStringLiteral("3"), QStringLiteral("0"),
                            QStringLiteral("0"), QStringLiteral("getNiceAndPriority")});
        QVERIFY(reader && unread &&
                TestEnv::waitFor(
                    [&] {
                        return told(reader, QStringLiteral("listening")) &&
                               m_object.bigAnswers - big == 3;
                    },
                    30000 * TestEnv::slowdown()));
        // Counted as they left, and looked at since.
        QVERIFY(TestEnv::waitFor([this] { return m_object.queue.unreadOfUser(1) < (3 << 20); },
                                 10000 * TestEnv::slowdown()));
        Q_EMIT m_object.sigConfigNodeStatusChanged(QStringLiteral("beside"), QStringLiteral("1"));
        QVERIFY(TestEnv::waitFor(
            [&] { return told(reader, QStringLiteral("signal sigConfigNodeStatusChanged")); },
            10000 * TestEnv::slowdown()));
        const auto stopped = other.start(1, {QStringLiteral("--listen")});
        QVERIFY(stopped &&
                TestEnv::waitFor([&] { return told(stopped, QStringLiteral("listening")); },
                                 10000 * TestEnv::slowdown()));
        for (int i = 0; i < 64; ++i) {
            Q_EMIT m_object.sigConfigNodeStatusChanged(QStringLiteral("held") + QString::number(i),
                                                       QString(32 * 1024, u'v'));
            QTest::qWait(50);
        }
        const auto heard = [&reader] {
            return reader->result().outputText().count(QLatin1String("\nof held"));
        };
        QTest::qWait(1000);
        QVERIFY2(heard() <= 48, qPrintable(QString::number(heard())));
        stopped->kill();
        QVERIFY(TestEnv::waitFor([&] { return heard() == 64; }, 30000 * TestEnv::slowdown()));
    }

    // Broadcasts while a listener that does not read holds what the bus
    // keeps for it: they wait or are dropped, what the connection queues and
    // what the bus holds of them stay bounded, and root and the seat's user
    // are answered meanwhile.
    void broadcastsNobodyTakesStayBounded()
    {
        OtherUserClient other(m_bus);
        QVERIFY(other.isValid());
        AppStore::ProcessRunner listener;
        QVERIFY(listener.start(other.spec(1, {QStringLiteral("--listen")})));
        QVERIFY(TestEnv::waitFor(
            [&] { return listener.result().outputText().contains(QLatin1String("listening")); },
            10000));
        const QDBusConnection bus = QDBusConnection::systemBus();
        // Asked on a side connection; beside earlier cases' unread answers.
        const auto heldNow = [&bus, asking = QDBusConnection::connectToBus(
                                        QDBusConnection::SystemBus, QStringLiteral("stats"))] {
            return PrivateSystemBus::statsOf(bus.baseService(), nullptr, asking)
                .value(QStringLiteral("IncomingBytes"))
                .toLongLong();
        };
        const qint64 before = heldNow();
        const QString value(32 * 1024, u'v');
        for (int i = 0; i < 6000; ++i)
            Q_EMIT m_object.sigConfigNodeStatusChanged(QString::number(i), value);
        qint64 most = 0;
        qint64 held = 0;
        QElapsedTimer watching;
        watching.start();
        while (watching.elapsed() < 4000) {
            most = qMax(most, AppStore::BusConnectionLimits::outgoingBytes(bus));
            held = qMax(held, heldNow() - before);
            QTest::qWait(10);
        }
        const bool answered = probesAnswered(other);
        listener.kill();
        QVERIFY2(most < 8 * 1024 * 1024, qPrintable(QString::number(most)));
        QVERIFY2(held > 0 && held < 3 * kHeldAnnouncements / 2, qPrintable(QString::number(held)));
        QVERIFY(answered);
    }

    // A fresh connection of a user who holds most of its share: the calls
    // beyond the share are refused once its user is known, and only the one
    // within it is worked, though they came mixed.
    void callsBeyondTheShareAreRefusedWhereverTheyStand()
    {
        // Each refusal is logged as the caller's user's, not root's.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("refused a call of uid 0")));
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("refused a call of uid 1 beyond")));
        OtherUserClient other(m_bus);
        QVERIFY(other.isValid());
        const QString most = other.writeReadable(QStringLiteral("most"), QByteArray(7 << 20, 'a'));
        const QString more = other.writeReadable(QStringLiteral("more"), QByteArray(2 << 20, 'a'));
        QDBusConnection bus = QDBusConnection::systemBus();
        AppStore::BusConnectionLimits::setReceiveLimit(bus, 128 * 1024 * 1024);
        const int held = m_object.lateCallsStarted;
        AppStore::ProcessRunner holder;
        QVERIFY(holder.start(other.spec(
            1, {QStringLiteral("--await"), QStringLiteral("--send"), QStringLiteral("1"),
                QStringLiteral("GetLocalPackageList"), QStringLiteral("sfile:") + most})));
        const int started = m_object.slowCallsStarted;
        QVERIFY(TestEnv::waitFor([&] { return m_object.lateCallsStarted > held; },
                                 10000 * TestEnv::slowdown()));
        AppStore::ProcessRunner mixedCaller;
        QVERIFY(mixedCaller.start(other.spec(
            1, {QStringLiteral("--await"), QStringLiteral("--send"), QStringLiteral("1"),
                QStringLiteral("GetPackageDesktopFile"), QStringLiteral("sfile:") + more,
                QStringLiteral("--then"), QStringLiteral("--send"), QStringLiteral("1"),
                QStringLiteral("GetAgreeState"), QStringLiteral("--then"), QStringLiteral("--send"),
                QStringLiteral("1"), QStringLiteral("GetPackageDesktopFile"),
                QStringLiteral("sfile:") + more})));
        // All three come while the first caller's call is still in work.
        const AppStore::ProcessResult mixed = mixedCaller.waitForFinished();
        m_object.heldCallsGo = true;
        holder.waitForFinished();
        QVERIFY2(
            mixed.outputText().contains(QLatin1String("answers: 1 replies, 0 unanswered, 2 "
                                                      "org.freedesktop.DBus.Error.LimitsExceeded")),
            qPrintable(mixed.outputText()));
        QCOMPARE(int(m_object.slowCallsStarted), started);
    }

    // A client's request and its read answered at once are taken while its
    // own long query is still in work.
    void requestsDoNotWaitBehindTheSendersLongQuery()
    {
        QDBusConnection client =
            QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("lanes"));
        const int started = m_object.lateCallsStarted;
        const int taken = m_object.requestsTaken;
        const QDBusPendingCall query =
            client.asyncCall(method(QStringLiteral("GetLocalPackageList"), {QString()}), 60000);
        QVERIFY(TestEnv::waitFor([&] { return m_object.lateCallsStarted > started; },
                                 10000 * TestEnv::slowdown()));
        const QDBusPendingCall request = client.asyncCall(
            method(QStringLiteral("IntallPackage"), {QStringLiteral("1"), QStringLiteral("{}")}),
            60000);
        const QDBusPendingCall read =
            client.asyncCall(method(QStringLiteral("GetAgreeState")), 60000);
        QVERIFY(TestEnv::waitFor([&] { return request.isFinished() && read.isFinished(); },
                                 30000 * TestEnv::slowdown()));
        QVERIFY2(!request.isError() && !read.isError(), qPrintable(request.error().message()));
        QCOMPARE(m_object.requestsTaken, taken + 1);
        QVERIFY(!query.isFinished());
    }

    // A property call refused while its sender's request still waits for
    // the question about its caller is answered behind that request.
    void refusedPropertyCallsKeepTheirSendersOrder()
    {
        QDBusConnection client =
            QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("ordered"));
        QDBusMessage set = QDBusMessage::createMethodCall(
            QDBusConnection::systemBus().baseService(), QStringLiteral("/appstore"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
        set << QString() << QStringLiteral("x") << QVariant::fromValue(QDBusVariant(1));
        const QDBusPendingCall request =
            client.asyncCall(method(QStringLiteral("IntallPackage"), {QString(), QString()}));
        const QDBusPendingCall refused = client.asyncCall(set);
        QStringList answered;
        for (const auto &[call, name] : {std::pair(request, "request"), {refused, "refusal"}})
            connect(new QDBusPendingCallWatcher(call, this), &QDBusPendingCallWatcher::finished,
                    [&answered, name = name] { answered.append(QLatin1String(name)); });
        // Both have come before the main thread looks at either.
        QThread::msleep(300);
        QVERIFY(TestEnv::waitFor([&answered] { return answered.size() == 2; }, 30000));
        QCOMPARE(answered, QStringList({QStringLiteral("request"), QStringLiteral("refusal")}));
        QCOMPARE(refused.error().type(), QDBusError::UnknownProperty);
    }

    // Only the signals declared for the bus leave on it.
    void internalSignalsStayInside()
    {
        QDBusConnection watcher =
            QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("watcher"));
        QSignalSpy internal(&m_object, &Answering::sigInternal);
        int heard = 0;
        int internalHeard = 0;
        Listener marker([&heard] { ++heard; });
        Listener leaked([&internalHeard] { ++internalHeard; });
        const QString service = QDBusConnection::systemBus().baseService();
        QVERIFY(watcher.connect(
            service, QStringLiteral("/appstore"), QStringLiteral("com.tarnwick.daemon.interface"),
            QStringLiteral("sigConfigNodeStatusChanged"), &marker, SLOT(heard())));
        QVERIFY(watcher.connect(service, QStringLiteral("/appstore"),
                                QStringLiteral("com.tarnwick.daemon.interface"),
                                QStringLiteral("sigInternal"), &leaked, SLOT(heard())));
        Q_EMIT m_object.sigInternal(QStringLiteral("inside"));
        Q_EMIT m_object.sigConfigNodeStatusChanged(QStringLiteral("marker"), QStringLiteral("1"));
        QVERIFY(TestEnv::waitFor([&heard] { return heard > 0; }, 5000));
        QCOMPARE(internal.size(), 1);
        QCOMPARE(internalHeard, 0);
    }

    // A call still in work when the queue stops is left to the ending
    // process, and the stop says so.
    void stopTellsOfACallStillInWork()
    {
        const int started = m_object.slowCallsStarted;
        const QDBusPendingCall slow =
            QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("stopped"))
                .asyncCall(method(QStringLiteral("GetPackageDesktopFile"), {QStringLiteral("x")}));
        QVERIFY(TestEnv::waitFor([&] { return m_object.slowCallsStarted > started; }, 5000));
        QVERIFY(!m_object.queue.stop(0));
        QVERIFY(TestEnv::waitFor([&slow] { return slow.isFinished(); }, 5000));
        QCOMPARE(slow.error().type(), QDBusError::Failed);
    }
};

QTEST_GUILESS_MAIN(TestBusCallQueue)
#include "tst_bus_call_queue.moc"
