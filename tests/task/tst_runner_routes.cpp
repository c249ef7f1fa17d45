/*
 * Drives the install manager's runners other than apt's own downloads from start to finish: an
 * HTTPS download from a local server, tar bundles run by their own script, the installer used when
 * the system reports itself immutable, and a removal routed to the kapla tool. initTestCase builds
 * the test repository and starts the engine setup and the local HTTPS server. It then creates one
 * AptInstallManager that every test shares and attaches an EngineRecorder that collects its
 * progress, final messages, notifications and purge results. Work enters through the queued
 * addDownloadPoolTask slot, as the bus object sends it, or directly through addPurgeTask,
 * addLocalInstallTask and stopTask. Each test clears the recorder lists it checks before queuing,
 * and cleanupTestCase stops the manager's thread before deleting it and purges the two repository
 * packages.
 */
#include "common/apt_task.h"
#include "database/cachedatabase.h"
#include "dpkg_admin_dir.h"
#include "dpkg_listing.h"
#include "engine_recorder.h"
#include "engine_test_setup.h"
#include "local_https_server.h"
#include "store_test_setup.h"
#include "task/apt_install_manager.h"
#include "task/task_manager.h"
#include "test_env.h"
#include "utils/utils.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The user every task carries: initTestCase passes it to m_setup.start inside "twk-tester=2", and
// the expected notifications name it as logname.
const QString kUser = QStringLiteral("twk-tester");
const QString kHttpDeb = QStringLiteral("twk-test-http");
const QString kImmutable = QStringLiteral("twk-test-hello");
// TaskManager's idle period for the stop test; runEventLoop(10 * kIdlePeriodMs) waits 2000 ms, and
// kLoopStayed means the idle exit did not end the loop in that time.
constexpr int kIdlePeriodMs = 200;

// Lowercase hex SHA-256 of the bytes, stored by httpTask in task.sha256 so it matches exactly what
// the server hands out for that name.
QString sha256Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace

// The runners beyond apt's own downloads, reached the way the bus object
// reaches them: through the install manager's intake.
class TestRunnerRoutes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void httpDownloadInstallsArchive();
    void httpTasksStoppedAtStartAllEnd();
    void tarBundleRunsItsScript_data();
    void tarBundleRunsItsScript();
    void immutableSystemInstallsAndPurges();
    void kaplaRemovalRunsKaplaUninstall();

private:
    void addTask(Apt_Task task);
    // A store task that downloads name's file from the local HTTPS server.
    Apt_Task httpTask(const QString &name, const QByteArray &contents) const;

    // Holds the bundles, their scripts and call logs, and the kapla data and record files, and is
    // the directory given to StoreTestSetup::pointAt.
    QTemporaryDir m_dir;
    EngineTestSetup m_setup;
    LocalHttpsServer m_server;
    // Shared by all tests, so its operation list and queues carry over from one test to the next;
    // deleted in cleanupTestCase only after stopThread.
    AptInstallManager *m_manager = nullptr;
    // Its lists accumulate across tests, which is why each test clears the ones it inspects before
    // queuing work.
    EngineRecorder m_recorded;
};

void TestRunnerRoutes::initTestCase()
{
    // Both packages go into the repository before m_setup.start, so the HTTP test can read
    // kHttpDeb's built archive and the immutable test can install kImmutable with apt.
    QVERIFY(m_setup.repository().addPackage(kHttpDeb, QStringLiteral("1.0")));
    QVERIFY(m_setup.repository().addPackage(kImmutable, QStringLiteral("1.0")));
    QVERIFY2(m_setup.start(qEnvironmentVariable("TWK_CHILDRENGUARD_STANDIN"),
                           {kUser + QStringLiteral("=2")}, 0),
             qPrintable(m_setup.errorString()));
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
    QVERIFY(StoreTestSetup::pointAt(m_server, m_dir.path()));

    // The recorder is attached before any task is queued, so no signal from the first test is
    // missed.
    m_manager = new AptInstallManager;
    m_recorded.attach(m_manager);
}

