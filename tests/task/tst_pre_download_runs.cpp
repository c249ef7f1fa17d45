/*
 * Runs real download-only apt-get from a throttled HTTP loopback repository, with the daemon's
 * state, apt configuration and cache in a temporary tree. initTestCase must run first: it sets
 * those roots, publishes 1.0 and 1.1 of one package plus a large slow package, refreshes the
 * indexes and installs 1.0 with dpkg so that 1.1 is an upgrade. One test drives an AptDownload
 * worker directly; the others drive a PreDownloadManager. Spies watch their signals, and the count
 * of running apt-get processes, read from /proc, shows whether a download is still alive.
 */
#include "dpkg_listing.h"
#include "engine_test_setup.h"
#include "local_apt_repository.h"
#include "task/aptdownload.h"
#include "task/predownloadmanager.h"
#include "test_env.h"
#include "utils/process_runner.h"
#include "utils/proxy_system.h"
#include "utils/utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using AppStore::Utils;

namespace {

const QString kPackage = QStringLiteral("twk-test-predl");
const QString kSlowPackage = QStringLiteral("twk-test-predl-slow");

Apt_Task upgradeTask(const QString &name, const QString &version = QString())
{
    // Every task here is an upgrade for uid 0; only the name and version vary.
    Apt_Task task;
    task.sourceId = QStringLiteral("upgrade");
    task.packageName = name;
    task.version = version;
    task.uid = 0;
    return task;
}

} // namespace

// Real download-only apt-get runs from a throttled loopback repository into
// the daemon's cache in a temporary tree; one package is installed in the
// machine's dpkg database at its older version and purged afterwards.
class TestPreDownloadRuns : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void fetchesTheUpgradeWithoutInstalling();
    void missingVersionAsksForRefreshAndLeavesTheQueue();
    void noAptGetOutlivesAnEnd();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    // Download-only apt-get runs anywhere on the machine with the daemon's
    // apt configuration of this test (the package query before each has it
    // too).
    int aptRuns() const;

    QTemporaryDir m_dir;
    LocalAptRepository m_repository;
    QString m_aptConfig;
};

void TestPreDownloadRuns::initTestCase()
{
    QVERIFY(m_dir.isValid());
    AppStore::AptSources::setRoots(path(QStringLiteral("state/")), path(QStringLiteral("etc-apt")),
                                   path(QStringLiteral("cache/")));
    ProxySystem::setSettingsFilePath(path(QStringLiteral("proxy.conf")));

    LocalAptRepository::PackageOptions slow;
    // At the throttle given to publish, this filler makes the download last long enough for its
    // apt-get to be seen and withdrawn.
    slow.fillerBytes = 4 * 1000 * 1000;
    QVERIFY2(m_repository.addPackage(kPackage, QStringLiteral("1.0")) &&
                 m_repository.addPackage(kPackage, QStringLiteral("1.1")) &&
                 m_repository.addPackage(kSlowPackage, QStringLiteral("1.0"), slow) &&
                 m_repository.publish(LocalAptRepository::Transport::Http, 400 * 1000),
             qPrintable(m_repository.errorString()));
    QVERIFY(EngineTestSetup::writeSystemSources(path(QStringLiteral("etc-apt")),
                                                m_repository.sourcesLine()));
    QVERIFY(Utils::updateSourceDir());
    QVERIFY(Utils::checkCustomCacheDir());
    const QString configError =
        EngineTestSetup::writeAptConfigs(Utils::stateDir(), Utils::cacheDir());
    QVERIFY2(configError.isEmpty(), qPrintable(configError));
    m_aptConfig = Utils::aptConfigFilePath();
    // The indexes are refreshed with the daemon's own configuration, so its apt-get runs see
    // version 1.1.
    QVERIFY(TestEnv::runTool(QStringLiteral("apt-get"),
                             {QStringLiteral("-c"), m_aptConfig, QStringLiteral("update")})
                .succeeded());
    QVERIFY(TestEnv::runTool(
                QStringLiteral("dpkg"),
                {QStringLiteral("-i"), m_repository.debPath(kPackage, QStringLiteral("1.0"))},
                m_repository.environment())
                .succeeded());
}

