/*
 * Opens the daemon's SQLite file only after its folder proves root's own and the file and its WAL
 * side files are regular, not links, and mode 0600, then creates the tables, indexes and the
 * single settings row. The constructor records in the Private state whether that schema came out
 * whole. When it did not, Private::connection() retries the missing tables, settings row and
 * columns on each later call until one pass succeeds, logging the failure once. Older files gain
 * the columns listed in MIGRATION_COLUMNS. Database steps run with the Private mutex held, and the
 * file path sits behind its own mutex.
 */
#include "database/appstoredb.h"

#include "common/common.h"
#include "common/daemon_log.h"
#include "database/appstoredb_private.h"
#include "database/sql_text.h"
#include "utils/folder_trust.h"
#include "utils/lazy_singleton.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <array>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every column, numeric ones included, is TEXT; the NOT NULL defaults match the migration defaults
// for the same columns.
const QString CREATE_HISTORY_TABLE = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS application_history (id INTEGER PRIMARY KEY "
    "AUTOINCREMENT,packageName TEXT,version TEXT,path TEXT,operation TEXT,time TEXT,content "
    "TEXT,result TEXT,appName TEXT,iconUrl TEXT,appSize TEXT,externColumnOne "
    "TEXT,externColumnTwo TEXT,packageMode TEXT NOT NULL DEFAULT 0,channelData TEXT,channelId "
    "TEXT,downloadLink TEXT,sh256 TEXT,fileSize TEXT,isSpecificPkg TEXT NOT NULL DEFAULT "
    "0,sessionId TEXT,app_type TEXT NOT NULL DEFAULT -1,owner_role TEXT NOT NULL DEFAULT "
    "-1,pkgInstallMode TEXT NOT NULL DEFAULT 1)");
const QString CREATE_HISTORY_INDEX =
    QStringLiteral("CREATE INDEX IF NOT EXISTS application_history_idx ON application_history (id, "
                   "packageName, version)");
// Every history operation looks its row up by package name; without this the
// lookups scan the whole table.
const QString CREATE_HISTORY_NAME_INDEX = QStringLiteral(
    "CREATE INDEX IF NOT EXISTS application_history_name_idx ON application_history (packageName)");
const QString CREATE_ON_THE_SHELVES_TABLE = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS LocalOnTheShelvesAPP (packageid TEXT PRIMARY KEY,uri "
    "TEXT,appid TEXT,file_size TEXT,package_name TEXT,package_version TEXT,app_package_url "
    "TEXT,name TEXT,brief_info TEXT,update_desc TEXT,icon_url TEXT,copywriting "
    "TEXT,enable_mul_select TEXT,is_forced_update TEXT,sha256 TEXT,app_type TEXT NOT NULL "
    "DEFAULT -1,user_show TEXT NOT NULL DEFAULT -1,kid_show TEXT NOT NULL DEFAULT "
    "-1,package_mode TEXT NOT NULL DEFAULT 0,isSpecificPkg TEXT NOT NULL DEFAULT "
    "0,supportWayland TEXT NOT NULL DEFAULT 0,channelPkgs TEXT,pkgInstallMode TEXT NOT NULL "
    "DEFAULT 1)");
const QString CREATE_REPORT_BI_TABLE = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS report_bi (id INTEGER PRIMARY KEY AUTOINCREMENT,type "
    "TEXT,reportData TEXT,createTime TEXT,updateTime TEXT)");
const QString CREATE_KEY_VALUE_TABLE =
    QStringLiteral("CREATE TABLE IF NOT EXISTS key_value_info (key TEXT,Value TEXT)");
const QString CREATE_INSTALL_STATUS_TABLE = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS app_install_status (package_name TEXT NOT NULL,app_name TEXT "
    "NOT NULL,desktop TEXT,app_type TEXT NOT NULL DEFAULT -1,app_status TEXT NOT NULL DEFAULT "
    "-1,owner_role TEXT NOT NULL DEFAULT -1,create_time TEXT NOT NULL,update_time TEXT NOT "
    "NULL,PRIMARY KEY(package_name, desktop))");
const QString CREATE_SETTING_TABLE = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS setting (createDesktop TEXT,freeDownload TEXT,onNotice "
    "TEXT,serviceVersion TEXT,privacyVersion TEXT,agreeSign TEXT,upgradeNoticeTime "
    "TEXT,keepArchives TEXT)");
