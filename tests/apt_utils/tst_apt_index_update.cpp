#include "apt_utils/aptcache.h"
#include "engine_test_setup.h"
#include "local_apt_repository.h"
#include "logged_line_counter.h"
#include "private_system_bus.h"
#include "server_process.h"
#include "system_file_guard.h"
#include "test_env.h"
#include "utils/process_runner.h"
#include "utils/proxy_system.h"
#include "utils/utils.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUdpSocket>

using AppStore::Utils;

namespace {

// dpkg's English output, without questions.
const QStringList kToolEnvironment = {QStringLiteral("DEBIAN_FRONTEND=noninteractive"),
                                      QStringLiteral("LC_ALL=C")};
// A source that refuses connections; not on the repository's host, whose
// working port apt would take for down with it.
const QString kRefusedSource = QStringLiteral("deb [trusted=yes] http://127.0.0.2:9/ ./");

} // namespace

// The daemon's state and apt directories lie in a temporary tree; apt-get is
// a stand-in first on PATH, or a wrapper around the real one; NetworkManager
// is a stand-in on a private bus.
class TestAptIndexUpdate : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void aptGetDecides_data();
    void aptGetDecides();
    void hungUpdateIsKilled();
    void updateWithProxyAndUpgradableList();

private:
    QString state(const QString &name = QString()) const
    {
        return m_dir.filePath(QStringLiteral("state/") + name);
    }
    void startNetworkManager(int state);
    void installAptGet(const QByteArray &body, const QString &program = QStringLiteral("apt-get"));
    void usePrivateSources(const QString &systemList, const QString &storeList);
    void makeLists();

    PrivateSystemBus m_bus;
    ServerProcess m_networkManager;
    QTemporaryDir m_dir;
    QUdpSocket m_silentNameServer;
};

void TestAptIndexUpdate::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_bus.allowService(QStringLiteral("org.freedesktop.NetworkManager"));
    // As where the manager is installed but not enabled: its start fails.
    const QString services = m_dir.filePath(QStringLiteral("bus-services"));
    QVERIFY(TestEnv::writeFile(services + QStringLiteral("/org.freedesktop.NetworkManager.service"),
                               "[D-BUS Service]\nName=org.freedesktop.NetworkManager\n"
                               "Exec=/bin/false\nUser=root\n"));
    m_bus.addServiceDirectory(services);
    QVERIFY2(!m_bus.start().isEmpty(), qPrintable(m_bus.errorString()));
    AppStore::AptSources::setRoots(state(), m_dir.filePath(QStringLiteral("etc-apt")),
                                   m_dir.filePath(QStringLiteral("cache")));
    ProxySystem::setSettingsFilePath(m_dir.filePath(QStringLiteral("proxy.conf")));
    TestEnv::useStandins();
    // apt-get's only name server: held here and never answering, so no
    // lookup leaves the machine.
    QVERIFY(m_silentNameServer.bind(QHostAddress(QStringLiteral("127.0.0.65")), 53));
    QVERIFY(TestEnv::writeFile(m_dir.filePath(QStringLiteral("resolv.conf")),
                               "nameserver 127.0.0.65\noptions timeout:1 attempts:1\n"));
    qputenv("PATH",
            QFile::encodeName(m_dir.filePath(QStringLiteral("bin"))) + ':' + qgetenv("PATH"));
}

void TestAptIndexUpdate::cleanupTestCase()
{
    for (const char *name : {"http_proxy", "no_proxy", "TWK_IMMUTABLE_MODE"})
        qunsetenv(name);
    TestEnv::runTool(QStringLiteral("dpkg"),
                     {QStringLiteral("--purge"), QStringLiteral("twk-test-upgrade")},
                     kToolEnvironment);
}

// A negative state: no NetworkManager on the bus.
void TestAptIndexUpdate::startNetworkManager(int state)
{
    m_networkManager.stop();
    if (state >= 0)
        QVERIFY2(m_networkManager.start(qEnvironmentVariable("TWK_NM_STANDIN"),
                                        {QString::number(state)}, m_bus.environment()),
                 qPrintable(m_networkManager.errorString()));
}