void TestRunnerRoutes::cleanupTestCase()
{
    if (m_manager) {
        // stopThread comes first so the manager is not deleted while its thread still runs.
        m_manager->stopThread();
        delete m_manager;
    }
    // Drops events still posted to this test object before the database singleton is stopped.
    QCoreApplication::removePostedEvents(this);
    CacheDatabase::instance()->stop();
    // Purged with --force-all whatever the tests left, so a failed test does not leave either
    // package installed; the tool's result is not checked.
    TestEnv::runTool(QStringLiteral("dpkg"), {QStringLiteral("--purge"),
                                              QStringLiteral("--force-all"), kHttpDeb, kImmutable});
}

void TestRunnerRoutes::addTask(Apt_Task task)
{
    // A queued call by name, as the bus object makes it: the task is copied for the queue and runs
    // only when the event loop next turns, here inside waitForFinal or a QTRY macro. invokeMethod
    // returns false, failing the check, if no invokable of that name takes an Apt_Task reference.
    QVERIFY(QMetaObject::invokeMethod(m_manager, "addDownloadPoolTask", Qt::QueuedConnection,
                                      Q_ARG(Apt_Task &, task)));
}

// Starts from EngineTestSetup::storeTask and adds what sends the task down the HTTP route: a
// channel, the download link, the digest, the size and the first-install flag.
Apt_Task TestRunnerRoutes::httpTask(const QString &name, const QByteArray &contents) const
{
    Apt_Task task = EngineTestSetup::storeTask(name, kUser);
    task.pkgInstallMode = 1;
    // Expected back in the channelId column of the history row, as httpDownloadInstallsArchive
    // checks.
    task.channelId = QStringLiteral("7");
    // baseUrl + "pool/" + name must match the path given to addFile, and the "/pool/" + name route
    // the stop test stalls.
    task.downloadLink = m_server.baseUrl().toString() + QStringLiteral("pool/") + name;
    task.sha256 = sha256Of(contents);
    // For example 4096 for the stop test's files of 'z'.
    task.totalSize = contents.size();
    task.isFirstInstall = true;
    return task;
}

// A store task with a channel downloads its archive over verified HTTPS and
// installs that very file; the rows and the final message are those of any
// store install.
void TestRunnerRoutes::httpDownloadInstallsArchive()
{
    // The archive the repository built for kHttpDeb 1.0; serving these very bytes keeps the digest
    // from httpTask equal to that of the download.
    const QByteArray deb =
        TestEnv::readFile(m_setup.repository().debPath(kHttpDeb, QStringLiteral("1.0")));
    QVERIFY(!deb.isEmpty());
    QVERIFY(m_server.addFile(QStringLiteral("pool/") + kHttpDeb, deb));
    // Cleared so that only this run can satisfy hasProgress(kHttpDeb, 0).
    m_recorded.progress.clear();
    addTask(httpTask(kHttpDeb, deb));

    QVERIFY2(m_recorded.waitForFinal(kHttpDeb), "the task never ended");
    const EngineProgress final = m_recorded.finalOf(kHttpDeb);
    // A negative progress in the final message marks failure; the status text is printed then.
    QVERIFY2(final.progress >= 0, qPrintable(final.status));
    QVERIFY(m_recorded.hasProgress(kHttpDeb, 0));
    QVERIFY(DpkgListing::field(kHttpDeb, QStringLiteral("Status"))
                .contains(QLatin1String("install ok installed")));
    // The final status is a JSON document whose appBriefInfo object names the package.
    const QJsonObject brief = QJsonDocument::fromJson(final.status.toUtf8())
                                  .object()
                                  .value(QLatin1String("appBriefInfo"))
                                  .toObject();
    QCOMPARE(brief.value(QLatin1String("package_name")).toString(), kHttpDeb);
    // The rows are written after the final message went out.
    QTRY_VERIFY(m_recorded.notifications.contains(
        QStringLiteral("{\"appName\":\"twk-test-http\",\"logname\":\"twk-tester\",\"opt\":1,"
                       "\"packageName\":\"twk-test-http\"}")));
    QCOMPARE(EngineTestSetup::historyRow(kHttpDeb,
                                         {QStringLiteral("operation"), QStringLiteral("result"),
                                          QStringLiteral("channelId")}),
             (QStringList{QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("7")}));
    QCOMPARE(EngineTestSetup::firstRow(QStringLiteral("app_install_status"),
                                       QStringLiteral("package_name"), kHttpDeb,
                                       {QStringLiteral("app_status")}),
             QStringList{QStringLiteral("0")});
    // A finished task leaves the operation list, which the stop test relies on when it counts
    // exactly kCount entries.
    QVERIFY(m_manager->getAptOperationList().isEmpty());

    m_recorded.purgeResults.clear();
    // The same task with taskType 1 goes to addPurgeTask directly, not through the queued intake;
    // up to 120 s are allowed, and exactly one purge result, true, must arrive.
    Apt_Task purge = httpTask(kHttpDeb, deb);
    purge.taskType = 1;
    m_manager->addPurgeTask(purge);
    QTRY_VERIFY_WITH_TIMEOUT(!m_recorded.purgeResults.isEmpty(), 120000);
    QCOMPARE(m_recorded.purgeResults, QList<bool>{true});
}

