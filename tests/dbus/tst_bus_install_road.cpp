/*
 * Runs the daemon binary on a private system bus and drives installs and removals of test packages
 * through its D-Bus interface. The packages come from three local apt repositories, and some
 * downloads come from a local HTTPS store. initTestCase builds the bus, the file guard, the
 * repositories, the apt sources and configs, and the store once. init starts a new daemon for each
 * run of a test function, and waits until its sources exist and apt-get update succeeds.
 * requestInstall sends the record a client would send and, given a file, places the channel files
 * and the brief-info route on the store; roadEnd reads the outcome from the wide progress signals.
 * cleanup prints daemon stderr when a test fails and waits for the daemon to leave the bus.
 */
#include "database/appstoredb.h"
#include "dpkg_listing.h"
#include "engine_test_setup.h"
#include "local_apt_repository.h"
#include "local_https_server.h"
#include "private_system_bus.h"
#include "store_test_setup.h"
#include "system_file_guard.h"
#include "systemdaemonapplication.h"
#include "tar_archive.h"
#include "test_env.h"
#include "utils/process_runner.h"

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using AppStore::ProcessRunner;
using AppStore::ProcessSpec;

namespace {

// Package names; kPackage, kSlowPackage and kChannelPackage live in m_repository, the local and
// blank ones in their own file repositories, while kBundle and kOther are only ever served by the
// store.
const QString kPackage = QStringLiteral("twk-test-busroad");
const QString kLocalPackage = QStringLiteral("twk-test-busroad-local");
const QString kBlankPackage = QStringLiteral("twk-test-busroad-blank");
const QString kSlowPackage = QStringLiteral("twk-test-busroad-slow");
const QString kChannelPackage = QStringLiteral("twk-test-busroad-deb");
const QString kBundle = QStringLiteral("twk-test-busroad-tar");
const QString kOther = QStringLiteral("twk-test-busroad-other");
// Passed as the first argument of both IntallPackage and RemovePackage.
const QString kStoreId = QStringLiteral("velkor-app-store");
// The daemon's state directory, which holds sources.list.d/appstore.list, apt_custom.conf and
// appstore.db; the trailing slash matters because names are appended to it directly.
const QString kStateDir = QStringLiteral("/var/lib/tarnwick-daemon/");
// requestInstall appends the package name and sets a store route for the full path, so each
// package gets its own answer.
const QString kBriefQuery = QStringLiteral("/store-dist-app/getAppBriefInfo?package_names=");

// Polled by startDaemon until the daemon's name appears, and by cleanup until it is gone.
bool daemonOnBus()
{
    return QDBusConnection::systemBus().interface()->isServiceRegistered(
        QStringLiteral("com.tarnwick.daemon"));
}

// How the road of the progress events in spy ended: 0 while it runs, 200 when
// it installed, else the code of the failure.
int roadEnd(const QSignalSpy &spy)
{
    // Events are scanned in arrival order, and the first one that ends the road decides. A fifth
    // argument of -1 marks a failure, and its code is read from the JSON in the sixth (-1 if
    // absent). Stage 1 with 100 of 100 gives 200, while stage 0 with 100 of 100 is skipped.
    for (const QList<QVariant> &event : spy) {
        if (event.at(4).toLongLong() == -1)
            return QJsonDocument::fromJson(event.at(5).toString().toUtf8())[QStringLiteral("code")]
                .toInt(-1);
        // The download stage (0) ends at its total too; the install stage (1)
        // ends the road.
        if (event.at(2).toInt() == 1 && event.at(3).toLongLong() >= 0 && event.at(4) == event.at(3))
            return 200;
    }
    // 0 means no event has ended the road yet, which is what the waitFor loops poll on.
    return 0;
}

} // namespace

// The real daemon on a private bus, asked as root to install and remove a
// test package from a loopback repository.
class TestBusInstallRoad : public QObject
{
    Q_OBJECT

private:
    // Started once in initTestCase; the bus-gone row stops it, which is why that row must run
    // last.
    PrivateSystemBus m_bus;
    // HOME and the cache and config directories of each daemon run, and the place of the bundle's
    // marker file.
    QTemporaryDir m_home;
    // Daemon stderr collected for one test function; cleanup prints it on failure and then clears
    // it.
    QStringList m_daemonLines;
    // Made before any listed system path is written and reset only after the test packages are
    // purged.
    std::unique_ptr<SystemFileGuard> m_guard;
    LocalAptRepository m_repository;
    LocalAptRepository m_localRepository; // a mirror on this machine's disk
    // Constructed with a name holding a blank, so its file source lies in a folder whose path has
    // a blank.
    LocalAptRepository m_blankRepository{QStringLiteral("twk mirror")};
    // Serves the channel files, the brief-info answers and the statistics upload, all over HTTPS.
    LocalHttpsServer m_store;
    // Replaced by each startDaemon and reset in cleanup.
    std::unique_ptr<ProcessRunner> m_daemon;
    // Created only once the daemon's name is on the bus; reset before the daemon in cleanup.
    std::unique_ptr<QDBusInterface> m_appstore;

