/*
 * Builds test .deb packages with dpkg-deb in a temporary folder, indexes them with
 * dpkg-scanpackages and apt-ftparchive, and can sign the Release with a key made at the first
 * signing. The result is served by a loopback web server or as a file: URI. Packages may be added
 * before or after publish(); once published, each add rewrites the index so apt sees the new set.
 * publish() also writes a private apt configuration whose lists, archives and extended states stay
 * in the temporary folder. External tools all run through runTool(), and failures are recorded
 * through fail(), which holds a mutex because addPackages() builds on several threads.
 */
#include "local_apt_repository.h"

#include "test_env.h"
#include "utils/package_name_validator.h"
#include "utils/process_runner.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QThread>
#include <QThreadPool>

#include <atomic>

namespace {

// Each tool run gets a minute before it is ended.
constexpr int kToolTimeoutMs = 60000;
// Rebuilding a version must give the same bytes, or apt sees a hash change.
const char kSourceDateEpoch[] = "SOURCE_DATE_EPOCH=1700000000";

// Seeded from a hash of seedText, so the same name and version give the same bytes and a rebuilt
// package keeps its hash.
QByteArray filler(const QString &seedText, qint64 size)
{
    QRandomGenerator generator(qHash(seedText));
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(generator.generate());
    return bytes;
}

QByteArray controlFile(const QString &name, const QString &version,
                       const LocalAptRepository::PackageOptions &options)
{
    // debconf joins Depends whenever templates are given, after the caller's own depends; for
    // example, depends "libc6" with templates gives "Depends: libc6, debconf".
    QStringList depends;
    if (!options.depends.isEmpty())
        depends << options.depends;
    if (!options.templates.isEmpty())
        depends << QStringLiteral("debconf");
    QString control = QStringLiteral("Package: %1\nVersion: %2\nArchitecture: all\n"
                                     "Maintainer: Tarnwick Tests <tests@localhost>\n"
                                     "Section: misc\nPriority: %3\n")
                          .arg(name, version, options.priority);
    if (!depends.isEmpty())
        control +=
            QStringLiteral("Depends: ") + depends.join(QStringLiteral(", ")) + QLatin1Char('\n');
    // Extra fields follow the fixed ones, in the map's key order.
    for (auto it = options.controlFields.constBegin(); it != options.controlFields.constEnd(); ++it)
        control += it.key() + QStringLiteral(": ") + it.value() + u'\n';
    // Description comes last, its second line indented by one blank as a continuation line.
    control += QStringLiteral("Description: test package %1\n"
                              " Built by the tarnwick-daemon tests; safe to purge.\n")
                   .arg(name);
    return control.toUtf8();
}

QMap<QString, QByteArray> packageFiles(const QString &name, const QString &version,
                                       const LocalAptRepository::PackageOptions &options)
{
    // The caller's files come first; the generated launcher, desktop entry and filler replace any
    // caller file at the same path.
    QMap<QString, QByteArray> files = options.files;
    if (options.desktopApplication) {
        // A desktop application gets a shell launcher in /usr/bin and a desktop entry whose Exec
        // points at it.
        files.insert(QStringLiteral("/usr/bin/") + name,
                     QStringLiteral("#!/bin/sh\necho '%1 %2'\n").arg(name, version).toUtf8());
        files.insert(QStringLiteral("/usr/share/applications/%1.desktop").arg(name),
                     QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\n"
                                    "Exec=/usr/bin/%1\nIcon=utilities-terminal\n"
                                    "Categories=Utility;\n")
                         .arg(name)
                         .toUtf8());
    }
    // fillerBytes sets the package's size; the seed joins name and version, so versions 1.0 and
    // 1.1 get different bytes.
    if (options.fillerBytes > 0)
        files.insert(QStringLiteral("/usr/share/%1/filler").arg(name),
                     filler(name + version, options.fillerBytes));
    return files;
}

QString gnupgHome(const QTemporaryDir &dir)
{
    return dir.filePath(QStringLiteral("gnupg"));
}

QString releaseDirOf(const QString &repository, LocalAptRepository::Layout layout)
{
    // Flat keeps the Release beside the packages; Standard puts it under dists/stable.
    return layout == LocalAptRepository::Layout::Flat
               ? repository
               : repository + QStringLiteral("/dists/stable");
}

} // namespace

