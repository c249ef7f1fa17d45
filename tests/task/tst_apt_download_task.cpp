/*
 * Runs AptDownloadTask and AptFixTask end to end on a thread pool against two repositories built
 * on this machine, one served over http and one a file: mirror, with the real apt-get and
 * apt-cache behind shell wrappers. Recorder turns each task signal into lists and counters on the
 * test's thread. runToEnd starts a task and waits for its end. aptRuns reads back what the apt-get
 * wrapper logged. Each case then checks the signals, apt-get's arguments and environment, the
 * cache and the history database. initTestCase must run first: it points the daemon's state,
 * sources, cache, proxy file and database into a temporary directory, updates the index, and only
 * then puts the wrappers first on PATH.
 */
#include "common/common.h"
#include "database/appstoredb.h"
#include "engine_test_setup.h"
#include "local_apt_repository.h"
#include "system_file_guard.h"
#include "task/aptdownloadtask.h"
#include "task/aptfixtask.h"
#include "test_env.h"
#include "utils/process_runner.h"
#include "utils/proxy_system.h"
#include "utils/utils.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <memory>

using AppStore::Utils;

namespace {

// A package of the file: mirror; its archive is expected to stay out of the cache.
const QString kInPlace = QStringLiteral("twk-test-inplace");

// One sigDownloadProgress: total and current in bytes, and the status text parsed as a JSON
// object, which is empty when the text is not JSON.
struct Progress
{
    qlonglong total = 0;
    qlonglong current = 0;
    QJsonObject status;
};

// What a task told the manager, collected on the test's thread.
struct Recorder
{
    QList<Progress> progress;
    QList<Apt_Task> handedOver;
    QStringList operationChanges;
    QStringList notifications;
    // Counts of sigPauseFinished, sigFinished and sigAptUpdate; the lists keep arrival order.
    int pauses = 0;
    int finished = 0;
    int updateRequests = 0;

    // The signals come from the pool thread, so with context as receiver they are queued to the
    // test's thread and arrive only when events are processed there; the callers process events
    // after the pool is done for that reason.
    void attach(AptDownloadTask *task, QObject *context)
    {
        QObject::connect(
            task, &AptDownloadTask::sigDownloadProgress, context,
            [this](QString, QString, qlonglong total, qlonglong current, QString status) {
                progress.append(
                    {total, current, QJsonDocument::fromJson(status.toUtf8()).object()});
            });
        QObject::connect(task, &AptDownloadTask::sigStartInstallOperation, context,
                         [this](Apt_Task task) { handedOver.append(task); });
        QObject::connect(task, &AptDownloadTask::sigAptOperationDataChange, context,
                         [this](Apt_Task, QString word) { operationChanges.append(word); });
        QObject::connect(task, &AptDownloadTask::sigSendSystemNotification, context,
                         [this](QString json) { notifications.append(json); });
        QObject::connect(task, &AptDownloadTask::sigFinished, context, [this] { ++finished; });
        QObject::connect(task, &AptDownloadTask::sigPauseFinished, context, [this] { ++pauses; });
        // Stands in for the apt-update thread: the request is served at once.
        QObject::connect(
            task, &AptDownloadTask::sigAptUpdate, task,
            [this] {
                // Runs on the task's thread inside the emit, so the task goes on only after the
                // update is marked finished with success; 5 ms lie between the start and the
                // recorded finish.
                ++updateRequests;
                Utils::startAptUpdateTask();
                QThread::msleep(5);
                Utils::AptUpdateFinish(QDateTime::currentDateTime(), true);
            },
            Qt::DirectConnection);
    }
};

} // namespace

// The daemon's state, apt and cache directories lie in a temporary tree whose
// private sources name one loopback repository; apt-get is the real one,
// behind a wrapper that logs each run.
class TestAptDownloadTask : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void downloadsIntoCacheWithProgress();
    void missingPackageIsRetriedThenClassified_data();
    void missingPackageIsRetriedThenClassified();
    void readsArchiveWhereItLies_data();
    void readsArchiveWhereItLies();
    void requestsEndTheTask();
    void fixTaskReportsCleanSystem();

private:
    // Paths under the temporary directory, which lives as long as the test object.
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QStringList aptRuns() const;
    void runToEnd(AptDownloadTask *task, Recorder &recorder);
    Apt_Task makeTask(const QString &packageName) const;

    QTemporaryDir m_dir;
    // Serves twk-test-fetch over http.
    LocalAptRepository m_repository;
    LocalAptRepository m_mirror; // a mirror on this machine's disk, as a distribution lays it out
    // Runs each task; the tasks are deleted by hand once it is done with them.
    QThreadPool m_pool;
};

