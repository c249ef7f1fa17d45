#include "engine_test_setup.h"

#include "database/appstoredb.h"
#include "database/cachedatabase.h"
#include "test_env.h"
#include "utils/utils.h"

#include <QFile>

using AppStore::Utils;

EngineTestSetup::EngineTestSetup() = default;

EngineTestSetup::~EngineTestSetup()
{
    // The guard exists only when start() got that far, so only files it guarded are restored.
    if (m_guard)
        m_guard->restore();
}

QString EngineTestSetup::stateDir(const QString &name) const
{
    // An empty name gives the state folder itself, "<tmp>/state/", whose trailing slash
    // writeAptConfigs() relies on.
    return m_dir.filePath(QStringLiteral("state/") + name);
}

QString EngineTestSetup::writeAptConfigs(const QString &stateDir, const QString &cacheDir)
{
    for (const QString &name :
         {QStringLiteral("apt_default.conf"), QStringLiteral("apt_custom.conf"),
          QStringLiteral("apt_custom_v2.conf")}) {
        // Each file is read from data/apt in the source tree; an empty read counts as unreadable.
        QString text = QString::fromUtf8(
            TestEnv::readFile(TestEnv::sourceDir() + QStringLiteral("/data/apt/") + name));
        if (text.isEmpty())
            return QStringLiteral("cannot read ") + name;
        // The machine paths, trailing slash included, become the given folders, so stateDir and
        // cacheDir must end in '/' too; for example "/var/lib/tarnwick-daemon/lists" becomes
        // "<stateDir>lists".
        text.replace(QStringLiteral("/var/lib/tarnwick-daemon/"), stateDir);
        text.replace(QStringLiteral("/var/cache/velkor/tarnwick-daemon/"), cacheDir);
        // Written under the same name into stateDir; the first file that fails ends the loop with
        // its name.
        if (!TestEnv::writeFile(stateDir + name, text.toUtf8()))
            return QStringLiteral("cannot write ") + name;
    }
    return QString();
}

bool EngineTestSetup::writeSystemSources(const QString &aptEtcDir, const QString &sourcesLine)
{
    // The main list holds only a comment, so the repository line in sources.list.d is the only
    // entry.
    return TestEnv::writeFile(aptEtcDir + QStringLiteral("/sources.list"),
                              "# the distribution's sources\n") &&
           TestEnv::writeFile(aptEtcDir + QStringLiteral("/sources.list.d/appstore.list"),
                              sourcesLine.toUtf8() + '\n');
}

bool EngineTestSetup::fail(const QString &message)
{
    m_error = message;
    return false;
}

