#include "common/apt_task.h"
#include "database/appstoredb.h"
#include "database/cachedatabase.h"
#include "dbus/app_store_interface.h"
#include "dbus/broadcast_intake.h"
#include "dpkg_listing.h"
#include "engine_recorder.h"
#include "engine_test_setup.h"
#include "logged_line_counter.h"
#include "task/apt_install_manager.h"
#include "task/dpkg_lock_wait.h"
#include "test_env.h"
#include "utils/caller_log_budget.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QTest>

namespace {

const QString kUser = QStringLiteral("twk-tester");
const QString kBroken = QStringLiteral("twk-test-broken");
const QString kHalfDone = QStringLiteral("twk-test-halfdone"); // an application, postinst fails
const QString kConfig = QStringLiteral("twk-test-config");
const QString kConffile = QStringLiteral("twk-test-conffile");
const QString kConffilePath = QStringLiteral("/etc/twk-test-conffile.conf");
const QStringList kFilled{QStringLiteral("twk-test-fill-a"), QStringLiteral("twk-test-fill-b"),
                          QStringLiteral("twk-test-fill-c")};

using Progress = EngineProgress;

Apt_Task storeTask(const QString &name)
{
    return EngineTestSetup::storeTask(name, kUser);
}

QStringList historyRow(const QString &package)
{
    return EngineTestSetup::historyRow(package,
                                       {QStringLiteral("operation"), QStringLiteral("result")});
}

} // namespace

// The manager's less travelled roads, driven as the bus object drives it: a
// failing maintainer script, a package-tool prompt answered by the client,
// several packages at once, requesters' turns, and what the bus object tells
// of requests that made no task.
class TestAptInstallManagerRoads : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void failingScriptEndsCleanly();
    void halfConfiguredPackageIsInstalled();
    void promptRoundTrip();
    void upgradeKeepsEditedConfigFile();
    void downloadsOverlapInstallsDoNot();
    void newsOfNoTaskIsToldAsSuch();
    void requestersTakeTurnsWithinTheirBound();

private:
    void addTask(Apt_Task task);

    EngineTestSetup m_setup;
    AptInstallManager *m_manager = nullptr;
    EngineRecorder m_recorded;
};

void TestAptInstallManagerRoads::initTestCase()
{
    LocalAptRepository &repository = m_setup.repository();
    QVERIFY(repository.addStandardPackages());
    // Five seconds each at the throttled rate: two downloads started
    // together are bound to overlap.
    LocalAptRepository::PackageOptions filled;
    filled.desktopApplication = false;
    filled.fillerBytes = 40000;
    for (const QString &name : kFilled)
        QVERIFY(repository.addPackage(name, QStringLiteral("1.0"), filled));
    for (const QString &version : {QStringLiteral("1.0"), QStringLiteral("2.0")}) {
        LocalAptRepository::PackageOptions conffile;
        conffile.files = {{kConffilePath, version.toUtf8()}};
        QVERIFY(repository.addPackage(kConffile, version, conffile));
    }
    LocalAptRepository::PackageOptions halfDone;
    halfDone.postinst = QStringLiteral("#!/bin/sh\nexit 1\n");
    QVERIFY(repository.addPackage(kHalfDone, QStringLiteral("1.0"), halfDone));
    QVERIFY2(m_setup.start(qEnvironmentVariable("TWK_CHILDRENGUARD_STANDIN"),
                           {kUser + QStringLiteral("=2")}, 8192),
             qPrintable(m_setup.errorString()));

    m_manager = new AptInstallManager;
    m_recorded.attach(m_manager);
    AppStoreInterface::instance()->adoptInstallManager(m_manager);
}

void TestAptInstallManagerRoads::cleanupTestCase()
{
    // The bus object stops the engine it took over.
    AppStoreInterface::instance()->stopWorkers();
    // Signals still queued to this object would land in destroyed members
    // while the fixture's servers are being stopped.
    QCoreApplication::removePostedEvents(this);
    CacheDatabase::instance()->stop();
    TestEnv::runTool(QStringLiteral("dpkg"),
                     QStringList{QStringLiteral("--purge"), QStringLiteral("--force-all"), kBroken,
                                 kConfig, kConffile, kHalfDone} +
                         kFilled);
}