void TestAptDownloadTask::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Everything the daemon reads or writes below goes into the temporary tree.
    AppStore::AptSources::setRoots(path(QStringLiteral("state/")), path(QStringLiteral("etc-apt")),
                                   path(QStringLiteral("cache/")));
    ProxySystem::setSettingsFilePath(path(QStringLiteral("proxy.conf")));
    AppstoreDb::setDatabasePath(path(QStringLiteral("appstore.db")));

    LocalAptRepository::PackageOptions options;
    // 3,000,000 filler bytes give the archive a size whose download shows progress before it ends,
    // which downloadsIntoCacheWithProgress requires.
    options.fillerBytes = 3 * 1000 * 1000;
    QVERIFY2(
        m_repository.addPackage(QStringLiteral("twk-test-fetch"), QStringLiteral("1.0"), options) &&
            m_repository.publish(LocalAptRepository::Transport::Http, 2 * 1000 * 1000),
        qPrintable(m_repository.errorString()));
    m_mirror.setLayout(LocalAptRepository::Layout::Standard);
    QVERIFY2(m_mirror.addPackage(kInPlace, QStringLiteral("1.0")) &&
                 m_mirror.publish(LocalAptRepository::Transport::File),
             qPrintable(m_mirror.errorString()));

    // Both repositories go into one sources file, one line each.
    QVERIFY(EngineTestSetup::writeSystemSources(path(QStringLiteral("etc-apt")),
                                                m_repository.sourcesLine() + u'\n' +
                                                    m_mirror.sourcesLine()));
    QVERIFY(Utils::updateSourceDir());
    QVERIFY(Utils::checkCustomCacheDir());
    const QString configError =
        EngineTestSetup::writeAptConfigs(Utils::stateDir(), Utils::cacheDir());
    QVERIFY2(configError.isEmpty(), qPrintable(configError));
    // The task passes this path to apt-get, and the argument checks below compare against it.
    QCOMPARE(Utils::aptConfigFilePath(), Utils::stateDir() + QStringLiteral("apt_custom.conf"));

    // This index update runs before the wrappers exist, so it leaves no log and is not counted
    // among the task's runs.
    AppStore::ProcessSpec update;
    update.program = QStringLiteral("apt-get");
    update.arguments = {QStringLiteral("-c"), Utils::aptConfigFilePath(), QStringLiteral("update")};
    update.timeoutMs = 120000;
    const AppStore::ProcessResult updated = AppStore::ProcessRunner::run(update);
    QVERIFY2(updated.succeeded(), qPrintable(updated.errorText()));

    // Each run appends "args: ...", its environment and an empty line, so the runs are separated
    // by blank lines; exec leaves apt-get's output and exit status to the task.
    QVERIFY(TestEnv::writeFile(path(QStringLiteral("bin/apt-get")),
                               "#!/bin/sh\n{ echo \"args: $*\"; /usr/bin/env; echo; } >>'" +
                                   QFile::encodeName(path(QStringLiteral("apt-get.log"))) +
                                   "'\nexec /usr/bin/apt-get \"$@\"\n",
                               true));
    // apt-cache waits a while for apt-get to start and tells whether it did.
    const QByteArray log = QFile::encodeName(path(QStringLiteral("apt-get.log")));
    // Polls up to 100 times at 0.1 s, about 10 seconds, for the apt-get log: "beside" means
    // apt-get had started by then, "before" that it had not.
    QVERIFY(TestEnv::writeFile(path(QStringLiteral("bin/apt-cache")),
                               "#!/bin/sh\nfor i in $(seq 100); do [ -e '" + log +
                                   "' ] && break; sleep 0.1; done\n"
                                   "[ -e '" +
                                   log + "' ] && w=beside || w=before\necho $w >>'" +
                                   QFile::encodeName(path(QStringLiteral("apt-cache.log"))) +
                                   "'\nexec /usr/bin/apt-cache \"$@\"\n",
                               true));
    // Prepended so both wrappers are found before /usr/bin, and set last so only the task's runs
    // go through them.
    qputenv("PATH", QFile::encodeName(path(QStringLiteral("bin"))) + ':' + qgetenv("PATH"));
}