void TestPreDownloadRuns::cleanupTestCase()
{
    // Only kPackage is purged: the slow package is downloaded, never installed.
    TestEnv::runTool(QStringLiteral("dpkg"), {QStringLiteral("-P"), kPackage},
                     m_repository.environment());
}

int TestPreDownloadRuns::aptRuns() const
{
    const QByteArray config = QFile::encodeName(m_aptConfig);
    int runs = 0;
    for (const qint64 pid : TestEnv::processIds()) {
        const QByteArray commandLine =
            TestEnv::readFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // The needle holds NULs, so its length of 12 (1+7+1+2+1) is passed explicitly. It matches
        // "install" and "-d" as whole adjacent arguments.
        if (commandLine.contains(config) && commandLine.contains(QByteArray("\0install\0-d\0", 12)))
            ++runs;
    }
    return runs;
}

void TestPreDownloadRuns::fetchesTheUpgradeWithoutInstalling()
{
    AptDownload worker;
    QSignalSpy progress(&worker, &AptDownload::sigDownloadProgress);
    QSignalSpy updates(&worker, &AptDownload::sigAptUpdate);
    worker.startDownload(upgradeTask(kPackage));
    QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty(), 60000);

    const qint64 size = QFileInfo(m_repository.debPath(kPackage, QStringLiteral("1.1"))).size();
    // Both byte figures equal the 1.1 .deb's size, so the whole upgrade was fetched.
    QCOMPARE(progress.first().at(2).toLongLong(), size);
    QCOMPARE(progress.first().at(3).toLongLong(), size);
    QVERIFY(updates.isEmpty());
    QVERIFY(!worker.isBusy());
    // The upgrade's .deb lies in the cache's archives while the installed version below stays 1.0.
    QVERIFY(!QDir(Utils::cacheDir() + QStringLiteral("archives"))
                 .entryList({kPackage + QStringLiteral("_1.1_*.deb")}, QDir::Files)
                 .isEmpty());
    QCOMPARE(DpkgListing::field(kPackage, QStringLiteral("Version")), QStringLiteral("1.0"));
}

void TestPreDownloadRuns::missingVersionAsksForRefreshAndLeavesTheQueue()
{
    PreDownloadManager manager(nullptr, {}, 2);
    QSignalSpy updates(&manager, &PreDownloadManager::sigAptUpdate);
    // Queued again the moment the refresh is asked for, as a caller that
    // refreshes and retries would: only a task that left the queue can be.
    connect(
        &manager, &PreDownloadManager::sigAptUpdate, &manager,
        [&] {
            // Only the first refresh request re-adds the task, so a second request proves the
            // first task left the queue and the same version was taken again.
            if (updates.size() == 1)
                manager.addTask(upgradeTask(kPackage, QStringLiteral("9.9")));
        },
        Qt::DirectConnection);
    manager.start();
    manager.addTask(upgradeTask(kPackage, QStringLiteral("9.9")));
    // The timeout is scaled by the environment's slowdown factor.
    QVERIFY(TestEnv::waitFor([&] { return updates.size() == 2; }, 60000 * TestEnv::slowdown()));
    QCOMPARE(updates.first().first().toBool(), false);
    manager.stop();
}

// A user install withdraws a running pre-download, and stop() returns with
// nothing left running.
void TestPreDownloadRuns::noAptGetOutlivesAnEnd()
{
    PreDownloadManager manager(nullptr, {}, 4);
    manager.start();
    manager.addTask(upgradeTask(kSlowPackage));
    QVERIFY(TestEnv::waitFor([&] { return aptRuns() == 1; }, 30000));
    // Withdrawing the task has to end its running apt-get, not just drop it from the queue.
    manager.removeTask(upgradeTask(kSlowPackage));
    QVERIFY(TestEnv::waitFor([&] { return aptRuns() == 0; }, 10000));

    manager.addTask(upgradeTask(kSlowPackage));
    QVERIFY(TestEnv::waitFor([&] { return aptRuns() == 1; }, 30000));
    manager.stop();
    // Checked at once after stop(), with no wait, so stop() itself must have ended the download.
    QCOMPARE(aptRuns(), 0);
    QVERIFY(!manager.isRunning());
}

QTEST_GUILESS_MAIN(TestPreDownloadRuns)
#include "tst_pre_download_runs.moc"