void TestAptIndexUpdate::installAptGet(const QByteArray &body, const QString &program)
{
    QVERIFY(TestEnv::writeFile(m_dir.filePath(QStringLiteral("bin/") + program),
                               "#!/bin/sh\n" + body + '\n', true));
}

// The system's and the store's lists, mirrored into the private sources.
void TestAptIndexUpdate::usePrivateSources(const QString &systemList, const QString &storeList)
{
    const QString etc = m_dir.filePath(QStringLiteral("etc-apt/"));
    QVERIFY(TestEnv::writeFile(etc + QStringLiteral("sources.list"), systemList.toUtf8() + '\n'));
    QVERIFY(TestEnv::writeFile(etc + QStringLiteral("sources.list.d/appstore.list"),
                               storeList.toUtf8() + '\n'));
    QVERIFY(Utils::updateSourceDir());
    QVERIFY(Utils::checkCustomCacheDir());
    const QString error =
        EngineTestSetup::writeAptConfigs(state(), m_dir.filePath(QStringLiteral("cache/")));
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestAptIndexUpdate::makeLists()
{
    QVERIFY(QDir().mkpath(state(QStringLiteral("lists/partial"))));
}

// The real apt-get, a loopback repository (or none) and one more system entry:
// whatever the network manager tells, apt-get's verdict is the update's. An
// altered system source is a signed one, fetched good, then its signed index
// (the entry: InRelease, or Release beside Release.gpg) changed after its
// signing.
void TestAptIndexUpdate::aptGetDecides_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("altered");
    QTest::addColumn<bool>("withRepository");
    QTest::addColumn<int>("networkState");
    QTest::addColumn<bool>("expected");
    QTest::newRow("network manager whose start fails") << QString() << false << true << -1 << true;
    QTest::newRow("site connectivity only, a local mirror")
        << QString() << false << true << 60 << true;
    QTest::newRow("refused web source beside a working one")
        << kRefusedSource << false << true << 70 << true;
    QTest::newRow("unknown host alone")
        << QStringLiteral("deb [trusted=yes] http://twk-test.invalid/ ./") << false << false << 70
        << false;
    QTest::newRow("disc source") << QStringLiteral("deb cdrom:[Twk Disc 12]/ bookworm main")
                                 << false << true << 70 << true;
    for (const QString &index : {QStringLiteral("InRelease"), QStringLiteral("Release")}) {
        QTest::addRow("altered %s beside a working one", qPrintable(index))
            << index << true << true << 70 << true;
        QTest::addRow("altered %s alone", qPrintable(index))
            << index << true << false << 70 << false;
    }
    QTest::newRow("empty source list") << QString() << false << false << 70 << true;
}

void TestAptIndexUpdate::aptGetDecides()
{
    QFETCH(QString, entry);
    QFETCH(bool, altered);
    QFETCH(bool, withRepository);
    QFETCH(int, networkState);
    QFETCH(bool, expected);
    LocalAptRepository repository;
    QVERIFY2(repository.addPackage(QStringLiteral("twk-test-hello"), QStringLiteral("1.0")) &&
                 repository.publish(),
             qPrintable(repository.errorString()));
    LocalAptRepository signedRepository;
    const QString alteredIndex = entry;
    if (altered) {
        signedRepository.setSigned(alteredIndex == QLatin1String("Release"));
        QVERIFY2(
            signedRepository.addPackage(QStringLiteral("twk-test-signed"), QStringLiteral("1.0")) &&
                signedRepository.publish(),
            qPrintable(signedRepository.errorString()));
        entry = signedRepository.sourcesLine();
    }
    if (entry.contains(QLatin1String("cdrom:")))
        QTest::ignoreMessage(
            QtInfoMsg, QRegularExpression(QStringLiteral("sources.list: 1 disc .* left out")));
    usePrivateSources(entry, withRepository ? repository.sourcesLine() : QString());
    // The test's resolver configuration, for apt-get and its methods alone.
    installAptGet("exec unshare --mount sh -c 'mount --bind \"$0\" /etc/resolv.conf && exec "
                  "/usr/bin/apt-get \"$@\"' '" +
                  QFile::encodeName(m_dir.filePath(QStringLiteral("resolv.conf"))) + "' \"$@\"");
    startNetworkManager(networkState);
    if (altered) {
        QVERIFY(AptCache::AptUpdate());
        QVERIFY2(signedRepository.alterSignedIndex(), qPrintable(signedRepository.errorString()));
        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(QStringLiteral("signature of ") +
                               QRegularExpression::escape(signedRepository.uri().chopped(1) +
                                                          QStringLiteral(" ./ ") + alteredIndex) +
                               QStringLiteral(" failed, its old index is kept: .*BADSIG")));
    }
    const int failures = Utils::aptUpdateStatus().failCount;
    const LoggedLineCounter unreachable(QStringLiteral("could not reach"));

    QCOMPARE(AptCache::AptUpdate(), expected);
    QCOMPARE(Utils::aptUpdateStatus().failCount, expected ? 0 : failures + 1);
    QCOMPARE(unreachable.count(), entry == kRefusedSource ? 1 : 0);
}