    // The bundle's install_clean.sh touches this file only when its second argument is "install",
    // so its presence shows the bundle ran.
    QString marker() const { return m_home.filePath(QStringLiteral("bundle-installed")); }

    // Returns false on any failed step, so init's QVERIFY2 fails and cleanup then prints the
    // daemon lines.
    bool startDaemon()
    {
        m_daemon = std::make_unique<ProcessRunner>();
        // Connected before start so that no early stderr line is lost.
        connect(m_daemon.get(), &ProcessRunner::standardErrorLine, this,
                [this](const QString &line) { m_daemonLines.append(line); });
        ProcessSpec spec;
        spec.program = TestEnv::daemonPath();
        // Extend keeps the test's own environment and adds the private bus variables and the
        // entries below.
        spec.environmentMode = ProcessSpec::Environment::Extend;
        spec.environment = m_bus.environment();
        // Per-user paths point into m_home, the store's CA certificate path is handed over, and
        // statistics go to the store's /upload/downstat.
        spec.environment << QStringLiteral("HOME=") + m_home.path()
                         << QStringLiteral("XDG_CACHE_HOME=") +
                                m_home.filePath(QStringLiteral("cache"))
                         << QStringLiteral("BEXA_CONFIG_DIR=") +
                                m_home.filePath(QStringLiteral("config"))
                         << QStringLiteral("TARNWICK_EXTRA_CA_FILE=") + m_store.caCertificatePath()
                         << QStringLiteral("TARNWICK_STATISTICS_URL=") +
                                StoreTestSetup::baseUrl(m_store) +
                                QStringLiteral("/upload/downstat");
        // 240 s, longer than the longest wait of 180 s in installsAndRemovesThroughTheBus.
        spec.timeoutMs = 240000;
        // The daemon must both start and register its name within 15 s.
        if (!m_daemon->start(spec) || !TestEnv::waitFor(daemonOnBus, 15000))
            return false;
        m_appstore = std::make_unique<QDBusInterface>(
            QStringLiteral("com.tarnwick.daemon"), QStringLiteral("/appstore"),
            QStringLiteral("com.tarnwick.daemon.interface"), QDBusConnection::systemBus());
        // The daemon rebuilds its own sources while it starts; then its
        // package lists are brought up to date.
        return TestEnv::waitFor(
            [] {
                // Each poll checks for the rebuilt source list, then reruns apt-get update with
                // the daemon's apt_custom.conf, for up to 30 s.
                return QFile::exists(kStateDir + QStringLiteral("sources.list.d/appstore.list")) &&
                       TestEnv::runTool(QStringLiteral("apt-get"),
                                        {QStringLiteral("-c"),
                                         kStateDir + QStringLiteral("apt_custom.conf"),
                                         QStringLiteral("update")})
                           .succeeded();
            },
            30000);
    }