// Downloads keep the daemon from its idle exit while they run; a second
// request for a package in work is dropped; and every one of a burst of
// tasks stopped at once ends, queued or running, so that the daemon can
// leave again.
void TestRunnerRoutes::httpTasksStoppedAtStartAllEnd()
{
    // 200 tasks, each served behind a route that stalls 20 s, so every download is still queued or
    // running when the stops arrive.
    constexpr int kCount = 200;
    const QByteArray contents(4096, 'z');
    QStringList names;
    for (int i = 0; i < kCount; ++i) {
        names << QStringLiteral("twk-stop-%1").arg(i);
        QVERIFY(m_server.addFile(QStringLiteral("pool/") + names.last(), contents));
        LocalHttpsServer::Route stall;
        stall.stallSeconds = 20;
        QVERIFY(m_server.setRoute(QStringLiteral("/pool/") + names.last(), stall));
    }
    // The idle check now runs every 200 ms, so a daemon that went idle would end runEventLoop well
    // within the 2000 ms wait below.
    TaskManager::instance()->setInterval(kIdlePeriodMs);
    for (const QString &name : std::as_const(names))
        addTask(httpTask(name, contents));
    // The repeated request for names.first() must log this warning; a QTest::ignoreMessage that
    // never matches fails the test.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Http Task.*existed!")));
    addTask(httpTask(names.first(), contents));
    QCOMPARE(TestEnv::runEventLoop(10 * kIdlePeriodMs), TestEnv::kLoopStayed);
    // Exactly 200 operations: the duplicate was dropped, not added as a 201st.
    QCOMPARE(m_manager->getAptOperationList().size(), kCount);

    for (const QString &name : std::as_const(names)) {
        // stopTask is called directly, outside the event loop, for all 200 tasks in one burst.
        Apt_Task stop = httpTask(name, contents);
        m_manager->stopTask(stop);
    }
    // 0 means the loop ended, so every stopped task let the daemon reach its idle exit within 30
    // s.
    QCOMPARE(TestEnv::runEventLoop(30000), 0);
    QTRY_VERIFY(m_manager->getAptOperationList().isEmpty());
    for (const QString &name : std::as_const(names))
        QVERIFY(EngineTestSetup::historyRow(name, {QStringLiteral("operation")}).isEmpty());
}

// A bundle that is no Debian package goes to the tar runner whoever asked;
// its script's success is the install's, as dpkg knows nothing of it.
void TestRunnerRoutes::tarBundleRunsItsScript_data()
{
    QTest::addColumn<QString>("sourceId");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("local"); // a file of this machine, no download
    // The two store rows differ only in delivery, download versus local file; the middle row has
    // another sourceId to show the tar route does not depend on who asked.
    QTest::newRow("store") << QStringLiteral("velkor-app-store") << QStringLiteral("twk-bundle-a")
                           << false;
    QTest::newRow("another requester")
        << QStringLiteral("com.example.tool") << QStringLiteral("twk-bundle-b") << false;
    QTest::newRow("local file") << QStringLiteral("velkor-app-store")
                                << QStringLiteral("twk-bundle-c") << true;
}