// An empty folderName uses QTemporaryDir's default template; otherwise the folder is
// "<tmp>/<folderName>-XXXXXX", with the X's filled in.
LocalAptRepository::LocalAptRepository(const QString &folderName)
    : m_dir(folderName.isEmpty() ? QString()
                                 : QDir::tempPath() + u'/' + folderName + QStringLiteral("-XXXXXX"))
{
    // apt's download sandbox user must be able to reach a file: repository.
    QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                            QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                            QFile::ExeOther);
    // The packages and their indexes live in repo/ inside the temporary folder.
    QDir().mkpath(repositoryDir());
}

LocalAptRepository::~LocalAptRepository()
{
    // gpg left its agent running for the key's home.
    if (m_signed)
        runTool(QStringLiteral("gpgconf"),
                {QStringLiteral("--homedir"), gnupgHome(m_dir), QStringLiteral("--kill"),
                 QStringLiteral("gpg-agent")},
                m_dir.path());
}

bool LocalAptRepository::addStandardPackages()
{
    // config exercises debconf: its templates declare one string question, the config script asks
    // it, postinst reads the answer, and on purge postrm clears it while debconf is still
    // installed.
    PackageOptions config;
    config.desktopApplication = false;
    config.templates = QStringLiteral("Template: twk-test-config/greeting\nType: string\n"
                                      "Default: hello-from-default\n"
                                      "Description: Greeting of the test package\n");
    config.config = QStringLiteral("#!/bin/sh\nset -e\n. /usr/share/debconf/confmodule\n"
                                   "db_input high twk-test-config/greeting || true\n"
                                   "db_go || true\n");
    // stdout belongs to debconf while the confmodule is loaded.
    config.postinst = QStringLiteral("#!/bin/sh\nset -e\n. /usr/share/debconf/confmodule\n"
                                     "db_get twk-test-config/greeting\n"
                                     "echo \"twk-test-config postinst: greeting=$RET\" >&2\n");
    config.postrm = QStringLiteral("#!/bin/sh\nset -e\n"
                                   "if [ \"$1\" = purge ] && [ -e /usr/share/debconf/confmodule ]; "
                                   "then\n  . /usr/share/debconf/confmodule\n  db_purge\nfi\n");

    PackageOptions plugin;
    plugin.desktopApplication = false;
    // plugin needs twk-test-hello 1.0 or later, so installing it pulls hello in.
    plugin.depends = QStringLiteral("twk-test-hello (>= 1.0)");

    PackageOptions broken;
    broken.desktopApplication = false;
    // broken's postinst always exits 1, so configuring it always fails.
    broken.postinst = QStringLiteral("#!/bin/sh\necho 'twk-test-broken postinst: failing on "
                                     "purpose' >&2\nexit 1\n");

    const QString version = QStringLiteral("1.0");
    // Stops at the first package that fails to build; those built before it stay.
    return addPackage(QStringLiteral("twk-test-hello"), version) &&
           addPackage(QStringLiteral("twk-test-config"), version, config) &&
           addPackage(QStringLiteral("twk-test-plugin"), version, plugin) &&
           addPackage(QStringLiteral("twk-test-broken"), version, broken);
}

bool LocalAptRepository::addPackage(const QString &name, const QString &version)
{
    return addPackage(name, version, PackageOptions());
}

bool LocalAptRepository::addPackage(const QString &name, const QString &version,
                                    const PackageOptions &options)
{
    if (!buildPackage(name, version, options))
        return false;
    // Before publish() the index is left to publish() itself; afterwards each add rewrites it.
    return !m_published || writeIndex();
}

bool LocalAptRepository::addPackages(const QStringList &names, const QStringList &versions)
{
    return addPackages(names, versions, PackageOptions());
}