    // Asks for package as the store's client does. With a file, the store's
    // record of package (served when listed) offers the channels "main", its
    // own choice, and "beta", each with a link of its own to the file on the
    // local HTTPS server, and its SHA-256. The caller sends that record with
    // the channel it picks, plus an entry for a pick the store does not
    // offer, and with plain-http links of its own: the repository's archive
    // of kChannelPackage.
    bool requestInstall(const QString &package, const QByteArray &file = {}, bool listed = true,
                        const QString &pick = QStringLiteral("main"))
    {
        // Without a file, only this record is sent, and the package comes from the configured apt
        // sources.
        QJsonObject info{{QStringLiteral("package_name"), package},
                         {QStringLiteral("package_version"), QStringLiteral("1.0")},
                         {QStringLiteral("name"), QStringLiteral("Bus road")},
                         {QStringLiteral("category_id"), 3},
                         {QStringLiteral("pkgInstallMode"), 1}};
        if (!file.isEmpty()) {
            // Every entry carries the size and SHA-256 of file, whatever its link points at.
            const auto entry = [&](const QString &channel, const QString &link) {
                return QJsonObject{
                    {QStringLiteral("pkgVer"), QStringLiteral("1.0")},
                    {QStringLiteral("pkgChannel"), channel},
                    {QStringLiteral("pkgDlUrl"), link},
                    {QStringLiteral("pkgSize"), file.size()},
                    {QStringLiteral("pkgSha256"),
                     QString::fromLatin1(
                         QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex())}};
            };
            // channelPkgs is stored as a compact JSON string rather than a nested array; insert
            // replaces earlier values, so the second call overwrites the first.
            const auto setChannels = [&](const QString &channelId, const QJsonArray &entries) {
                info.insert(QStringLiteral("channelId"), channelId);
                info.insert(
                    QStringLiteral("channelPkgs"),
                    QString::fromUtf8(QJsonDocument(entries).toJson(QJsonDocument::Compact)));
            };
            const QStringList offered{QStringLiteral("main"), QStringLiteral("beta")};
            // A plain link into m_repository to kChannelPackage's archive; it is used for every
            // caller entry, whatever the package.
            const QString own =
                m_repository.uri() +
                QFileInfo(m_repository.debPath(kChannelPackage, QStringLiteral("1.0"))).fileName();
            QJsonArray stores, callers;
            // Each offered channel gets its own copy of the file, for example
            // pool/twk-test-busroad-deb-beta.bin for kChannelPackage on "beta".
            for (const QString &channel : offered) {
                const QString path = channelPath(package, channel);
                if (!m_store.addFile(path, file))
                    return false;
                stores.append(entry(channel, m_store.baseUrl().resolved(QUrl(path)).toString()));
                callers.append(entry(channel, own));
            }
            // A pick such as "gamma" gives the caller three entries, while the store keeps two.
            if (!offered.contains(pick))
                callers.append(entry(pick, own));
            // The store's record names "main" as its own channel and carries the HTTPS links.
            setChannels(offered.first(), stores);
            const QByteArray answer =
                QJsonDocument(QJsonObject{{QStringLiteral("datas"), QJsonArray{info}}}).toJson();
            // The answer is serialized before the overwrite below, so the store keeps its
            // channels. When unlisted, the same body is served with status 404.
            if (!m_store.setRoute(kBriefQuery + package, {listed ? 200 : 404, answer, 0, false}))
                return false;
            // Only the record sent over the bus carries the pick and the caller's own links.
            setChannels(pick, callers);
        }
        // True unless the call gets a D-Bus error reply; the outcome of the install arrives later
        // as signals.
        return m_appstore
                   ->call(QStringLiteral("IntallPackage"), kStoreId,
                          QString::fromUtf8(QJsonDocument(info).toJson()))
                   .type() != QDBusMessage::ErrorMessage;
    }

    static QString channelPath(const QString &package, const QString &channel)
    {
        // Used both to place files on the store and to look for them in its request log, so the
        // two always agree.
        return QStringLiteral("pool/") + package + u'-' + channel + QStringLiteral(".bin");
    }

private Q_SLOTS:
    // Each test function, and each of its data rows, gets a fresh daemon.
    void init() { QVERIFY2(startDaemon(), "see the daemon's last lines below"); }

    void cleanup()
    {
        // On failure the daemon's last stderr lines are printed before they are cleared.
        if (QTest::currentTestFailed()) {
            for (const QString &line : m_daemonLines.mid(m_daemonLines.size() - 80))
                qInfo().noquote() << line;
        }
        m_daemonLines.clear();
        // The proxy goes before the daemon, and the wait keeps the next init's daemonOnBus from
        // seeing the old daemon.
        m_appstore.reset();
        m_daemon.reset();
        QVERIFY(TestEnv::waitFor([] { return !daemonOnBus(); }, 10000));
    }

    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // The bus comes first, since every daemon run joins it.
        QVERIFY2(!m_bus.start().isEmpty(), qPrintable(m_bus.errorString()));
        // The guard is made before any of the paths it lists are written below.
        m_guard = std::make_unique<SystemFileGuard>(QStringList{
            QStringLiteral("/var/lib/tarnwick-daemon"), QStringLiteral("/var/cache/velkor"),
            QStringLiteral("/var/log/velkor"), QStringLiteral("/etc/apt/sources.list"),
            QStringLiteral("/etc/apt/sources.list.d/appstore.list"),
            QStringLiteral("/var/lib/apt/extended_states"),
            QStringLiteral("/etc/velkor/velkor-app-store")});
        QVERIFY2(m_guard->isValid(), qPrintable(m_guard->errorString()));