// Each element is one run: its first line holds the arguments and the rest its environment. With
// no log there were no runs.
QStringList TestAptDownloadTask::aptRuns() const
{
    QFile log(path(QStringLiteral("apt-get.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(QStringLiteral("\n\n"), Qt::SkipEmptyParts);
}

// uid 4242 shows up later as PACKAGEKIT_CALLER_UID in apt-get's environment.
Apt_Task TestAptDownloadTask::makeTask(const QString &packageName) const
{
    Apt_Task task;
    task.sourceId = STORE_PACKAGE_NAME;
    task.packageName = packageName;
    task.appName = QStringLiteral("Fetch");
    task.loginName = QStringLiteral("twk-tester");
    task.uid = 4242;
    return task;
}

void TestAptDownloadTask::runToEnd(AptDownloadTask *task, Recorder &recorder)
{
    // The logs are removed first so the counts cover this run only.
    QFile::remove(path(QStringLiteral("apt-get.log")));
    QFile::remove(path(QStringLiteral("apt-cache.log")));
    recorder.attach(task, this);
    m_pool.start(task);
    // Waits for sigFinished on the test's thread, then for the pool, and processEvents delivers
    // what is still queued.
    QVERIFY(TestEnv::waitFor([&] { return recorder.finished > 0; }, 120000));
    QVERIFY(m_pool.waitForDone(10000));
    QCoreApplication::processEvents();
    // The pool does not delete it.
    delete task;
}

void TestAptDownloadTask::downloadsIntoCacheWithProgress()
{
    const QString package = QStringLiteral("twk-test-fetch");
    Recorder recorder;
    runToEnd(new AptDownloadTask(makeTask(package)), recorder);

    // The total is the archive's exact size, in bytes, from the index asked
    // while apt-get runs: the download does not wait for it.
    QCOMPARE(TestEnv::readFile(path(QStringLiteral("apt-cache.log"))), QByteArray("beside\n"));
    // The expected size comes from the archive file itself.
    const qint64 size = QFileInfo(m_repository.debPath(package, QStringLiteral("1.0"))).size();
    QVERIFY(!recorder.progress.isEmpty());
    // The final signal has current equal to total and code 200. Every earlier one has code 0 and
    // stays below the total.
    const Progress last = recorder.progress.takeLast();
    QCOMPARE(last.total, size);
    QCOMPARE(last.current, size);
    QCOMPARE(last.status.value(QStringLiteral("code")).toInt(), 200);
    QVERIFY2(!recorder.progress.isEmpty(), "no progress while the download ran");
    for (const Progress &step : std::as_const(recorder.progress)) {
        QCOMPARE(step.total, size);
        QVERIFY(step.current >= 0 && step.current < size);
        QCOMPARE(step.status.value(QStringLiteral("code")).toInt(), 0);
    }
    // On success: one hand-over to installation, no operation change and no notification.
    QCOMPARE(recorder.handedOver.size(), 1);
    QCOMPARE(recorder.handedOver.first().packageName, package);
    QCOMPARE(recorder.finished, 1);
    QVERIFY(recorder.operationChanges.isEmpty());
    QVERIFY(recorder.notifications.isEmpty());
    // apt-get leaves name_version_arch.deb in the daemon's archives directory.
    QVERIFY(!QDir(Utils::cacheDir() + QStringLiteral("archives"))
                 .entryList({package + QStringLiteral("_1.0_*.deb")}, QDir::Files)
                 .isEmpty());

    const QStringList runs = aptRuns();
    QCOMPARE(runs.size(), 1);
    // The custom config comes first, and "--" with the anchored pattern keeps the name from being
    // read as an option or matched inside a longer name.
    QVERIFY2(runs.first().startsWith(QStringLiteral("args: -c ") + Utils::aptConfigFilePath()),
             qPrintable(runs.first()));
    QVERIFY2(runs.first().contains(QStringLiteral(" install -- ^twk-test-fetch$\n")),
             qPrintable(runs.first()));
    // The lines after the args line are the environment apt-get saw.
    const QStringList environment = runs.first().split(u'\n').mid(1);
    QVERIFY(environment.contains(QStringLiteral("LANGUAGE=en_US")));
    QVERIFY(environment.contains(QStringLiteral("PACKAGEKIT_CALLER_UID=4242")));
    QVERIFY2(!runs.first().contains(QStringLiteral("TWK_SOURCE_DIR=")), qPrintable(runs.first()));
}

void TestAptDownloadTask::missingPackageIsRetriedThenClassified_data()
{
    QTest::addColumn<QString>("package");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("error");
    QTest::newRow("unknown package") << QStringLiteral("twk-test-absent") << QString()
                                     << QStringLiteral("E: Unable to locate package");
    // apt-get exits 0 here without fetching anything.
    QTest::newRow("unknown version")
        << QStringLiteral("twk-test-fetch") << QStringLiteral("9.9")
        << QStringLiteral("E: Version '9.9' for 'twk-test-fetch' was not found");
    // A name starting with '-' never reaches apt-get, yet it fails with the same error text.
    QTest::newRow("refused name") << QStringLiteral("-oAPT::Get::Fix=1") << QString()
                                  << QStringLiteral("E: Unable to locate package");
}

// One retry after an index update, then the failure is classified, recorded
// in the history and announced.
void TestAptDownloadTask::missingPackageIsRetriedThenClassified()
{
    QFETCH(QString, package);
    QFETCH(QString, version);
    QFETCH(QString, error);
    Apt_Task task = makeTask(package);
    task.version = version;
    Recorder recorder;
    runToEnd(new AptDownloadTask(task), recorder);

    // Other names run apt-get twice: once, and once more after the requested index update.
    const bool refused = package.startsWith(u'-');
    QCOMPARE(aptRuns().size(), refused ? 0 : 2);
    QVERIFY(refused || recorder.updateRequests >= 1);
    QVERIFY(recorder.handedOver.isEmpty());
    QVERIFY(!recorder.progress.isEmpty());
    // The failure's last signal has current -1, code 504 and apt's error text.
    const Progress last = recorder.progress.last();
    QCOMPARE(last.current, -1);
    QCOMPARE(last.status.value(QStringLiteral("code")).toInt(), 504);
    QVERIFY2(last.status.value(QStringLiteral("error")).toString().contains(error),
             qPrintable(last.status.value(QStringLiteral("error")).toString()));
    QCOMPARE(recorder.finished, 1);
    // Exactly one operation change, to an empty word.
    QCOMPARE(recorder.operationChanges, QStringList{QString()});
    QCOMPARE(recorder.notifications.size(), 1);
    const QJsonObject notice =
        QJsonDocument::fromJson(recorder.notifications.first().toUtf8()).object();
    QCOMPARE(notice.value(QStringLiteral("opt")).toInt(), 2);
    QCOMPARE(notice.value(QStringLiteral("packageName")).toString(), package);

    AppStore::PackageOperation row;
    // The failure is also written to the history, with operation "4".
    QVERIFY(AppstoreDb::instance()->selectApplicationHistoryInfoByName(package, row));
    QCOMPARE(row.operation, QStringLiteral("4"));
}

// apt reads a "file:" source's archive where it lies, and only its own
// lines tell so: the task's version is found there also when the machine's
// apt configuration would keep apt-get quiet.
void TestAptDownloadTask::readsArchiveWhereItLies_data()
{
    QTest::addColumn<QByteArray>("machineConfig");
    QTest::newRow("standard layout") << QByteArray();
    QTest::newRow("standard layout, quiet apt") << QByteArray("quiet \"2\";\n");
}

void TestAptDownloadTask::readsArchiveWhereItLies()
{
    QFETCH(QByteArray, machineConfig);
    const QString machineFile = QStringLiteral("/etc/apt/apt.conf.d/99twk-test-quiet");
    std::unique_ptr<SystemFileGuard> guard;
    // The system apt.conf.d file is written only in the quiet case, after SystemFileGuard has
    // taken it over.
    if (!machineConfig.isEmpty()) {
        guard = std::make_unique<SystemFileGuard>(QStringList{machineFile});
        QVERIFY2(guard->isValid(), qPrintable(guard->errorString()));
        QVERIFY(TestEnv::writeFile(machineFile, machineConfig));
    }
    Apt_Task task = makeTask(kInPlace);
    task.version = QStringLiteral("1.0");
    Recorder recorder;
    runToEnd(new AptDownloadTask(task), recorder);

    QCOMPARE(recorder.handedOver.size(), 1);
    QVERIFY(recorder.notifications.isEmpty());
    QCOMPARE(aptRuns().size(), 1);
    // No file of the package was copied into the cache: apt read the archive from the mirror.
    QVERIFY(QDir(Utils::cacheDir() + QStringLiteral("archives"))
                .entryList({kInPlace + QStringLiteral("_*")}, QDir::Files)
                .isEmpty());
}

// A pause in the middle of a download kills apt-get and ends the run from
// the requesting thread; a stop before the run starts leaves nothing to run.
void TestAptDownloadTask::requestsEndTheTask()
{
    const QString package = QStringLiteral("twk-test-fetch");
    // Cached archives are removed so that apt-get has to download and progress appears before the
    // pause.
    for (const QString &archive :
         QDir(Utils::cacheDir() + QStringLiteral("archives")).entryList({QStringLiteral("*.deb")}))
        QVERIFY(QFile::remove(Utils::cacheDir() + QStringLiteral("archives/") + archive));
    QFile::remove(path(QStringLiteral("apt-get.log")));

    Recorder recorder;
    auto *task = new AptDownloadTask(makeTask(package));
    recorder.attach(task, this);
    m_pool.start(task);
    // The first progress signal shows apt-get is in the middle of the download.
    QVERIFY(TestEnv::waitFor([&] { return !recorder.progress.isEmpty(); }, 60000));
    // Called from the test's thread while the task runs on the pool.
    task->onPauseTaskSlot(makeTask(package));
    task->onStopTaskSlot(makeTask(package)); // a second request changes nothing
    QVERIFY(m_pool.waitForDone(15000));
    QCoreApplication::processEvents();
    delete task;

    // One pause and one finish, no hand-over, and only in-progress codes.
    QCOMPARE(recorder.pauses, 1);
    QCOMPARE(recorder.finished, 1);
    QCOMPARE(recorder.operationChanges, QStringList{QString()});
    QVERIFY(recorder.handedOver.isEmpty());
    QVERIFY(recorder.notifications.isEmpty());
    for (const Progress &step : std::as_const(recorder.progress))
        QCOMPARE(step.status.value(QStringLiteral("code")).toInt(), 0);
    QCOMPARE(aptRuns().size(), 1);
    AppStore::PackageOperation row;
    QVERIFY(AppstoreDb::instance()->selectApplicationHistoryInfoByName(package, row));
    // The paused download is written to the history with operation "3".
    QCOMPARE(row.operation, QStringLiteral("3"));

    QFile::remove(path(QStringLiteral("apt-get.log")));
    Recorder early;
    task = new AptDownloadTask(makeTask(package));
    early.attach(task, this);
    // A stop before the start: the run ends with sigFinished and never calls apt-get.
    task->onStopTaskSlot(makeTask(package));
    m_pool.start(task);
    QVERIFY(m_pool.waitForDone(5000));
    QCoreApplication::processEvents();
    delete task;
    QCOMPARE(early.finished, 1);
    QCOMPARE(early.pauses, 0);
    QVERIFY(aptRuns().isEmpty());
}

// Nothing to repair on this machine: the repair reports success, and it runs
// with the PATH dpkg needs but nothing else of the daemon's environment.
void TestAptDownloadTask::fixTaskReportsCleanSystem()
{
    QFile::remove(path(QStringLiteral("apt-get.log")));
    AptFixTask *fix = new AptFixTask(QStringLiteral("twk-test-fetch"));
    QList<QPair<QString, bool>> results;
    // Runs on the test's thread when processEvents delivers the signal, after the pool is done.
    connect(fix, &AptFixTask::sigAptFixTaskSucceeded, this, [&results](QString name, bool ok) {
        results.append({name, ok});
    });
    m_pool.start(fix);
    // The repair gets up to 600,000 ms, ten minutes.
    QVERIFY(m_pool.waitForDone(600000));
    QCoreApplication::processEvents();
    delete fix;

    QCOMPARE(results.size(), 1);
    QCOMPARE(results.first().first, QStringLiteral("twk-test-fetch"));
    QVERIFY(results.first().second);
    const QStringList runs = aptRuns();
    QCOMPARE(runs.size(), 1);
    // The run takes -y, the custom config, dpkg's options for keeping existing configuration
    // files, then "install -f" with automatic removal and removal switched off.
    QVERIFY2(runs.first().startsWith(QStringLiteral("args: -y -c ") + Utils::aptConfigFilePath() +
                                     QStringLiteral(" -o Dpkg::Options::=--force-confdef -o "
                                                    "Dpkg::Options::=--force-confold install -f -o "
                                                    "APT::Get::AutomaticRemove=false -o "
                                                    "APT::Get::Remove=false\n")),
             qPrintable(runs.first()));
    // PATH reaches apt-get, while LANGUAGE and TWK_SOURCE_DIR do not.
    QVERIFY(runs.first().contains(QStringLiteral("\nPATH=")));
    QVERIFY(!runs.first().contains(QStringLiteral("LANGUAGE=")));
    QVERIFY(!runs.first().contains(QStringLiteral("TWK_SOURCE_DIR=")));
}

QTEST_GUILESS_MAIN(TestAptDownloadTask)
#include "tst_apt_download_task.moc"