bool LocalAptRepository::addPackages(const QStringList &names, const QStringList &versions,
                                     const PackageOptions &options)
{
    // dpkg-deb spends most of its time waiting for the disk, so a few hundred
    // packages build in seconds only side by side.
    QThreadPool pool;
    // At least four threads, even on small machines.
    pool.setMaxThreadCount(qMax(4, QThread::idealThreadCount()));
    // One shared flag: once a build fails, builds not yet begun skip, while those already running
    // finish.
    std::atomic_bool ok{true};
    for (const QString &name : names) {
        for (const QString &version : versions) {
            // name and version are copied into each task; options and ok are taken by reference,
            // which holds because waitForDone() returns before this function does.
            pool.start([this, &ok, &options, name, version] {
                if (ok && !buildPackage(name, version, options))
                    ok = false;
            });
        }
    }
    pool.waitForDone();
    if (!ok)
        return false;
    // The index is rewritten once for the whole batch.
    return !m_published || writeIndex();
}

bool LocalAptRepository::buildPackage(const QString &name, const QString &version,
                                      const PackageOptions &options)
{
    // The one exception to the twk-test- prefix is velkor-app-store, accepted only when its
    // control fields carry the dummy mark.
    const bool markedDummy = name == QLatin1String("velkor-app-store") &&
                             options.controlFields.contains(dummyMarkField());
    if (!(name.startsWith(QLatin1String("twk-test-")) || markedDummy) ||
        !AppStore::PackageNameValidator::isValidPackageName(name) ||
        !AppStore::PackageNameValidator::isValidVersion(version))
        return fail(QStringLiteral("not a test package name and version: ") + name + u' ' +
                    version);
    const QString tree = m_dir.filePath(QStringLiteral("build/") + name + u'_' + version);
    // A rebuild starts from an empty tree, so files from an earlier build of this version do not
    // linger.
    QDir(tree).removeRecursively();
    if (!TestEnv::writeFile(tree + QStringLiteral("/DEBIAN/control"),
                            controlFile(name, version, options)))
        return fail(QStringLiteral("cannot write into ") + tree);

    const QMap<QString, QByteArray> files = packageFiles(name, version, options);
    QByteArray conffiles;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        // Refuses relative paths and any "..", so no file lands outside the build tree.
        if (!it.key().startsWith(u'/') || it.key().contains(QLatin1String("..")))
            return fail(QStringLiteral("not a plain absolute path: ") + it.key());
        // Files under /usr/bin and /usr/games are written executable.
        if (!TestEnv::writeFile(tree + it.key(), it.value(),
                                it.key().startsWith(QLatin1String("/usr/bin/")) ||
                                    it.key().startsWith(QLatin1String("/usr/games/"))))
            return fail(QStringLiteral("cannot write ") + it.key());
        // Each file under /etc is listed as a conffile, one path per line.
        if (it.key().startsWith(QLatin1String("/etc/")))
            conffiles += it.key().toUtf8() + '\n';
    }
    if (!conffiles.isEmpty() &&
        !TestEnv::writeFile(tree + QStringLiteral("/DEBIAN/conffiles"), conffiles))
        return fail(QStringLiteral("cannot write conffiles"));
    // Only scripts with text are written, each one executable, under the names dpkg looks for in
    // DEBIAN.
    const QList<std::pair<QString, QString>> scripts{{QStringLiteral("config"), options.config},
                                                     {QStringLiteral("preinst"), options.preinst},
                                                     {QStringLiteral("postinst"), options.postinst},
                                                     {QStringLiteral("prerm"), options.prerm},
                                                     {QStringLiteral("postrm"), options.postrm}};
    for (const auto &[script, text] : scripts) {
        if (!text.isEmpty() &&
            !TestEnv::writeFile(tree + QStringLiteral("/DEBIAN/") + script, text.toUtf8(), true))
            return fail(QStringLiteral("cannot write ") + script);
    }
    if (!options.templates.isEmpty() &&
        !TestEnv::writeFile(tree + QStringLiteral("/DEBIAN/templates"), options.templates.toUtf8()))
        return fail(QStringLiteral("cannot write templates"));

    // dpkg-deb refuses group-writable control folders, and the tree's folders
    // become the installed ones.
    return runTool(QStringLiteral("chmod"),
                   {QStringLiteral("-R"), QStringLiteral("a+rX,go-w"), tree}, tree) &&
           runTool(QStringLiteral("dpkg-deb"),
                   {QStringLiteral("--root-owner-group"), QStringLiteral("-b"), tree,
                    debPath(name, version)},
                   tree);
}