        QVERIFY(m_repository.addPackage(kPackage, QStringLiteral("1.0")));
        LocalAptRepository::PackageOptions slow;
        // The postinst sleeps 5 s, which leaves stoppedMidInstallLetsItEnd time to act while the
        // package is half-configured.
        slow.postinst = QStringLiteral("#!/bin/sh\nsleep 5\n");
        QVERIFY(m_repository.addPackage(kSlowPackage, QStringLiteral("1.0"), slow));
        QVERIFY(m_repository.addPackage(kChannelPackage, QStringLiteral("1.0")));
        // m_repository is published with the default transport, unlike the two file repositories
        // below.
        QVERIFY2(m_repository.publish(), qPrintable(m_repository.errorString()));
        QVERIFY(m_localRepository.addPackage(kLocalPackage, QStringLiteral("1.0")));
        QVERIFY(m_localRepository.publish(LocalAptRepository::Transport::File));
        QVERIFY(m_blankRepository.addPackage(kBlankPackage, QStringLiteral("1.0")));
        QVERIFY(m_blankRepository.publish(LocalAptRepository::Transport::File));
        // All three repositories go into one sources file under /etc/apt.
        QVERIFY(EngineTestSetup::writeSystemSources(QStringLiteral("/etc/apt"),
                                                    m_repository.sourcesLine() + u'\n' +
                                                        m_localRepository.sourcesLine() + u'\n' +
                                                        m_blankRepository.sourcesLine()));
        // Writes the daemon's apt configs into kStateDir, with its cache under /var/cache/velkor;
        // an empty result means success.
        const QString configError = EngineTestSetup::writeAptConfigs(
            kStateDir, QStringLiteral("/var/cache/velkor/tarnwick-daemon/"));
        QVERIFY2(configError.isEmpty(), qPrintable(configError));
        // The store and statistics the finished install reports to.
        QVERIFY2(m_store.start(), qPrintable(m_store.errorString()));
        // The file holds only the store's base URL and a newline.
        QVERIFY(TestEnv::writeFile(
            QStringLiteral("/etc/velkor/velkor-app-store/appstore-serveice-0618.conf"),
            StoreTestSetup::baseUrl(m_store).toUtf8() + '\n'));
    }

    void cleanupTestCase()
    {
        // The daemon goes first; then all five dpkg packages are purged, and the guard is reset
        // last.
        m_daemon.reset();
        TestEnv::runTool(QStringLiteral("dpkg"), {QStringLiteral("--purge"), kPackage, kSlowPackage,
                                                  kChannelPackage, kLocalPackage, kBlankPackage});
        m_guard.reset();
    }

    void installsAndRemovesThroughTheBus_data()
    {
        QTest::addColumn<QString>("package");
        // Each row installs from a different repository: the one in m_repository, then the two
        // file repositories.
        QTest::newRow("http source") << kPackage;
        QTest::newRow("file source") << kLocalPackage;
        // The line of a "cdrom:" source, whose disc label holds blanks, is the same.
        QTest::newRow("file source in a folder with a blank") << kBlankPackage;
    }

    void installsAndRemovesThroughTheBus()
    {
        QFETCH(QString, package);
        QDBusInterface &appstore = *m_appstore;
        // Spies are attached before the request so that no early signal is missed.
        QSignalSpy started(&appstore, SIGNAL(sigStartInstall(QString, QString)));
        QSignalSpy narrow(&appstore,
                          SIGNAL(sigIntallProgress(QString, QString, int, int, int, QString)));
        // The same signal name with wider argument types; the count check below expects each event
        // in both forms.
        QSignalSpy wide(&appstore, SIGNAL(sigIntallProgress(QString, QString, int, qlonglong,
                                                            qlonglong, QString)));
        QSignalSpy notified(&appstore, SIGNAL(sigSystemNotificationSent(QString)));
        QSignalSpy purgeStarted(&appstore, SIGNAL(sigStartPurge(QString, QString)));
        QSignalSpy removed(&appstore, SIGNAL(sigRemoveProgress(QString, QString, bool)));

        QVERIFY(requestInstall(package));
        // Waits up to 180 s for a success or a failure code.
        QVERIFY2(TestEnv::waitFor([&] { return roadEnd(wide) != 0; }, 180000),
                 "see the daemon's last lines below");
        QCOMPARE(roadEnd(wide), 200);
        QCOMPARE(started.count(), 1);
        QCOMPARE(started.first().at(1).toString(), package);
        QSet<int> states;
        for (const QList<QVariant> &event : std::as_const(wide))
            states.insert(event.at(2).toInt());
        // Expects both the download stage (0) and the install stage (1), and no other.
        QCOMPARE(states, (QSet<int>{0, 1}));
        QCOMPARE(narrow.count(), wide.count());
        // The notification may come after the road ends, so it is waited for separately.
        QVERIFY(TestEnv::waitFor([&] { return !notified.isEmpty(); }, 10000));

        const QDBusReply<QString> operation =
            appstore.call(QStringLiteral("GetPackageAptOperationInfo"), package);
        QCOMPARE(QJsonDocument::fromJson(operation.value().toUtf8())
                     .object()
                     .value(QStringLiteral("operation"))
                     .toString(),
                 QStringLiteral("install"));
        const QDBusReply<QStringList> history =
            appstore.call(QStringLiteral("GetHistoryInstalledPackageList"));
        // After the install, the history lists the package exactly once.
        QCOMPARE(history.value().filter(package).size(), 1);
        const QDBusReply<QString> local =
            appstore.call(QStringLiteral("GetLocalPackageInfo"), package);
        QVERIFY2(local.value().startsWith(package), qPrintable(local.value()));
        const QDBusReply<QStringList> locals = appstore.call(QStringLiteral("GetLocalPackageList"));
        QVERIFY(!locals.value().filter(package).isEmpty());

        // The removal runs in the background; only the D-Bus reply is checked here.
        QVERIFY(appstore.call(QStringLiteral("RemovePackage"), kStoreId, package).type() !=
                QDBusMessage::ErrorMessage);
        QVERIFY2(TestEnv::waitFor([&] { return !removed.isEmpty(); }, 120000),
                 "see the daemon's last lines below");
        QCOMPARE(purgeStarted.count(), 1);
        // The third argument of the first removal event must be true.
        QCOMPARE(removed.first().at(2).toBool(), true);
        const QDBusReply<QStringList> afterPurge =
            appstore.call(QStringLiteral("GetHistoryInstalledPackageList"));
        // The purge also takes the package out of the installed history.
        QVERIFY(afterPurge.value().filter(package).isEmpty());
    }

    // A Debian package and a tar bundle, both from the channel link of the
    // store's record over HTTPS, never from the caller's: the first ends
    // installed in dpkg, the second by its script. The caller's pick chooses
    // among the store's channels; a pick the store does not offer gets the
    // store's own. No store answer, or an archive of another package,
    // installs nothing.
    void downloadsOverHttps_data()
    {
        QTest::addColumn<QString>("package");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("pick");    // the caller's channel
        QTest::addColumn<QString>("fetched"); // the channel whose file; none when not listed
        QTest::addColumn<int>("code");        // the road's end
        // Read from the pool published in initTestCase, which has run before this data function.
        const QByteArray deb =
            TestEnv::readFile(m_repository.debPath(kChannelPackage, QStringLiteral("1.0")));
        const QString main = QStringLiteral("main");
        // fetched is empty, so the store answers 404 and nothing is fetched from it; the caller's
        // plain link must not be used, and the road ends with 500.
        QTest::newRow("caller's link") << kChannelPackage << deb << main << QString() << 500;
        // kOther is served kChannelPackage's archive over the store's main channel, and the road
        // ends with 503.
        QTest::newRow("another package's archive") << kOther << deb << main << main << 503;
        QTest::newRow("store's link") << kChannelPackage << deb << main << main << 200;
        QTest::newRow("caller's channel")
            << kChannelPackage << deb << QStringLiteral("beta") << QStringLiteral("beta") << 200;
        QTest::newRow("channel the store lacks")
            << kChannelPackage << deb << QStringLiteral("gamma") << main << 200;
        QTest::newRow("tar bundle")
            << kBundle
            << TarArchive::build({TarArchive::file(
                   "install_clean.sh",
                   QStringLiteral("#!/bin/sh\n[ \"$2\" = install ] && touch '%1'\nexit 0\n")
                       .arg(marker())
                       .toUtf8())})
            << main << main << 200;
    }

    void downloadsOverHttps()
    {
        QFETCH(QString, package);
        QFETCH(QByteArray, file);
        QFETCH(QString, pick);
        QFETCH(QString, fetched);
        QFETCH(int, code);
        // An installed package's own channel would stand in for the store's.
        TestEnv::runTool(QStringLiteral("dpkg"), {QStringLiteral("--purge"), kChannelPackage});
        // Only requests made after this point count for this row.
        const int logStart = m_store.requestLog().size();
        QSignalSpy wide(m_appstore.get(), SIGNAL(sigIntallProgress(QString, QString, int, qlonglong,
                                                                   qlonglong, QString)));
        QVERIFY(requestInstall(package, file, !fetched.isEmpty(), pick));
        QVERIFY2(TestEnv::waitFor([&] { return roadEnd(wide) != 0; }, 120000),
                 "see the daemon's last lines below");
        QCOMPARE(roadEnd(wide), code);
        // Either the bundle's marker or kChannelPackage's dpkg status must show an install exactly
        // when the road ended with 200.
        QCOMPARE(package == kBundle
                     ? QFile::exists(marker())
                     : DpkgListing::field(kChannelPackage, QStringLiteral("Status")) ==
                           QLatin1String("install ok installed"),
                 code == 200);
        const QList<LocalHttpsServer::Request> log = m_store.requestLog().mid(logStart);
        // Each of "main" and "beta" must be requested exactly when it is the fetched channel; an
        // unlisted row requests neither.
        for (const QString &channel : {QStringLiteral("main"), QStringLiteral("beta")}) {
            QCOMPARE(std::any_of(log.cbegin(), log.cend(),
                                 [&](const auto &r) {
                                     return r.path.endsWith(channelPath(package, channel));
                                 }),
                     channel == fetched);
        }
    }

    // SIGTERM, or the end of the bus, in the middle of a maintainer script:
    // the daemon lets the install end before it goes, with the status that
    // tells why, and its history row says so. The bus goes last: the cases
    // after it would find none.
    void stoppedMidInstallLetsItEnd_data()
    {
        QTest::addColumn<bool>("busGoes");
        QTest::addColumn<int>("status");
        QTest::newRow("SIGTERM") << false << 0;
        QTest::newRow("bus gone") << true << SystemDaemonApplication::kBusLostStatus;
    }

    void stoppedMidInstallLetsItEnd()
    {
        QFETCH(bool, busGoes);
        QFETCH(int, status);
        // Starts from an uninstalled package so the half-configured status below comes from this
        // run.
        TestEnv::runTool(QStringLiteral("dpkg"), {QStringLiteral("--purge"), kSlowPackage});
        QVERIFY(requestInstall(kSlowPackage));
        // Half-configured means the postinst is running its 5 s sleep.
        QVERIFY2(TestEnv::waitFor(
                     [] {
                         return DpkgListing::field(kSlowPackage, QStringLiteral("Status"))
                             .endsWith(QLatin1String("half-configured"));
                     },
                     120000),
                 "the postinst never ran");
        // Either the private bus goes away or the daemon gets SIGTERM while dpkg is still working.
        if (busGoes)
            m_bus.stop();
        else
            QVERIFY(TestEnv::signalChild(*m_daemon, SIGTERM));
        QVERIFY2(TestEnv::waitFor([this] { return !m_daemon->isRunning(); }, 120000),
                 "see the daemon's last lines below");
        // A clean exit with the row's status: 0 for SIGTERM, kBusLostStatus when the bus is gone.
        QVERIFY(!m_daemon->result().crashed);
        QCOMPARE(m_daemon->result().exitCode, status);
        // The interrupted install still ran to completion.
        QCOMPARE(DpkgListing::field(kSlowPackage, QStringLiteral("Status")),
                 QStringLiteral("install ok installed"));
        // Points the test's database access at the daemon's own appstore.db before the history row
        // is read.
        AppstoreDb::setDatabasePath(kStateDir + QStringLiteral("appstore.db"));
        // Both the operation and result columns must read "1".
        QCOMPARE(EngineTestSetup::historyRow(
                     kSlowPackage, {QStringLiteral("operation"), QStringLiteral("result")}),
                 (QStringList{QStringLiteral("1"), QStringLiteral("1")}));
    }
};

// No GUI is needed; the core event loop drives the spies and the D-Bus calls.
QTEST_GUILESS_MAIN(TestBusInstallRoad)
#include "tst_bus_install_road.moc"