// Inserts the default row only while the table is empty, so repeated runs keep one row and never
// overwrite stored settings.
const QString INSERT_DEFAULT_SETTING = QStringLiteral(
    "INSERT INTO setting (createDesktop, freeDownload, onNotice, serviceVersion, "
    "privacyVersion, agreeSign, upgradeNoticeTime, keepArchives) SELECT '2', '2', '0', '0', "
    "'0', '0', '19700101', '0' WHERE NOT EXISTS(SELECT * FROM setting)");

// One column to add when an older file lacks it; defaultValue becomes the SQL default that
// existing rows take.
struct MigrationColumn
{
    const char *table;
    const char *column;
    const char *defaultValue;
};

// Columns that later versions added, with the default existing rows take.
const std::array<MigrationColumn, 27> MIGRATION_COLUMNS = {{
    {"application_history", "externColumnOne", ""},
    {"application_history", "externColumnTwo", ""},
    {"application_history", "packageMode", "0"},
    {"application_history", "channelData", ""},
    {"application_history", "channelId", ""},
    {"application_history", "downloadLink", ""},
    {"application_history", "sh256", ""},
    {"application_history", "fileSize", ""},
    {"application_history", "isSpecificPkg", "0"},
    {"application_history", "sessionId", ""},
    {"application_history", "app_type", "-1"},
    {"application_history", "owner_role", "-1"},
    {"application_history", "pkgInstallMode", "1"},
    {"LocalOnTheShelvesAPP", "app_type", "-1"},
    {"LocalOnTheShelvesAPP", "user_show", "-1"},
    {"LocalOnTheShelvesAPP", "kid_show", "-1"},
    {"LocalOnTheShelvesAPP", "package_mode", "0"},
    {"LocalOnTheShelvesAPP", "isSpecificPkg", "0"},
    {"LocalOnTheShelvesAPP", "supportWayland", "0"},
    {"LocalOnTheShelvesAPP", "channelPkgs", ""},
    {"LocalOnTheShelvesAPP", "pkgInstallMode", "1"},
    {"setting", "installFilter", "0"},
    {"setting", "agreeSign", ""},
    {"setting", "serviceVersion", ""},
    {"setting", "privacyVersion", ""},
    {"setting", "upgradeNoticeTime", "19700101"},
    {"setting", "keepArchives", "0"},
}};

// Guards configuredPath() between setDatabasePath and databasePath.
QMutex s_pathMutex;

QString &configuredPath()
{
    static QString path = DAEMON_STATE_DIR + QStringLiteral("appstore.db");
    return path;
}

// The database file, made when missing, and its WAL side files when present,
// readable by root alone; SQLite gives new side files the mode of the
// database file. No link is followed.
bool makePrivateFiles(const QString &path)
{
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        // Only the main file may be created; O_NOFOLLOW makes the open fail on a symbolic link,
        // and the mode argument applies only to a newly created file.
        const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (suffix.isEmpty() ? O_CREAT : 0);
        const int fd =
            ::open(QFile::encodeName(path + suffix).constData(), flags, S_IRUSR | S_IWUSR);
        // An absent side file is fine; any other failure to open one falls through to done being
        // false.
        if (fd < 0 && !suffix.isEmpty() && errno == ENOENT)
            continue;
        struct stat info = {};
        // fchmod also narrows a file that already existed with wider rights, and S_ISREG rejects a
        // directory, device or fifo at the path.
        const bool done = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                          ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!done)
            return false;
    }
    return true;
}

// statement is a reference, so each step must point at a string that outlives the array, as the
// namespace constants do.
struct SchemaStep
{
    const QString &statement;
    const char *failure;
};

// Runs the statements in order; the first that fails ends the others and is
// logged, unless the caller has logged the failure of the same steps before.
template<size_t N>
bool runSchemaSteps(QSqlQuery &query, const char *caller, const std::array<SchemaStep, N> &steps,
                    bool logFailure = true)
{
    // The one query object is reused, so its last error is that of the failing step.
    for (const SchemaStep &step : steps) {
        if (!query.exec(step.statement)) {
            if (logFailure)
                qCCritical(daemonLogCategory).noquote()
                    << caller << step.failure << query.lastError().text();
            return false;
        }
    }
    return true;
}

const std::array<SchemaStep, 4> OTHER_TABLE_STEPS = {{
    {CREATE_ON_THE_SHELVES_TABLE, "Failed to initialize LocalOnTheShelvesAPP table:"},
    {CREATE_REPORT_BI_TABLE, "Failed to initialize report_bi table:"},
    {CREATE_KEY_VALUE_TABLE, "Failed to initialize key_value_info table:"},
    {CREATE_INSTALL_STATUS_TABLE, "Failed to initialize app_install_status table:"},
}};