bool LocalAptRepository::writeIndex()
{
    const QString repository = repositoryDir();
    QString indexDir = repository;
    const QString releaseDir = releaseDirOf(repository, m_layout);
    QStringList releaseOptions{
        QStringLiteral("-o"), QStringLiteral("APT::FTPArchive::Release::Origin=tarnwick-tests"),
        QStringLiteral("-o"), QStringLiteral("APT::FTPArchive::Release::Suite=stable")};
    // Standard layout: Packages goes to dists/stable/main/binary-<arch>, with arch from dpkg
    // --print-architecture (binary-amd64, for example), and the Release names that component and
    // architecture. Flat keeps both in the repository folder.
    if (m_layout == Layout::Standard) {
        QByteArray architecture;
        if (!runTool(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")}, repository,
                     &architecture))
            return false;
        indexDir = releaseDir + QStringLiteral("/main/binary-") +
                   QString::fromLatin1(architecture.trimmed());
        releaseOptions << QStringLiteral("-o")
                       << QStringLiteral("APT::FTPArchive::Release::Components=main")
                       << QStringLiteral("-o")
                       << QStringLiteral("APT::FTPArchive::Release::Architectures=") +
                              QString::fromLatin1(architecture.trimmed());
    }
    // apt-ftparchive would list an existing Release in the new one.
    QFile::remove(releaseDir + QStringLiteral("/Release"));
    // InRelease goes as well, and is made again only by signing.
    QFile::remove(releaseDir + QStringLiteral("/InRelease"));
    QByteArray packages;
    QByteArray release;
    // Runs on "." in the repository folder, so each Filename is relative to the URI;
    // --multiversion keeps every version of a package in the index, and /dev/null is an empty
    // override file.
    if (!runTool(
            QStringLiteral("dpkg-scanpackages"),
            {QStringLiteral("--multiversion"), QStringLiteral("."), QStringLiteral("/dev/null")},
            repository, &packages))
        return false;
    // m_indexTail, when set, follows after a blank line as further stanzas.
    if (!m_indexTail.isEmpty())
        packages += '\n' + m_indexTail;
    if (!TestEnv::writeFile(indexDir + QStringLiteral("/Packages"), packages))
        return fail(QStringLiteral("cannot write the Packages index"));
    // Runs in the release folder, so the hashes in Release cover the index files beneath it.
    if (!runTool(QStringLiteral("apt-ftparchive"),
                 releaseOptions + QStringList{QStringLiteral("release"), QStringLiteral(".")},
                 releaseDir, &release))
        return false;
    // Release is written to a staged file and renamed into place, so a reader never sees a
    // half-written Release.
    const QString staged = m_dir.filePath(QStringLiteral("Release.new"));
    if (!TestEnv::writeFile(staged, release) ||
        !QFile::rename(staged, releaseDir + QStringLiteral("/Release")))
        return fail(QStringLiteral("cannot write the Release file"));
    // An unsigned repository ends here; a signed one gets a fresh signature over the new Release.
    return !m_signed || signIndex(releaseDir);
}

bool LocalAptRepository::signIndex(const QString &releaseDir)
{
    const QString home = gnupgHome(m_dir);
    const QStringList gpg{QStringLiteral("--homedir"), home, QStringLiteral("--batch"),
                          QStringLiteral("--yes")};
    // The repository's one key, made at its first signing.
    const bool haveKey =
        QFileInfo::exists(keyRingPath()) ||
        (QDir().mkpath(home) &&
         QFile::setPermissions(home, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) &&
         runTool(QStringLiteral("gpg"),
                 gpg + QStringList{QStringLiteral("--pinentry-mode"), QStringLiteral("loopback"),
                                   QStringLiteral("--passphrase"), QString(),
                                   QStringLiteral("--quick-gen-key"),
                                   QStringLiteral("Tarnwick Tests <tests@localhost>"),
                                   QStringLiteral("ed25519"), QStringLiteral("sign"),
                                   QStringLiteral("never")},
                 home) &&
         runTool(QStringLiteral("gpg"),
                 gpg + QStringList{QStringLiteral("--output"), keyRingPath(),
                                   QStringLiteral("--export")},
                 home));
    // A key is made only when no keyring exists yet: the gnupg home is made owner-only, an ed25519
    // signing key with an empty passphrase and no expiry is generated, and the public key is
    // exported to keyring.gpg for signed-by. Release is then signed, as an armored detached
    // Release.gpg or as a clearsigned InRelease, depending on m_detached.
    return haveKey && runTool(QStringLiteral("gpg"),
                              gpg + QStringList{QStringLiteral("--armor"),
                                                m_detached ? QStringLiteral("--detach-sign")
                                                           : QStringLiteral("--clearsign"),
                                                QStringLiteral("--output"),
                                                m_detached ? QStringLiteral("Release.gpg")
                                                           : QStringLiteral("InRelease"),
                                                QStringLiteral("Release")},
                              releaseDir);
}