void TestRunnerRoutes::tarBundleRunsItsScript()
{
    QFETCH(QString, sourceId);
    QFETCH(QString, name);
    QFETCH(bool, local);
    // The script appends its second argument to this file, so "install\n" proves it ran exactly
    // once, with install as that argument.
    const QString calls = m_dir.filePath(name + QStringLiteral(".calls"));
    const QString tree = m_dir.filePath(name);
    QVERIFY(TestEnv::writeFile(tree + QStringLiteral("/install_clean.sh"),
                               "echo \"$2\" >> " + calls.toUtf8() + "\n"));
    const QString bundle = tree + QStringLiteral(".tar");
    // -C tree puts install_clean.sh at the top of the archive, with no directory prefix.
    QVERIFY(TestEnv::runTool(QStringLiteral("tar"),
                             {QStringLiteral("-cf"), bundle, QStringLiteral("-C"), tree,
                              QStringLiteral("install_clean.sh")})
                .succeeded());
    const QByteArray contents = TestEnv::readFile(bundle);
    QVERIFY(m_server.addFile(QStringLiteral("pool/") + name, contents));
    m_recorded.progress.clear();
    // Both lists are cleared so the wait below sees only this row's task.
    m_recorded.hookReleases.clear();
    Apt_Task task = httpTask(name, contents);
    task.sourceId = sourceId;
    if (local) {
        task.downloadLink = QStringLiteral("file://") + bundle;
        m_manager->addLocalInstallTask(task);
    } else {
        addTask(task);
    }

    // Either a hook release for this name or a final state of 0 or more ends the wait, for up to
    // 60 s.
    QTRY_VERIFY_WITH_TIMEOUT(
        m_recorded.hookReleases.contains(name) || m_recorded.finalOf(name).state >= 0, 60000);
    QCOMPARE(QString::fromUtf8(TestEnv::readFile(calls)), QStringLiteral("install\n"));
    // Only the store's sourceId is reported as a store install, with a success and a history row;
    // any other source ends with final state -1 even though its script ran.
    if (sourceId == QLatin1String("velkor-app-store")) {
        QVERIFY2(m_recorded.finalOf(name).progress >= 0,
                 qPrintable(m_recorded.finalOf(name).status));
        QTRY_COMPARE(EngineTestSetup::historyRow(name, {QStringLiteral("operation")}),
                     QStringList{QStringLiteral("1")});
    } else {
        QCOMPARE(m_recorded.finalOf(name).state, -1);
    }
    // For every row, no name + ".tar" copy stays in the cache directory after the run.
    QVERIFY(!QFileInfo::exists(AppStore::Utils::cacheDir() + name + QStringLiteral(".tar")));
}

// The stand-in says the system is immutable: its own installer installs and
// purges with the system's apt configuration, which names the test
// repository.
void TestRunnerRoutes::immutableSystemInstallsAndPurges()
{
    // PATH and APT_CONFIG are saved first; the scope guard puts them back and unsets the immutable
    // flag even when a QVERIFY returns early.
    const QByteArray path = qgetenv("PATH");
    const QByteArray aptConfig = qgetenv("APT_CONFIG");
    const auto restore = qScopeGuard([&] {
        qputenv("PATH", path);
        qputenv("APT_CONFIG", aptConfig);
        qunsetenv("TWK_IMMUTABLE_MODE");
    });
    // The standins directory goes first on PATH, so its programs are found before the system's.
    qputenv("PATH", TestEnv::standinsDir().toUtf8() + ':' + path);
    qputenv("TWK_IMMUTABLE_MODE", "true");
    // Each entry is KEY=VALUE split at the first '=': "A=b=c" sets A to "b=c", since section(u'=',
    // 1) keeps the rest.
    for (const QString &entry : m_setup.repository().environment())
        qputenv(entry.section(u'=', 0, 0).toUtf8(), entry.section(u'=', 1).toUtf8());
    // Refreshes apt's lists under the repository's environment before the install needs them.
    QVERIFY(TestEnv::runTool(QStringLiteral("apt-get"), {QStringLiteral("update")}).succeeded());

    const QRegularExpression immutableRun(QStringLiteral("ImmutableInstallAndRemoveTask.*apt-get"));
    // Each ignoreMessage covers one message, so it is set again before the purge; if the immutable
    // installer's apt-get run is never logged, the test fails.
    QTest::ignoreMessage(QtDebugMsg, immutableRun);
    m_recorded.progress.clear();
    // A plain store task with no download link, unlike httpTask's.
    addTask(EngineTestSetup::storeTask(kImmutable, kUser));
    QVERIFY2(m_recorded.waitForFinal(kImmutable), "the install never ended");
    QVERIFY2(m_recorded.finalOf(kImmutable).progress >= 0,
             qPrintable(m_recorded.finalOf(kImmutable).status));
    QVERIFY(DpkgListing::field(kImmutable, QStringLiteral("Status"))
                .contains(QLatin1String("install ok installed")));

    QTest::ignoreMessage(QtDebugMsg, immutableRun);
    m_recorded.purgeResults.clear();
    Apt_Task purge = EngineTestSetup::storeTask(kImmutable, kUser);
    purge.taskType = 1;
    m_manager->addPurgeTask(purge);
    QTRY_VERIFY_WITH_TIMEOUT(!m_recorded.purgeResults.isEmpty(), 120000);
    QCOMPARE(m_recorded.purgeResults, QList<bool>{true});
    QVERIFY(!DpkgListing::field(kImmutable, QStringLiteral("Status"))
                 .contains(QLatin1String("install ok installed")));
}