bool EngineTestSetup::start(const QString &accountStandin, const QStringList &accounts,
                            int bytesPerSecond)
{
    if (!m_dir.isValid())
        return fail(QStringLiteral("no temporary folder"));
    // The daemon's apt configuration records auto-installed marks there; the
    // engine writes the machine's hardware facts into the daemon's state
    // folder when it finds one.
    m_guard = std::make_unique<SystemFileGuard>(
        QStringList{QStringLiteral("/var/lib/apt/extended_states"),
                    QStringLiteral("/var/lib/tarnwick-daemon/hardware.json")});
    if (!m_guard->isValid())
        return fail(m_guard->errorString());

    m_bus.allowService(QStringLiteral("com.velkor.daemon.ChildrenGuard.Account"));
    if (m_bus.start().isEmpty())
        return fail(m_bus.errorString());
    if (!m_accounts.start(accountStandin, accounts, m_bus.environment()))
        return fail(m_accounts.errorString());

    // Both paths are set before the first AppstoreDb::instance() call, which follows right after.
    AppstoreDb::setDatabasePath(m_dir.filePath(QStringLiteral("appstore.db")));
    CacheDatabase::setDatabasePath(m_dir.filePath(QStringLiteral("cache.db")));
    AppstoreDb::instance();
    const QString cache = m_dir.filePath(QStringLiteral("cache/"));
    // Points the daemon's utilities at the temporary state, etc-apt and cache folders; every later
    // step relies on these roots.
    Utils::setRoots(stateDir(), m_dir.filePath(QStringLiteral("etc-apt")), cache);

    // Publishing starts the repository's web server, throttled when bytesPerSecond > 0, and fixes
    // the URI that sourcesLine() carries.
    if (!m_repository.publish(LocalAptRepository::Transport::Http, bytesPerSecond))
        return fail(m_repository.errorString());
    if (!writeSystemSources(m_dir.filePath(QStringLiteral("etc-apt")), m_repository.sourcesLine()))
        return fail(QStringLiteral("cannot write the sources list"));
    // Both helpers work on the roots set above.
    if (!Utils::updateSourceDir() || !Utils::checkCustomCacheDir())
        return fail(QStringLiteral("cannot set up the daemon's apt folders"));
    const QString configError = writeAptConfigs(stateDir(), cache);
    if (!configError.isEmpty())
        return fail(configError);
    // Checked before apt-get update, which uses this same configuration path.
    if (!Utils::aptConfigFilePath().startsWith(stateDir()))
        return fail(QStringLiteral("the daemon's apt configuration is not the private one: ") +
                    Utils::aptConfigFilePath());
    const auto update = TestEnv::runTool(
        QStringLiteral("apt-get"),
        {QStringLiteral("-c"), Utils::aptConfigFilePath(), QStringLiteral("update")});
    // A failed update, such as an unreachable server, ends start() with the tool's error text.
    if (!update.succeeded())
        return fail(update.errorText());
    return true;
}

Apt_Task EngineTestSetup::storeTask(const QString &name, const QString &loginName)
{
    Apt_Task task;
    task.sourceId = QStringLiteral("velkor-app-store");
    task.packageName = name;
    task.version = QStringLiteral("1.0");
    task.appName = name;
    task.loginName = loginName;
    task.appType = QStringLiteral("0");
    return task;
}

AppStore::ProcessSpec EngineTestSetup::dpkgLockHolder(int seconds)
{
    AppStore::ProcessSpec spec;
    spec.program = QStringLiteral("python3");
    // Locks lock-frontend before lock, the order apt and dpkg take them, creating either file when
    // it is missing; "locked" is printed only once both are held.
    spec.arguments = {
        QStringLiteral("-c"),
        QStringLiteral("import fcntl, os, time\n"
                       "for path in ('/var/lib/dpkg/lock-frontend', '/var/lib/dpkg/lock'):\n"
                       "    fcntl.lockf(os.open(path, os.O_RDWR | os.O_CREAT, 0o640), "
                       "fcntl.LOCK_EX)\n"
                       "print('locked', flush=True)\n"
                       "time.sleep(%1)\n")
            .arg(seconds)};
    // The hold plus five minutes; for example, seconds 30 gives 330000 ms.
    spec.timeoutMs = (seconds + 300) * 1000;
    return spec;
}

QStringList EngineTestSetup::firstRow(const QString &table, const QString &keyColumn,
                                      const QString &key, const QStringList &columns)
{
    // The reader answers column by column.
    QList<QStringList> values;
    AppstoreDb::instance()->seleteRecords(columns, {{keyColumn, key}}, values, table);
    QStringList row;
    // The first value of each column forms the row; for example, columns {a, b} with values {{1,
    // 2}, {3, 4}} give {1, 3}. Any empty column means no row matched, so the result is empty.
    for (const QStringList &column : std::as_const(values)) {
        if (column.isEmpty())
            return {};
        row.append(column.first());
    }
    return row;
}

QStringList EngineTestSetup::historyRow(const QString &package, const QStringList &columns)
{
    return firstRow(QStringLiteral("application_history"), QStringLiteral("packageName"), package,
                    columns);
}