bool LocalAptRepository::alterSignedIndex()
{
    // The file whose signature apt checks: Release beside Release.gpg, or else InRelease.
    QFile index(releaseDirOf(repositoryDir(), m_layout) +
                (m_detached ? QStringLiteral("/Release") : QStringLiteral("/InRelease")));
    // Read before the write below changes it.
    const QDateTime signedAt = index.fileTime(QFileDevice::FileModificationTime);
    const QByteArray text = index.open(QIODevice::ReadWrite) ? index.readAll() : QByteArray();
    // The replacement has the same length, so it overwrites in place and leaves the signature
    // where it was, while the text no longer matches what was signed.
    const qsizetype at = text.indexOf("Origin: tarnwick-tests");
    // Newer by whole seconds, or the server calls it unchanged since apt's
    // fetch of the same second.
    if (at < 0 || !index.seek(at) || index.write("Origin: tarnwick-TESTS") < 0 || !index.flush() ||
        !index.setFileTime(signedAt.addSecs(2), QFileDevice::FileModificationTime))
        return fail(QStringLiteral("cannot alter the signed index"));
    return true;
}

bool LocalAptRepository::writeAptConfiguration()
{
    // The apt folders sit in the temporary folder; lists/partial and archives/partial are where
    // apt downloads to.
    const QString apt = m_dir.filePath(QStringLiteral("apt"));
    for (const char *dir :
         {"sources.list.d", "preferences.d", "lists/partial", "archives/partial"}) {
        if (!QDir().mkpath(apt + u'/' + QLatin1String(dir)))
            return fail(QStringLiteral("cannot create ") + apt + u'/' + QLatin1String(dir));
    }
    // Sources, preferences, lists and archives all lie inside the apt folder, so a run with
    // environment() sees only this repository's line.
    const QString config = QStringLiteral("Dir::Etc::SourceList \"%1/sources.list\";\n"
                                          "Dir::Etc::SourceParts \"%1/sources.list.d\";\n"
                                          "Dir::Etc::Preferences \"%1/preferences\";\n"
                                          "Dir::Etc::PreferencesParts \"%1/preferences.d\";\n"
                                          "Dir::State::Lists \"%1/lists\";\n"
                                          "Dir::Cache::Archives \"%1/archives\";\n"
                                          // Keeps the machine's auto-installed marks and
                                          // package cache files out of it.
                                          "Dir::State::extended_states \"%1/extended_states\";\n"
                                          "Dir::Cache::pkgcache \"\";\n"
                                          "Dir::Cache::srcpkgcache \"\";\n")
                               .arg(apt);
    // sources.list holds only this repository's line, so the URI must already be final, which
    // publish() ensures before calling here.
    if (!TestEnv::writeFile(apt + QStringLiteral("/sources.list"),
                            (sourcesLine() + u'\n').toUtf8()) ||
        !TestEnv::writeFile(aptConfigPath(), config.toUtf8()))
        return fail(QStringLiteral("cannot write the apt configuration"));
    return true;
}

bool LocalAptRepository::startServer(int bytesPerSecond)
{
    const QString repository = repositoryDir();
    const QString script = TestEnv::supportDir() + QStringLiteral("/throttled_http_server.py");
    // The list is built from whichever port startOnFreePort() hands in.
    const auto arguments = [&](quint16 port) {
        if (bytesPerSecond > 0)
            return QStringList{QStringLiteral("-u"), script, repository, QString::number(port),
                               QString::number(bytesPerSecond)};
        return QStringList{QStringLiteral("-u"),          QStringLiteral("-m"),
                           QStringLiteral("http.server"), QString::number(port),
                           QStringLiteral("--bind"),      QStringLiteral("127.0.0.1"),
                           QStringLiteral("--directory"), repository};
    };
    if (!m_server.startOnFreePort(QStringLiteral("python3"), arguments))
        return fail(m_server.errorString());
    m_uri = QStringLiteral("http://127.0.0.1:%1/").arg(m_server.port());
    return true;
}