// A removal of what the kapla tool lists is handed back to the intake as a
// kapla removal and runs the tool's uninstall, reported as any store purge.
void TestRunnerRoutes::kaplaRemovalRunsKaplaUninstall()
{
    const QString app = QStringLiteral("org.twk.KaplaApp");
    const QString record = m_dir.filePath(QStringLiteral("kapla-runs"));
    // Lists one application, app, at version 1.0; the tool reads it through TWK_KAPLA_DATA.
    QVERIFY(TestEnv::writeFile(m_dir.filePath(QStringLiteral("kapla.json")),
                               "{\"apps\": [{\"id\": \"" + app.toUtf8() +
                                   "\", \"version\": \"1.0\", \"kind\": \"app\"}]}"));
    const QByteArray path = qgetenv("PATH");
    const auto restore = qScopeGuard([&] {
        qputenv("PATH", path);
        qunsetenv("TWK_KAPLA_DATA");
        qunsetenv("TWK_KAPLA_RECORD");
    });
    TestEnv::useStandins();
    qputenv("TWK_KAPLA_DATA", QFile::encodeName(m_dir.filePath(QStringLiteral("kapla.json"))));
    // The tool appends each run's arguments to this file, which is read back at the end.
    qputenv("TWK_KAPLA_RECORD", QFile::encodeName(record));
    {
        // kapla applications are looked for only where its runtime is
        // installed; the answer is kept.
        DpkgAdminDir runtime;
        // A dpkg admin directory with kapla-bin 1.5 installed, active only while this block lasts.
        QVERIFY(runtime.write(QStringLiteral("kapla-bin"), QStringLiteral("1.5")));
        runtime.activate();
        QVERIFY(AppStore::Utils::isKaplaSupported(true));
    }

    m_recorded.purgeResults.clear();
    m_recorded.purgeStarts.clear();
    m_recorded.notifications.clear();
    // Built like any store task for the application id, with taskType 1 and pkgInstallMode 1, and
    // given to the ordinary purge intake.
    Apt_Task removal = EngineTestSetup::storeTask(app, kUser);
    removal.taskType = 1;
    removal.pkgInstallMode = 1;
    m_manager->addPurgeTask(removal);
    QTRY_VERIFY_WITH_TIMEOUT(!m_recorded.purgeResults.isEmpty(), 60000);
    QCOMPARE(m_recorded.purgeResults, QList<bool>{true});
    // Exactly one purge start, for app.
    QCOMPARE(m_recorded.purgeStarts, QStringList{app});
    // %1 is replaced by app in both places.
    QTRY_VERIFY(m_recorded.notifications.contains(
        QStringLiteral("{\"appName\":\"%1\",\"logname\":\"twk-tester\",\"opt\":5,"
                       "\"packageName\":\"%1\"}")
            .arg(app)));
    const QByteArray runs = TestEnv::readFile(record);
    // The record must hold the uninstall arguments in this order; the whole record is printed if
    // it does not.
    const QByteArray uninstall =
        QByteArray("\"uninstall\", \"") + app.toUtf8() + "\", \"--all\", \"--prune\"";
    QVERIFY2(runs.contains(uninstall), runs.constData());
}

QTEST_GUILESS_MAIN(TestRunnerRoutes)
#include "tst_runner_routes.moc"