void TestAptInstallManagerRoads::addTask(Apt_Task task)
{
    QVERIFY(QMetaObject::invokeMethod(m_manager, "addDownloadPoolTask", Qt::QueuedConnection,
                                      Q_ARG(Apt_Task &, task)));
}

// A postinst that fails on every run: the configure repairs retry and fail
// again, nothing claims the package is installed, and the failed first
// install is purged so that dpkg is left consistent.
void TestAptInstallManagerRoads::failingScriptEndsCleanly()
{
    m_recorded.progress.clear();
    m_recorded.notifications.clear();
    addTask(storeTask(kBroken));
    QVERIFY2(m_recorded.waitForFinal(kBroken), "the task never ended");

    const Progress final = m_recorded.finalOf(kBroken);
    QCOMPARE(final.progress, -1);
    const QJsonObject status = QJsonDocument::fromJson(final.status.toUtf8()).object();
    // No code of its own: neither hook refusal applies.
    QCOMPARE(status.value(QLatin1String("code")).toObject().value(QLatin1String("code")).toInt(-1),
             0);
    QTRY_VERIFY(m_recorded.notifications.contains(
        QStringLiteral("{\"appName\":\"twk-test-broken\",\"logname\":\"twk-tester\",\"opt\":2,"
                       "\"packageName\":\"twk-test-broken\"}")));

    QCOMPARE(historyRow(kBroken), (QStringList{QStringLiteral("5"), QStringLiteral("0")}));
    QVERIFY(EngineTestSetup::firstRow(QStringLiteral("app_install_status"),
                                      QStringLiteral("package_name"), kBroken,
                                      {QStringLiteral("app_status")})
                .isEmpty());

    // The failure goes out first; the purge follows it and leaves nothing
    // of the package and nothing for dpkg to finish. dpkg writes the state
    // before it has ended (triggers, its own exit), and the next case runs
    // dpkg itself, which does not wait for a lock: the purge has ended once
    // dpkg's locks are free.
    QString state;
    QString audit;
    QVERIFY2(TestEnv::waitFor(
                 [&] {
                     state = DpkgListing::field(kBroken, QStringLiteral("Status"));
                     audit = TestEnv::runTool(QStringLiteral("dpkg"), {QStringLiteral("--audit")})
                                 .outputText()
                                 .trimmed();
                     return (state.isEmpty() || state.endsWith(QLatin1String("not-installed"))) &&
                            audit.isEmpty() && !AppStore::DpkgLockWait::isHeldByOther();
                 },
                 60000),
             qPrintable(state + u'\n' + audit));
}

// Half-configured by its failing postinst, the package is installed: a retried
// install is no first install, a removal purges it before the history says so.
void TestAptInstallManagerRoads::halfConfiguredPackageIsInstalled()
{
    TestEnv::runTool(QStringLiteral("dpkg"),
                     {QStringLiteral("-i"), m_setup.repository().debPath(kHalfDone, "1.0")});
    QCOMPARE(DpkgListing::field(kHalfDone, QStringLiteral("Status")),
             QStringLiteral("install ok half-configured"));
    m_recorded.progress.clear();
    addTask(storeTask(kHalfDone));
    QVERIFY2(m_recorded.waitForFinal(kHalfDone), "the task never ended");
    QCOMPARE(DpkgListing::field(kHalfDone, QStringLiteral("Status")),
             QStringLiteral("install ok half-configured"));
    Apt_Task purge = storeTask(kHalfDone);
    purge.taskType = 1;
    m_manager->addPurgeTask(purge);
    QTRY_COMPARE_WITH_TIMEOUT(m_recorded.purgeResults, QList<bool>{true}, 120000);
    QCOMPARE(DpkgListing::field(kHalfDone, QStringLiteral("Status")), QString());
    QCOMPARE(historyRow(kHalfDone).value(0), QStringLiteral("2"));
}