const std::array<SchemaStep, 2> SETTING_STEPS = {{
    {CREATE_SETTING_TABLE, "Failed to initialize setting table:"},
    {INSERT_DEFAULT_SETTING, "Failed to insert setting "},
}};

// History first, then the other four tables; the && stops at the first failure. The setting table
// is not among these: SETTING_STEPS makes it.
bool makeTables(QSqlQuery &query, const char *caller, bool logFailure = true)
{
    return createHistoryTable(query, caller, logFailure) &&
           runSchemaSteps(query, caller, OTHER_TABLE_STEPS, logFailure);
}

bool columnExists(const QSqlDatabase &db, const QString &tableName, const QString &columnName)
{
    QSqlQuery query(db);
    query.prepare(
        QStringLiteral("SELECT 1 FROM pragma_table_info(?) WHERE name = ? COLLATE NOCASE"));
    query.addBindValue(boundText(tableName));
    query.addBindValue(boundText(columnName));
    // A failed query reads as an absent column.
    return query.exec() && query.next();
}

// Empty for a name that is no plain identifier.
QString addColumnStatement(const QString &tableName, const QString &columnName,
                           const QString &defaultValue)
{
    if (!isPlainIdentifier(tableName) || !isPlainIdentifier(columnName))
        return QString();
    // A default cannot be bound in a schema statement, so its quotes are doubled.
    QString literal = defaultValue;
    // A default of it's becomes 'it''s' in the statement.
    literal.replace(QLatin1Char('\''), QLatin1String("''"));
    return QStringLiteral("ALTER table %1 ADD COLUMN %2 TEXT default '%3'")
        .arg(quotedIdentifier(tableName), quotedIdentifier(columnName), literal);
}

// What the migration adds to a file of an earlier version, added at once.
bool addMissingColumns(const QSqlDatabase &db)
{
    // Stops at the first column that cannot be added and reports false; a later pass walks the
    // whole list again, skipping columns already there. setting.installFilter appears only in this
    // list, not in CREATE_SETTING_TABLE.
    for (const MigrationColumn &entry : MIGRATION_COLUMNS) {
        const QString table = QLatin1String(entry.table);
        const QString column = QLatin1String(entry.column);
        if (columnExists(db, table, column))
            continue;
        QSqlQuery query(db);
        if (!query.exec(addColumnStatement(table, column, QLatin1String(entry.defaultValue))))
            return false;
    }
    return true;
}

} // namespace

// Callers hold d->mutex. While schemaTried is false (during construction) or the schema is whole,
// the connection is returned as is; otherwise every call first retries the tables, the settings
// row and the missing columns.
QSqlDatabase AppstoreDb::Private::connection()
{
    if (!usable)
        return QSqlDatabase();
    QSqlDatabase db = connections.connection();
    if (!schemaTried || schemaWhole)
        return db;
    // Every operation runs its statements after this, so the first one that
    // finds room writes into whole tables rather than failing on missing ones.
    QSqlQuery query(db);
    // After a logged failure the retries run silently; addMissingColumns logs nothing in any case.
    schemaWhole = makeTables(query, Q_FUNC_INFO, !schemaFailureLogged) &&
                  runSchemaSteps(query, Q_FUNC_INFO, SETTING_STEPS, !schemaFailureLogged) &&
                  addMissingColumns(db);
    if (schemaWhole)
        qCInfo(daemonLogCategory) << Q_FUNC_INFO << "made the missing tables of"
                                  << connections.path();
    schemaFailureLogged = !schemaWhole;
    return db;
}

AppstoreDb *AppstoreDb::instance()
{
    return AppStore::LazySingleton<AppstoreDb>::instance();
}

void AppstoreDb::setDatabasePath(const QString &path)
{
    QMutexLocker locker(&s_pathMutex);
    // Objects already constructed keep the path they opened.
    configuredPath() = path;
}

QString AppstoreDb::databasePath()
{
    QMutexLocker locker(&s_pathMutex);
    return configuredPath();
}

// Reads the path under s_pathMutex at construction time.
AppstoreDb::AppstoreDb(QObject *parent)
    : AppstoreDb(databasePath(), parent)
{}