bool LocalAptRepository::publish(Transport transport, int bytesPerSecond)
{
    // Throttling needs the web server, so a throttled file: repository is refused before anything
    // is written.
    if (transport == Transport::File && bytesPerSecond > 0)
        return fail(QStringLiteral("only the web server can be throttled"));
    if (!writeIndex())
        return false;
    if (transport == Transport::Http) {
        if (!startServer(bytesPerSecond))
            return false;
    } else {
        // apt reads this folder directly, which is why the constructor opened the temporary folder
        // to group and others.
        m_uri = QStringLiteral("file:") + repositoryDir();
    }
    if (!writeAptConfiguration())
        return false;
    // From here on, addPackage() and addPackages() rewrite the index after building.
    m_published = true;
    return true;
}

void LocalAptRepository::stopServer()
{
    // m_uri and the written sources stay as they were.
    m_server.stop();
}

QString LocalAptRepository::repositoryDir() const
{
    return m_dir.filePath(QStringLiteral("repo"));
}

QString LocalAptRepository::debPath(const QString &name, const QString &version) const
{
    // Like the archive's own file names, without the epoch.
    return repositoryDir() + u'/' + name + u'_' + version.section(u':', -1) +
           QStringLiteral("_all.deb");
}

QString LocalAptRepository::sourcesLine() const
{
    // apt reads a quoted URI as one word, blanks and all.
    const QString uri = m_uri.contains(u' ') ? u'"' + m_uri + u'"' : m_uri;
    // Signed repositories name their keyring; unsigned ones are marked trusted so apt takes them
    // without a signature.
    const QString trust =
        m_signed ? QStringLiteral("signed-by=") + keyRingPath() : QStringLiteral("trusted=yes");
    return QStringLiteral("deb [") + trust + QStringLiteral("] ") + uri +
           (m_layout == Layout::Flat ? QStringLiteral(" ./") : QStringLiteral(" stable main"));
}

QString LocalAptRepository::keyRingPath() const
{
    return m_dir.filePath(QStringLiteral("keyring.gpg"));
}

QString LocalAptRepository::aptConfigPath() const
{
    return m_dir.filePath(QStringLiteral("apt/apt.conf"));
}

QStringList LocalAptRepository::environment() const
{
    // For tools run against this repository: apt reads the private configuration, and debconf asks
    // no questions.
    return {QStringLiteral("APT_CONFIG=") + aptConfigPath(),
            QStringLiteral("DEBIAN_FRONTEND=noninteractive")};
}

bool LocalAptRepository::runTool(const QString &program, const QStringList &arguments,
                                 const QString &workingDirectory, QByteArray *output)
{
    AppStore::ProcessSpec spec;
    spec.program = program;
    spec.arguments = arguments;
    spec.workingDirectory = workingDirectory;
    spec.environmentMode = AppStore::ProcessSpec::Environment::Extend;
    // Each tool gets the fixed build time and the C locale for its messages.
    spec.environment = {QLatin1String(kSourceDateEpoch), QStringLiteral("LC_ALL=C")};
    spec.timeoutMs = kToolTimeoutMs;
    const AppStore::ProcessResult result = AppStore::ProcessRunner::run(spec);
    // The error joins the program, the runner's reason and the tool's trimmed error text.
    if (!result.succeeded())
        return fail(program + QStringLiteral(" failed: ") + result.errorString + u' ' +
                    result.errorText().trimmed());
    // Standard output is handed back only on success.
    if (output)
        *output = result.standardOutput;
    return true;
}

QString LocalAptRepository::errorString() const
{
    // The lock matters because builds on the pool's threads may fail at the same time.
    QMutexLocker locker(&m_errorMutex);
    return m_error;
}

bool LocalAptRepository::fail(const QString &message)
{
    QMutexLocker locker(&m_errorMutex);
    m_error = message;
    // Each failure is also printed as a warning, so parallel failures show even when a later one
    // overwrites m_error.
    qWarning().noquote() << message;
    return false;
}