// The prompt reaches the client as output messages once apt-get went quiet,
// and the client's answer goes back through the manager into the package's
// configuration.
void TestAptInstallManagerRoads::promptRoundTrip()
{
    m_recorded.progress.clear();
    m_manager->setPromptSilenceInterval(2000);
    const Apt_Task task = storeTask(kConfig);
    addTask(task);

    const auto shown = [this](const QString &text) {
        for (const Progress &p : std::as_const(m_recorded.progress)) {
            if (p.package == kConfig && p.state == 1 && p.total == -1 && p.status.contains(text))
                return true;
        }
        return false;
    };
    // The question is the silence after the greeting: a busy machine's pause
    // before it looks like one too.
    const auto askedAfterGreeting = [this] {
        bool greeted = false;
        for (const Progress &p : std::as_const(m_recorded.progress)) {
            if (p.package != kConfig || p.state != 1 || p.total != -1)
                continue;
            greeted = greeted || p.status.contains(QLatin1String("Greeting of the test package"));
            if (greeted && p.status.contains(QLatin1String("[SettingUp]=")))
                return true;
        }
        return false;
    };
    QVERIFY2(TestEnv::waitFor(askedAfterGreeting, 120000), "no prompt reached the client");
    QVERIFY(shown(QStringLiteral("[Showing...]")));

    // Another package's answer goes nowhere.
    Apt_Task other = task;
    other.packageName = QStringLiteral("twk-test-hello");
    m_manager->sendAptInput(other, QStringLiteral("wrong"));
    m_manager->sendAptInput(task, QStringLiteral("hello-from-the-client"));

    QVERIFY2(m_recorded.waitForFinal(kConfig), "the task never ended");
    QVERIFY2(m_recorded.finalOf(kConfig).progress != -1,
             qPrintable(m_recorded.finalOf(kConfig).status));
    QVERIFY(DpkgListing::field(kConfig, QStringLiteral("Status"))
                .contains(QLatin1String("install ok installed")));
    const auto answer = TestEnv::runTool(QStringLiteral("debconf-show"), {kConfig});
    QVERIFY2(answer.outputText().contains(QStringLiteral("greeting: hello-from-the-client")),
             qPrintable(answer.outputText()));

    m_recorded.purgeResults.clear();
    Apt_Task purge = task;
    purge.taskType = 1;
    m_manager->addPurgeTask(purge);
    QTRY_VERIFY_WITH_TIMEOUT(!m_recorded.purgeResults.isEmpty(), 120000);
    // It ships no desktop entry: no application, so not the store's to remove.
    QCOMPARE(m_recorded.purgeResults, QList<bool>{false});
}

// An upgrade keeps the administrator's change to a configuration file and
// asks nothing about it.
void TestAptInstallManagerRoads::upgradeKeepsEditedConfigFile()
{
    const auto installed = TestEnv::runTool(
        QStringLiteral("dpkg"),
        {QStringLiteral("-i"), m_setup.repository().debPath(kConffile, QStringLiteral("1.0"))});
    QVERIFY2(installed.succeeded(), qPrintable(installed.errorText()));
    QVERIFY(TestEnv::writeFile(kConffilePath, "edited"));
    Apt_Task task = storeTask(kConffile);
    task.version = QStringLiteral("2.0");
    addTask(task);

    QVERIFY2(m_recorded.waitForFinal(kConffile), "the upgrade is waiting for an answer");
    QVERIFY2(m_recorded.finalOf(kConffile).progress != -1,
             qPrintable(m_recorded.finalOf(kConffile).status));
    QCOMPARE(TestEnv::readFile(kConffilePath), QByteArray("edited"));
    QCOMPARE(DpkgListing::field(kConffile, QStringLiteral("Status")),
             QStringLiteral("install ok installed"));
    QCOMPARE(DpkgListing::field(kConffile, QStringLiteral("Version")), QStringLiteral("2.0"));
}