AppstoreDb::AppstoreDb(const QString &path, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>(path))
{
    // Names registered for queued connections and queued invocations that carry these types.
    qRegisterMetaType<ParamStringMap>("ParamStringMap");
    qRegisterMetaType<NetRetryData>("NetRetryData");
    // When initDb refuses the file, schemaTried stays false and usable is false, so connection()
    // hands out only an invalid database and never retries.
    if (initDb()) {
        // Both run even when the first fails. Neither adds MIGRATION_COLUMNS; only the retry in
        // connection() and addAllNewColumn do.
        const bool tables = initApplicationHistoryTable();
        const bool settings = initSettingTable();
        // The flags are set after the two calls, which take the mutex themselves.
        QMutexLocker locker(&d->mutex);
        d->schemaWhole = tables && settings;
        d->schemaFailureLogged = !d->schemaWhole;
        d->schemaTried = true;
    }
}

AppstoreDb::~AppstoreDb() = default;

// Refuses the file before any connection exists, so the connection opens only after
// makePrivateFiles has made the file 0600.
bool AppstoreDb::initDb()
{
    const QString path = d->connections.path();
    const QString folder = QFileInfo(path).absolutePath();
    QDir().mkpath(folder);
    qCDebug(daemonLogCategory).noquote() << Q_FUNC_INFO << "initDb database path is--->:" << path;
    QMutexLocker locker(&d->mutex);
    // History and settings are no other user's to read, nor to swap for a
    // link that root would then write through.
    if (!AppStore::FolderTrust::isRootsOwn(folder) || !makePrivateFiles(path)) {
        qCCritical(daemonLogCategory).noquote()
            << Q_FUNC_INFO
            << "database left unopened: its folder or file is not root's alone:" << path;
        // From here every connection() returns an invalid QSqlDatabase, so the statements of every
        // operation fail.
        d->usable = false;
        return false;
    }
    // Opens the connection only; schemaTried is still false, so no schema work happens here.
    d->connection();
    return true;
}

// Shared by makeTables; runs on the caller's query, so the caller holds the mutex.
bool createHistoryTable(QSqlQuery &query, const char *caller, bool logFailure)
{
    const std::array<SchemaStep, 3> steps = {{
        {CREATE_HISTORY_TABLE, "Failed to initialize application_history table:"},
        {CREATE_HISTORY_INDEX, "Failed to create index for application_history table"},
        {CREATE_HISTORY_NAME_INDEX, "Failed to create index for application_history table"},
    }};
    return runSchemaSteps(query, caller, steps, logFailure);
}

// Makes all five tables except setting; the constructor pairs it with initSettingTable.
bool AppstoreDb::initApplicationHistoryTable()
{
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    return makeTables(query, Q_FUNC_INFO);
}

bool AppstoreDb::initSettingTable()
{
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    return runSchemaSteps(query, Q_FUNC_INFO, SETTING_STEPS);
}

// The lock covers only the query; logging happens after its release.
bool AppstoreDb::isExisted(const QString &tableName, const QString &columnName)
{
    bool exists = false;
    {
        QMutexLocker locker(&d->mutex);
        exists = columnExists(d->connection(), tableName, columnName);
    }
    qCDebug(daemonLogCategory).noquote()
        << Q_FUNC_INFO << tableName
        << (exists ? " exists columnName." : " doesn't exist columnName.") << columnName;
    return exists;
}

void AppstoreDb::addNewColumn(const QString &tableName, const QString &columnName,
                              const QString &defaultValue)
{
    // The message names application_history whatever table was given.
    const char *failure = "Failed to addNewColumn application_history table:";
    const QString text = addColumnStatement(tableName, columnName, defaultValue);
    // Rejected names reach no statement and take no lock.
    if (text.isEmpty()) {
        qCCritical(daemonLogCategory).noquote()
            << Q_FUNC_INFO << failure << "invalid name" << tableName << columnName;
        return;
    }

    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    if (!query.exec(text)) {
        qCCritical(daemonLogCategory).noquote()
            << Q_FUNC_INFO << failure << query.lastError().text();
    }
}

// Each check and each add takes the mutex on its own; a failed add is logged and the loop
// continues, unlike addMissingColumns, which stops at the first failure.
void AppstoreDb::addAllNewColumn()
{
    for (const MigrationColumn &entry : MIGRATION_COLUMNS) {
        const QString table = QLatin1String(entry.table);
        const QString column = QLatin1String(entry.column);
        if (!isExisted(table, column)) {
            addNewColumn(table, column, QLatin1String(entry.defaultValue));
        }
    }
}