// A hung update ends as a failed one, and the lists it may be writing stay.
void TestAptIndexUpdate::hungUpdateIsKilled()
{
    startNetworkManager(70);
    installAptGet("exec sleep 600");
    makeLists();
    AptCache::setUpdateTimeLimit(1500);

    bool result = true;
    QElapsedTimer timer;
    timer.start();
    std::unique_ptr<QThread> update(QThread::create([&result] { result = AptCache::AptUpdate(); }));
    update->start();
    QVERIFY(
        TestEnv::waitFor([] { return Utils::aptUpdateStatus().state == AppStore::Running; }, 5000));
    AptCache::clearCustomSourceListsCache();
    QVERIFY(QFileInfo::exists(state(QStringLiteral("lists"))));
    QVERIFY(update->wait(20000));
    AptCache::setUpdateTimeLimit(0);

    QVERIFY(!result);
    QVERIFY(timer.elapsed() < 20000);
    QCOMPARE(Utils::aptUpdateStatus().state, int(AppStore::Finished));
    AptCache::clearCustomSourceListsCache();
    QVERIFY(QFileInfo::exists(state(QStringLiteral("lists"))));
}

// Both the private and the system index point at one loopback repository
// only; the machine's own sources are put back afterwards.
void TestAptIndexUpdate::updateWithProxyAndUpgradableList()
{
    const QString package = QStringLiteral("twk-test-upgrade");
    LocalAptRepository repository;
    QVERIFY2(repository.addPackage(package, QStringLiteral("1.0")) && repository.publish(),
             qPrintable(repository.errorString()));
    const QByteArray sourcesLine = repository.sourcesLine().toUtf8() + '\n';

    // The private sources mirror the store's list, with the shipped
    // configuration files moved into the temporary tree. A dead line among the
    // system's sources costs neither update.
    usePrivateSources(kRefusedSource, repository.sourcesLine());
    const QString config = Utils::aptConfigFilePath();
    QCOMPARE(config, state(QStringLiteral("apt_custom.conf")));

    SystemFileGuard guard({QStringLiteral("/etc/apt/sources.list"),
                           QStringLiteral("/etc/apt/sources.list.d"),
                           QStringLiteral("/var/lib/apt/lists")});
    QVERIFY2(guard.isValid(), qPrintable(guard.errorString()));
    QVERIFY(QDir(QStringLiteral("/etc/apt/sources.list.d")).removeRecursively());
    QVERIFY(QDir().mkpath(QStringLiteral("/etc/apt/sources.list.d")));
    QVERIFY(TestEnv::writeFile(QStringLiteral("/etc/apt/sources.list"),
                               sourcesLine + kRefusedSource.toUtf8() + '\n'));

    const auto install =
        TestEnv::runTool(QStringLiteral("dpkg"),
                         {QStringLiteral("-i"), repository.debPath(package, QStringLiteral("1.0"))},
                         kToolEnvironment);
    QVERIFY2(install.succeeded(), qPrintable(install.errorText()));
    QVERIFY2(repository.addPackage(package, QStringLiteral("2.0")),
             qPrintable(repository.errorString()));

    // A proxy that does not answer: apt reaches the repository only because
    // no_proxy exempts loopback, so the entries must have arrived intact.
    ProxySystem::setSystemProxy(
        QStringLiteral("twk-tester"),
        QStringLiteral("{\"http_proxy\":\"http://127.0.0.1:9/\",\"no_proxy\":\"127.0.0.1\"}"));
    const QString childLog = m_dir.filePath(QStringLiteral("apt-get.log"));
    const QString kFetchLines = QStringLiteral(" -o quiet=1 update\n");
    const QByteArray logged = "{ echo \"args: $*\"; /usr/bin/env; echo; } >>'" +
                              QFile::encodeName(childLog) + "'\nexec \"/usr/bin/${0##*/}\" \"$@\"";
    installAptGet(logged);
    installAptGet(logged, QStringLiteral("apt"));
    startNetworkManager(70);
    qputenv("TWK_IMMUTABLE_MODE", "true"); // the system's own index is updated too

    QVERIFY(AptCache::AptUpdate());

    QFile log(childLog);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QStringList runs =
        QString::fromUtf8(log.readAll()).split(QStringLiteral("\n\n"), Qt::SkipEmptyParts);
    QCOMPARE(runs.size(), 2);
    QVERIFY2(runs.at(0).startsWith(QStringLiteral("args: -c ") + config + kFetchLines),
             qPrintable(runs.at(0)));
    QVERIFY2(runs.at(1).startsWith(QStringLiteral("args:") + kFetchLines), qPrintable(runs.at(1)));
    for (const QString &run : runs) {
        const QStringList environment = run.split(u'\n').mid(1);
        for (const QString &entry : {QStringLiteral("LANGUAGE=en_US"), QStringLiteral("LC_ALL=C"),
                                     QStringLiteral("http_proxy=http://127.0.0.1:9/"),
                                     QStringLiteral("no_proxy=127.0.0.1")})
            QVERIFY2(environment.contains(entry), qPrintable(run));
        // The daemon's own environment stays out.
        QVERIFY2(!run.contains(QStringLiteral("TWK_SOURCE_DIR=")), qPrintable(run));
    }
    QVERIFY(!QDir(state(QStringLiteral("lists")))
                 .entryList({QStringLiteral("127.0.0.1*Packages*")}, QDir::Files)
                 .isEmpty());

    const auto upgradable = AptCache::getAptUpgradableList();
    QVERIFY(upgradable.first);
    QCOMPARE(upgradable.second, QList<QString>{package});
    const QString listing = QString::fromUtf8(log.readAll());
    QVERIFY2(listing.startsWith(QStringLiteral("args: list --upgradable\n")) &&
                 listing.contains(QStringLiteral("\nLC_ALL=C\n")),
             qPrintable(listing));

    QVERIFY(AptCache::isCandidateVersionAtLeast(package, QString()));
    QVERIFY(AptCache::isCandidateVersionAtLeast(package, QStringLiteral("2.0")));
    QVERIFY(!AptCache::isCandidateVersionAtLeast(package, QStringLiteral("2.0.1")));
    QVERIFY(!AptCache::isCandidateVersionAtLeast(QStringLiteral("twk-test-nothing"), QString()));
    QVERIFY(!AptCache::isCandidateVersionAtLeast(package + QStringLiteral(" --help"), QString()));

    // After an update the private lists are no longer thrown away.
    AptCache::clearCustomSourceListsCache();
    QVERIFY(QFileInfo::exists(state(QStringLiteral("lists"))));
    QVERIFY2(guard.restore(), qPrintable(guard.errorString()));
}

QTEST_GUILESS_MAIN(TestAptIndexUpdate)
#include "tst_apt_index_update.moc"