// Downloads share the download pool; anything that drives dpkg waits for the
// one install thread.
void TestAptInstallManagerRoads::downloadsOverlapInstallsDoNot()
{
    if (m_manager->downloadThreadCount() < 2)
        QSKIP("one download thread on this machine");
    m_recorded.progress.clear();
    for (const QString &name : kFilled.mid(0, 2))
        addTask(storeTask(name));
    for (const QString &name : kFilled.mid(0, 2)) {
        QVERIFY2(m_recorded.waitForFinal(name), qPrintable(name));
        QVERIFY2(m_recorded.finalOf(name).progress != -1,
                 qPrintable(m_recorded.finalOf(name).status));
    }

    const auto span = [this](const QString &package, int state) {
        int first = -1;
        int last = -1;
        for (int i = 0; i < m_recorded.progress.size(); ++i) {
            if (m_recorded.progress.at(i).package == package &&
                m_recorded.progress.at(i).state == state) {
                if (first < 0)
                    first = i;
                last = i;
            }
        }
        return std::make_pair(first, last);
    };
    const auto downloadA = span(kFilled.at(0), 0);
    const auto downloadB = span(kFilled.at(1), 0);
    QVERIFY(downloadA.first >= 0 && downloadB.first >= 0);
    QVERIFY2(downloadA.first < downloadB.second && downloadB.first < downloadA.second,
             "the downloads ran one after the other");

    const auto installA = span(kFilled.at(0), 1);
    const auto installB = span(kFilled.at(1), 1);
    QVERIFY(installA.first >= 0 && installB.first >= 0);
    QVERIFY2(installA.second < installB.first || installB.second < installA.first,
             "the install stages interleaved");
}

// The bus object's news of a request that made no task is told as such: an
// install request refused, the start told while the store is asked, a
// repeated install of a package in work, a cancel that found nothing. The
// start of a request that made a task is not.
void TestAptInstallManagerRoads::newsOfNoTaskIsToldAsSuch()
{
    AppStoreInterface *appstore = AppStoreInterface::instance();
    QStringList told;
    QObject context;
    const auto note = [&told](const QString &what, const QString &package) {
        const bool noTask = AppStore::BroadcastIntake::Cause::ofThisThread().aboutNoTask;
        told << what + u' ' + package + (noTask ? QStringLiteral(": no task") : QString());
    };
    connect(
        appstore, &AppStoreInterface::sigStartInstall, &context,
        [&](const QString &, const QString &package) { note(QStringLiteral("start"), package); },
        Qt::DirectConnection);
    connect(
        appstore, &AppStoreInterface::sigCancelInstall, &context,
        [&](const QString &, const QString &package) { note(QStringLiteral("cancel"), package); },
        Qt::DirectConnection);
    connect(
        appstore,
        qOverload<QString, QString, int, qlonglong, qlonglong, QString>(
            &AppStoreInterface::sigIntallProgress),
        &context,
        [&](const QString &, const QString &package) { note(QStringLiteral("failed"), package); },
        Qt::DirectConnection);
    const QString store = QStringLiteral("velkor-app-store");
    const QString slow = kFilled.at(2);
    const QString record = QStringLiteral("{\"package_name\":\"%1\",\"package_version\":\"1.0\","
                                          "\"name\":\"twk\"%2}");
    appstore->IntallPackage(store, QStringLiteral("not a record!"));
    appstore->IntallPackage(store, record.arg(QStringLiteral("twk-test-early"),
                                              QStringLiteral(",\"isSpecificPkg\":1")));
    appstore->IntallPackage(store, record.arg(slow, QString()));
    appstore->IntallPackage(store, record.arg(slow, QString()));
    appstore->CancelInstall(store, QStringLiteral("twk-test-nothing"));
    QVERIFY(TestEnv::waitFor([&] { return told.size() >= 5; }, 30000));
    appstore->StopInstallPackage(store, slow);
    QVERIFY(TestEnv::waitFor([&] { return m_recorded.hookReleases.contains(slow); }, 60000));
    // The engine's answers come later than the rest.
    told.sort();
    QCOMPARE(told, QStringList({"cancel twk-test-nothing: no task", "failed not a record!: no task",
                                "start twk-test-early: no task", "start " + slow,
                                "start " + slow + ": no task"}));
}

// One requester's many removals and root's one: root's runs after at most
// one of those waiting before it; past the bound the requester's removal is
// refused at once, its end news of no task; each end is told as its
// requester's, and the runs' lines count against their requester's budget.
// The first removal, of the package the upgrade case left installed, waits
// for dpkg's locks; the others are of packages nobody installed.
void TestAptInstallManagerRoads::requestersTakeTurnsWithinTheirBound()
{
    QCOMPARE(DpkgListing::field(kConffile, QStringLiteral("Status")),
             QStringLiteral("install ok installed"));
    AppStore::ProcessRunner holder;
    QVERIFY(holder.start(EngineTestSetup::dpkgLockHolder(600)));
    QVERIFY(TestEnv::waitFor(
        [&] { return holder.result().outputText().contains(QLatin1String("locked")); }, 30000));
    // Behind the budget's filter: the runs' lines it lets through, once the
    // requests' own lines have taken the budget.
    const LoggedLineCounter runs(QStringLiteral("runInstallOrPurge() \"twk-test-turn-"));
    AppStore::CallerLogBudget::filterLines();
    m_manager->setMaxWaitingTasksPerRequester(3);
    m_recorded.purgeStarts.clear();
    QMutex mutex;
    QStringList ends;
    QObject context;
    connect(
        m_manager, &AptInstallManager::sigPurgeFinished, &context,
        [&](const QString &, const QString &package) {
            const auto cause = AppStore::BroadcastIntake::Cause::ofThisThread();
            const QMutexLocker locker(&mutex);
            ends << package + u' ' + cause.requester + (cause.aboutNoTask ? ": no task" : "");
        },
        Qt::DirectConnection);
    const auto removal = [](const QString &package) {
        Apt_Task task = storeTask(package);
        task.taskType = 1;
        return task;
    };
    {
        const QString requester = QStringLiteral("uid 77");
        const AppStore::CallerLogBudget::Scope scope(requester);
        for (int i = 0; i < 5; ++i) {
            Apt_Task task = removal(i == 0 ? kConffile : QStringLiteral("twk-test-turn-%1").arg(i));
            task.requester = requester;
            m_manager->addPurgeTask(task);
        }
    }
    Apt_Task root = removal(QStringLiteral("twk-test-root"));
    m_manager->addPurgeTask(root);
    // The first waits for dpkg, three wait their turn, the fifth is refused.
    QVERIFY(TestEnv::waitFor(
        [&] {
            return m_recorded.purgeEnds.contains(QStringLiteral("twk-test-turn-4 failed")) &&
                   !m_recorded.purgeStarts.isEmpty();
        },
        30000));
    QCOMPARE(m_recorded.purgeStarts, QStringList{kConffile});
    holder.kill();
    QVERIFY(TestEnv::waitFor([&] { return m_recorded.purgeStarts.size() == 5; }, 60000));
    m_manager->setMaxWaitingTasksPerRequester(AptInstallManager::kMaxWaitingTasksPerRequester);
    QCOMPARE(m_recorded.purgeStarts.indexOf(QStringLiteral("twk-test-root")), 2);
    QCOMPARE(runs.count(), 0);
    QVERIFY(TestEnv::waitFor([&] { return m_recorded.purgeEnds.size() >= 6; }, 60000));
    const QMutexLocker locker(&mutex);
    for (const QString &end :
         QStringList{QStringLiteral("twk-test-turn-4 uid 77: no task"),
                     kConffile + QStringLiteral(" uid 77"), QStringLiteral("twk-test-root ")})
        QVERIFY2(ends.contains(end), qPrintable(ends.join(u'|')));
}

QTEST_GUILESS_MAIN(TestAptInstallManagerRoads)
#include "tst_apt_install_manager_roads.moc"
