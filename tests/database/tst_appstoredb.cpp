#include "appstoredb_test_file.h"
#include "test_env.h"

#include "database/appstoredb.h"
#include "database/on_the_shelves_app_columns.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using StoreService::AppBriefInfo;

namespace {

// One column as PRAGMA table_info reports it: name|type|notnull|default|pk.
using ColumnRows = QStringList;

// The full history table in declaration order. The last NOT NULL columns carry defaults 0, -1 or
// 1, and the migration test expects rows written before those columns existed to pick them up.
const ColumnRows kHistoryColumns = {
    QStringLiteral("id|INTEGER|0||1"),           QStringLiteral("packageName|TEXT|0||0"),
    QStringLiteral("version|TEXT|0||0"),         QStringLiteral("path|TEXT|0||0"),
    QStringLiteral("operation|TEXT|0||0"),       QStringLiteral("time|TEXT|0||0"),
    QStringLiteral("content|TEXT|0||0"),         QStringLiteral("result|TEXT|0||0"),
    QStringLiteral("appName|TEXT|0||0"),         QStringLiteral("iconUrl|TEXT|0||0"),
    QStringLiteral("appSize|TEXT|0||0"),         QStringLiteral("externColumnOne|TEXT|0||0"),
    QStringLiteral("externColumnTwo|TEXT|0||0"), QStringLiteral("packageMode|TEXT|1|0|0"),
    QStringLiteral("channelData|TEXT|0||0"),     QStringLiteral("channelId|TEXT|0||0"),
    QStringLiteral("downloadLink|TEXT|0||0"),    QStringLiteral("sh256|TEXT|0||0"),
    QStringLiteral("fileSize|TEXT|0||0"),        QStringLiteral("isSpecificPkg|TEXT|1|0|0"),
    QStringLiteral("sessionId|TEXT|0||0"),       QStringLiteral("app_type|TEXT|1|-1|0"),
    QStringLiteral("owner_role|TEXT|1|-1|0"),    QStringLiteral("pkgInstallMode|TEXT|1|1|0"),
};

// Published-app table keyed by packageid (pk 1). The NOT NULL flag columns near the end are the
// ones a migration adds to an old table.
const ColumnRows kOnTheShelvesColumns = {
    QStringLiteral("packageid|TEXT|0||1"),
    QStringLiteral("uri|TEXT|0||0"),
    QStringLiteral("appid|TEXT|0||0"),
    QStringLiteral("file_size|TEXT|0||0"),
    QStringLiteral("package_name|TEXT|0||0"),
    QStringLiteral("package_version|TEXT|0||0"),
    QStringLiteral("app_package_url|TEXT|0||0"),
    QStringLiteral("name|TEXT|0||0"),
    QStringLiteral("brief_info|TEXT|0||0"),
    QStringLiteral("update_desc|TEXT|0||0"),
    QStringLiteral("icon_url|TEXT|0||0"),
    QStringLiteral("copywriting|TEXT|0||0"),
    QStringLiteral("enable_mul_select|TEXT|0||0"),
    QStringLiteral("is_forced_update|TEXT|0||0"),
    QStringLiteral("sha256|TEXT|0||0"),
    QStringLiteral("app_type|TEXT|1|-1|0"),
    QStringLiteral("user_show|TEXT|1|-1|0"),
    QStringLiteral("kid_show|TEXT|1|-1|0"),
    QStringLiteral("package_mode|TEXT|1|0|0"),
    QStringLiteral("isSpecificPkg|TEXT|1|0|0"),
    QStringLiteral("supportWayland|TEXT|1|0|0"),
    QStringLiteral("channelPkgs|TEXT|0||0"),
    QStringLiteral("pkgInstallMode|TEXT|1|1|0"),
};

// The report queue. Its INTEGER primary key id is what the update and delete calls take, and the
// queue test expects the earlier insert to get the lower id.
const ColumnRows kReportBiColumns = {
    QStringLiteral("id|INTEGER|0||1"),      QStringLiteral("type|TEXT|0||0"),
    QStringLiteral("reportData|TEXT|0||0"), QStringLiteral("createTime|TEXT|0||0"),
    QStringLiteral("updateTime|TEXT|0||0"),
};

// There is no key on this table, so inserting the same key twice stores two rows, as the key-value
// test expects. The schema spells the column "Value", but SQLite matches it as "value" because
// column names ignore case.
const ColumnRows kKeyValueColumns = {
    QStringLiteral("key|TEXT|0||0"),
    QStringLiteral("Value|TEXT|0||0"),
};

// The pk values 1 and 2 mean the primary key is the pair (package_name, desktop), in that order.
const ColumnRows kInstallStatusColumns = {
    QStringLiteral("package_name|TEXT|1||1"), QStringLiteral("app_name|TEXT|1||0"),
    QStringLiteral("desktop|TEXT|0||2"),      QStringLiteral("app_type|TEXT|1|-1|0"),
    QStringLiteral("app_status|TEXT|1|-1|0"), QStringLiteral("owner_role|TEXT|1|-1|0"),
    QStringLiteral("create_time|TEXT|1||0"),  QStringLiteral("update_time|TEXT|1||0"),
};

// The setting table after the first start's migration: the ninth column is
// added, so it has no NOT NULL and its default is a quoted literal.
const ColumnRows kSettingColumns = {
    QStringLiteral("createDesktop|TEXT|0||0"),     QStringLiteral("freeDownload|TEXT|0||0"),
    QStringLiteral("onNotice|TEXT|0||0"),          QStringLiteral("serviceVersion|TEXT|0||0"),
    QStringLiteral("privacyVersion|TEXT|0||0"),    QStringLiteral("agreeSign|TEXT|0||0"),
    QStringLiteral("upgradeNoticeTime|TEXT|0||0"), QStringLiteral("keepArchives|TEXT|0||0"),
    QStringLiteral("installFilter|TEXT|0|'0'|0"),
};

ColumnRows tableInfo(AppstoreDbTestFile &file, const QString &table)
{
    return file.rows(
        QStringLiteral("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)"),
        {table});
}

// Builds a fully filled record. file_size 5000000000 does not fit in 32 bits, so any narrowing on
// the way through would show. number, category_name and channelId are set only so tests can see
// they are not stored.
AppBriefInfo appInfo(const QString &id, const QString &packageName)
{
    // category_id 4 is expected back as the app_type column, and channelPkgs is JSON that a read
    // parses into channelPkgMap by pkgChannel.
    AppBriefInfo info;
    info.id = id;
    info.uri = QStringLiteral("store://") + id;
    info.appid = 12;
    info.file_size = 5000000000LL;
    info.package_name = packageName;
    info.package_version = QStringLiteral("1.0-1");
    info.name = QStringLiteral("Name of ") + packageName;
    info.category_id = 4;
    info.channelPkgs = QStringLiteral(R"([{"pkgChannel":"stable","pkgVer":"1.0"}])");
    info.number = 9;
    info.category_name = QStringLiteral("tools");
    info.channelId = QStringLiteral("stable");
    return info;
}

// The history upsert with the named columns set and every other text empty;
// the three trailing texts are passed explicitly.
void upsertHistory(AppstoreDb &db, const QString &name, const QMap<QString, QString> &columns)
{
    // QMap::value returns an empty QString for a column absent from the map, so any text not named
    // is passed empty.
    auto v = [&columns](const char *column) { return columns.value(QLatin1String(column)); };
    // Passes the 22 texts in the order of kHistoryColumns from version on;
    // historyTextsKeepTheirColumns relies on that order to catch a text landing in the wrong
    // column.
    db.updateApplicationHistoryInfo(
        name, v("version"), v("path"), v("operation"), v("time"), v("content"), v("result"),
        v("appName"), v("iconUrl"), v("appSize"), v("externColumnOne"), v("externColumnTwo"),
        v("packageMode"), v("channelData"), v("channelId"), v("downloadLink"), v("sh256"),
        v("fileSize"), v("isSpecificPkg"), v("sessionId"), v("app_type"), v("owner_role"),
        v("pkgInstallMode"));
}

// The nine fields come back joined by '|' in the listed order, so operation and result are fields
// 2 and 3, which historyListsCodesAndDeletes reads with section(2, 3).
QString historyRow(AppstoreDbTestFile &file, const QString &name)
{
    return file.value(
        QStringLiteral("SELECT version, path, operation, result, appSize, fileSize, app_type, "
                       "owner_role, pkgInstallMode FROM application_history WHERE packageName = ?"),
        {name});
}

} // namespace

// QtTest runs each private slot as a test in declaration order; the slots ending in _data supply
// rows to the slot of the same name.
class TestAppstoreDb : public QObject
{
    Q_OBJECT

private:
    // Deleted with all its contents when the test object is destroyed, so no database outlives the
    // run.
    QTemporaryDir m_dir;
    // Incremented once per freshPath call, so no two tests share a file.
    int m_serial = 0;

    // The first call yields "<tmp>/db1/appstore.db", the next db2, and so on. The folder is not
    // created here; tests that need it to exist before AppstoreDb opens create it with mkpath.
    QString freshPath()
    {
        return m_dir.filePath(QStringLiteral("db%1/appstore.db").arg(++m_serial));
    }

private slots:
    // A missing temporary directory would make every later path invalid, so the run stops at once.
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // addAllNewColumn is the start-up migration. On a fresh file the only column it is expected to
    // add is installFilter on the setting table.
    void freshStartCreatesTheSchemaAndMigratesOnlyInstallFilter()
    {
        const QString path = freshPath();
        {
            // The scope closes this connection before the test connection opens the file, so the
            // checks see a settled file.
            AppstoreDb db(path);
            db.addAllNewColumn();
        }
        AppstoreDbTestFile file(path);
        QCOMPARE(tableInfo(file, QStringLiteral("application_history")), kHistoryColumns);
        QCOMPARE(tableInfo(file, QStringLiteral("LocalOnTheShelvesAPP")), kOnTheShelvesColumns);
        QCOMPARE(tableInfo(file, QStringLiteral("report_bi")), kReportBiColumns);
        QCOMPARE(tableInfo(file, QStringLiteral("key_value_info")), kKeyValueColumns);
        QCOMPARE(tableInfo(file, QStringLiteral("app_install_status")), kInstallStatusColumns);
        QCOMPARE(tableInfo(file, QStringLiteral("setting")), kSettingColumns);
        QCOMPARE(file.rows(QStringLiteral("SELECT name FROM pragma_index_info(?)"),
                           {QStringLiteral("application_history_idx")}),
                 QStringList({QStringLiteral("id"), QStringLiteral("packageName"),
                              QStringLiteral("version")}));
        // These are the nine defaults in kSettingColumns order: createDesktop 2, freeDownload 2,
        // onNotice 0, serviceVersion 0, privacyVersion 0, agreeSign 0, upgradeNoticeTime 19700101,
        // keepArchives 0, installFilter 0.
        const QString defaults = QStringLiteral("2|2|0|0|0|0|19700101|0|0");
        // A single row is expected; the setting table is read as one row of values.
        QCOMPARE(file.rows(QStringLiteral("SELECT * FROM setting")), QStringList{defaults});

        // A second start changes nothing and adds no second settings row.
        {
            // A second start on the same file must leave the schema alone and must not insert
            // another defaults row.
            AppstoreDb db(path);
            db.addAllNewColumn();
            QString value;
            QVERIFY(db.selectSettingByColumnName(QStringLiteral("installFilter"), value));
            QCOMPARE(value, QStringLiteral("0"));
        }
        QCOMPARE(tableInfo(file, QStringLiteral("setting")), kSettingColumns);
        QCOMPARE(file.rows(QStringLiteral("SELECT * FROM setting")), QStringList{defaults});
        // WAL journal mode is stored in the file itself, so the test connection sees what
        // AppstoreDb set.
        QCOMPARE(file.value(QStringLiteral("PRAGMA journal_mode")), QStringLiteral("wal"));
    }

    // Builds the oldest layout by hand: 11 history columns, 15 published-app columns, and a
    // three-column setting table with one row. It then opens the file with AppstoreDb and checks
    // that every old row survives the added columns.
    void migrationFromOldestLayoutKeepsEveryRow()
    {
        const QString path = freshPath();
        // The old file is written before AppstoreDb opens it, so the folder must exist first.
        QDir().mkpath(QFileInfo(path).absolutePath());
        {
            // The scope closes the old-layout connection before AppstoreDb takes the file.
            AppstoreDbTestFile old(path);
            QVERIFY(old.exec(QStringLiteral(
                "CREATE TABLE application_history (id INTEGER PRIMARY KEY "
                "AUTOINCREMENT,packageName "
                "TEXT,version TEXT,path TEXT,operation TEXT,time TEXT,content TEXT,result "
                "TEXT,appName TEXT,iconUrl TEXT,appSize TEXT)")));
            QVERIFY(old.exec(QStringLiteral(
                "CREATE TABLE LocalOnTheShelvesAPP (packageid TEXT PRIMARY KEY,uri TEXT,appid "
                "TEXT,file_size TEXT,package_name TEXT,package_version TEXT,app_package_url "
                "TEXT,name TEXT,brief_info TEXT,update_desc TEXT,icon_url TEXT,copywriting "
                "TEXT,enable_mul_select TEXT,is_forced_update TEXT,sha256 TEXT)")));
            QVERIFY(old.exec(QStringLiteral(
                "CREATE TABLE setting (createDesktop TEXT,freeDownload TEXT,onNotice TEXT)")));
            QVERIFY(old.exec(QStringLiteral("INSERT INTO setting VALUES ('0','2','1')")));
            // Three rows old-0 to old-2, with versions 1.0 to 1.2, operation 1 and appSize 2048.
            for (int i = 0; i < 3; ++i) {
                QVERIFY(old.exec(QStringLiteral("INSERT INTO application_history (packageName, "
                                                "version, operation, appSize) VALUES (?, ?, ?, ?)"),
                                 {QStringLiteral("old-%1").arg(i), QStringLiteral("1.%1").arg(i),
                                  QStringLiteral("1"), QStringLiteral("2048")}));
            }
            // appid is stored as the text '7', so the read below checks the conversion to an int.
            QVERIFY(old.exec(
                QStringLiteral("INSERT INTO LocalOnTheShelvesAPP (packageid, appid, "
                               "file_size, package_name) VALUES ('p1','7','99','old-0')")));
        }

        // The old settings row stays; the default row's columns do not exist yet.
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression(QStringLiteral("Failed to insert setting")));
        // The file as the test connection left it; opening it with AppstoreDb must narrow it to
        // owner read and write only.
        QCOMPARE(TestEnv::fileMode(path), 0644);
        AppstoreDb db(path);
        db.addAllNewColumn();
        QCOMPARE(TestEnv::fileMode(path), 0600); // an older file was readable by all

        AppstoreDbTestFile file(path);
        // Keeps the first '|' field of each expected row, which is the column name.
        auto names = [](const ColumnRows &columns) {
            QStringList names;
            for (const QString &column : columns) {
                names.append(column.section(QLatin1Char('|'), 0, 0));
            }
            return names;
        };
        // Added history columns are appended in the fresh table's order, so the names match
        // kHistoryColumns exactly.
        QCOMPARE(file.columnNames(QStringLiteral("application_history")), names(kHistoryColumns));
        QCOMPARE(file.columnNames(QStringLiteral("LocalOnTheShelvesAPP")),
                 names(kOnTheShelvesColumns));
        // The migration appends missing setting columns after the three old ones, installFilter
        // first. The order therefore differs from a fresh table's.
        QCOMPARE(file.columnNames(QStringLiteral("setting")),
                 QStringList({QStringLiteral("createDesktop"), QStringLiteral("freeDownload"),
                              QStringLiteral("onNotice"), QStringLiteral("installFilter"),
                              QStringLiteral("agreeSign"), QStringLiteral("serviceVersion"),
                              QStringLiteral("privacyVersion"), QStringLiteral("upgradeNoticeTime"),
                              QStringLiteral("keepArchives")}));
        // The old values 0|2|1 remain. The added columns read installFilter 0, then agreeSign,
        // serviceVersion and privacyVersion as NULL, then upgradeNoticeTime 19700101 and
        // keepArchives 0.
        QCOMPARE(file.rows(QStringLiteral("SELECT * FROM setting")),
                 QStringList{QStringLiteral("0|2|1|0||||19700101|0")});
        QCOMPARE(file.count(QStringLiteral("application_history")), 3);
        // Old rows take the defaults of the added NOT NULL columns: packageMode 0, isSpecificPkg
        // 0, app_type -1, owner_role -1, pkgInstallMode 1. externColumnOne has no default and
        // shows empty.
        QCOMPARE(file.rows(QStringLiteral("SELECT packageName, version, appSize, externColumnOne, "
                                          "packageMode, isSpecificPkg, app_type, owner_role, "
                                          "pkgInstallMode FROM application_history ORDER BY id")),
                 QStringList({QStringLiteral("old-0|1.0|2048||0|0|-1|-1|1"),
                              QStringLiteral("old-1|1.1|2048||0|0|-1|-1|1"),
                              QStringLiteral("old-2|1.2|2048||0|0|-1|-1|1")}));

        AppStore::PackageOperation operation;
        // Reads by package name into a PackageOperation; pkgInstallMode comes back as the int 1
        // from the migrated default.
        QVERIFY(db.selectApplicationHistoryInfoByName(QStringLiteral("old-1"), operation));
        QCOMPARE(operation.pkgVer, QStringLiteral("1.1"));
        QCOMPARE(operation.pkgInstallMode, 1);

        QList<AppBriefInfo> apps;
        // There is no category column, so a row without one reads category_id as -1 from the
        // app_type default.
        db.selectLocalOnTheShelvesAppInfos(apps);
        QCOMPARE(apps.size(), 1);
        QCOMPARE(apps.first().appid, 7);
        QCOMPARE(apps.first().category_id, -1);
        QCOMPARE(apps.first().pkgInstallMode, 1);

        // The history table is rebuilt whole, migrated columns included.
        db.clearApplicationHistoryTable();
        // After the clear, the table matches a fresh one column for column, so the rebuild creates
        // the current schema rather than copying the migrated one.
        QCOMPARE(tableInfo(file, QStringLiteral("application_history")), kHistoryColumns);
        QCOMPARE(file.count(QStringLiteral("application_history")), 0);
    }

    // History rows are keyed by packageName: a later upsert for the same name updates that row,
    // and the texts it passes blank leave their columns as they were.
    void historyUpsertWritesOneRowPerPackage()
    {
        const QString path = freshPath();
        AppstoreDb db(path);
        AppstoreDbTestFile file(path);
        const QString name = QStringLiteral("demo-hello");

        // A name made only of blanks writes nothing.
        upsertHistory(db, QStringLiteral("   "),
                      {{QStringLiteral("version"), QStringLiteral("1")}});
        QCOMPARE(file.count(QStringLiteral("application_history")), 0);

        // Intake of an install without a version, then its completion: the
        // completion updates the row instead of adding a second one.
        upsertHistory(db, name,
                      {{QStringLiteral("path"), QStringLiteral("0")},
                       {QStringLiteral("operation"), QStringLiteral("6")},
                       {QStringLiteral("result"), QStringLiteral("0")},
                       {QStringLiteral("appSize"), QStringLiteral("4096")},
                       {QStringLiteral("fileSize"), QStringLiteral("abc")},
                       {QStringLiteral("app_type"), QStringLiteral("3")},
                       {QStringLiteral("owner_role"), QStringLiteral("2")},
                       {QStringLiteral("pkgInstallMode"), QStringLiteral("1")}});
        // version is empty because the intake passed none. fileSize "abc" is stored as given; the
        // conversion happens only on read.
        QCOMPARE(historyRow(file, name), QStringLiteral("|0|6|0|4096|abc|3|2|1"));
        // The shortened form takes 19 texts after the name and leaves out app_type, owner_role and
        // pkgInstallMode; result here is a single blank.
        db.updateApplicationHistoryInfo(name, QStringLiteral("1.0"), QStringLiteral("/cache/a.deb"),
                                        QStringLiteral("1"), QString(), QString(),
                                        QStringLiteral(" "), QString(), QString(), QString(),
                                        QString(), QString(), QString(), QString(), QString(),
                                        QString(), QString(), QString(), QString(), QString());
        // Still one row: the completion matched the intake by package name.
        QCOMPARE(file.count(QStringLiteral("application_history")), 1);
        // Blank texts keep their columns; the shortened form writes its defaults.
        QCOMPARE(historyRow(file, name), QStringLiteral("1.0|/cache/a.deb|1|0|4096|abc|-1|-1|1"));

        // When every text is empty, the upsert logs "no usable param" and changes no column.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("no usable param")));
        upsertHistory(db, name, {});
        QCOMPARE(historyRow(file, name), QStringLiteral("1.0|/cache/a.deb|1|0|4096|abc|-1|-1|1"));

        AppStore::PackageOperation operation;
        // Preset to show that this overload does not set appType, even though the row holds -1.
        operation.appType = QStringLiteral("kept");
        QVERIFY(db.selectApplicationHistoryInfoByName(name, operation));
        QCOMPARE(operation.packageSize, 0); // "abc" is no number
        QCOMPARE(operation.appType, QStringLiteral("kept"));
        // Cleared so the JSON below shows an empty appType rather than the preset.
        operation.appType.clear();
        // Keys come out in byte order, so upper-case letters sort first: "downloadLink" precedes
        // "downloadedSize". totalSize carries appSize 4096, while packageSize is the numeric
        // reading of fileSize.
        QCOMPARE(
            packageOperationToJsonString(operation),
            QStringLiteral(
                R"({"appType":"","channelData":"","channelId":"","downloadLink":"",)"
                R"("downloadedSize":"","icon_url":"","isSpecificPkg":0,"name":"",)"
                R"("operation":"1","ownerRole":"","packageSize":0,"packagemode":0,)"
                R"("packagename":"demo-hello","pkgInstallMode":1,"pkgVer":"1.0","sessionId":"",)"
                R"("sh256":"","totalSize":"4096"})"));

        // A name with no row returns false and writes no output; the 21 outputs the test ignores
        // all share one variable.
        QString version = QStringLiteral("untouched");
        QString other;
        QVERIFY(!db.selectApplicationHistoryInfoByName(
            QStringLiteral("missing"), version, other, other, other, other, other, other, other,
            other, other, other, other, other, other, other, other, other, other, other, other,
            other, other));
        QCOMPARE(version, QStringLiteral("untouched"));
        // Each output gets its own variable here, so a value landing in the wrong slot would show.
        QString path2, operationCode, time, content, result, appName, iconUrl, appSize, one, two,
            packageMode, channelData, channelId, link, sha, fileSize, specific, session, appType,
            ownerRole, installMode;
        QVERIFY(db.selectApplicationHistoryInfoByName(
            name, version, path2, operationCode, time, content, result, appName, iconUrl, appSize,
            one, two, packageMode, channelData, channelId, link, sha, fileSize, specific, session,
            appType, ownerRole, installMode));
        // The string overload returns the stored text unconverted, so "abc" and the defaults -1,
        // -1, 1 come back as written.
        QCOMPARE(QStringList({version, path2, operationCode, appSize, fileSize, appType, ownerRole,
                              installMode}),
                 QStringList({QStringLiteral("1.0"), QStringLiteral("/cache/a.deb"),
                              QStringLiteral("1"), QStringLiteral("4096"), QStringLiteral("abc"),
                              QStringLiteral("-1"), QStringLiteral("-1"), QStringLiteral("1")}));
        // A row read whole is written back whole: its name comes with it.
        const std::optional<ApplicationHistoryRow> row = db.selectApplicationHistoryRow(name);
        // The row carries its packageName, so it can be written back without the caller passing
        // the name again.
        QVERIFY(row && row->packageName == name && row->path == path2);
        QVERIFY(!db.selectApplicationHistoryRow(QStringLiteral("missing")));
    }

    // Each text of a row lands in its own column, on the insert and on the update.
    void historyTextsKeepTheirColumns()
    {
        // One package receives two rounds of texts, each text equal to its own column's name.
        const QString path = freshPath();
        AppstoreDb db(path);
        AppstoreDbTestFile file(path);
        QStringList columns; // after id and packageName
        // Starting at index 2 skips id and packageName, which the upsert does not take as texts.
        for (qsizetype i = 2; i < kHistoryColumns.size(); ++i)
            columns.append(kHistoryColumns.at(i).section(QLatin1Char('|'), 0, 0));
        // %1 is replaced by one column name at a time, so each column is read on its own.
        const QString select = QStringLiteral("SELECT %1 FROM application_history");
        // The first pass inserts the row. The second, with "+" appended to every text, updates the
        // same row, so a swapped pair of texts would show on either path.
        for (const QString &suffix : {QString(), QStringLiteral("+")}) {
            QMap<QString, QString> texts;
            for (const QString &column : std::as_const(columns))
                texts.insert(column, column + suffix);
            upsertHistory(db, QStringLiteral("demo"), texts);
            for (const QString &column : std::as_const(columns))
                QCOMPARE(file.value(select.arg(column)), column + suffix);
        }
    }

    // Five packages pkg0 to pkg4 get operations 6, 6, 3, 1 and 4 and sessions s0 to s4, which the
    // listings, bulk updates and deletes below are checked against.
    void historyListsCodesAndDeletes()
    {
        const QString path = freshPath();
        AppstoreDb db(path);
        AppstoreDbTestFile file(path);
        const QStringList codes = {QStringLiteral("6"), QStringLiteral("6"), QStringLiteral("3"),
                                   QStringLiteral("1"), QStringLiteral("4")};
        for (int i = 0; i < codes.size(); ++i) {
            upsertHistory(db, QStringLiteral("pkg%1").arg(i),
                          {{QStringLiteral("version"), QStringLiteral("1.%1").arg(i)},
                           {QStringLiteral("operation"), codes.at(i)},
                           {QStringLiteral("sessionId"), QStringLiteral("s%1").arg(i)}});
        }

        QList<DownloadStateBiData> biData;
        // With the default operations, two rows are expected, and they are the two holding
        // operation 6, in id order; httpType 1 is part of the expected result.
        db.getBiDataFromApplicationHistoryByOperations(biData);
        QCOMPARE(biData.size(), 2);
        QCOMPARE(biData.at(1).package_name, QStringLiteral("pkg1"));
        QCOMPARE(biData.at(1).package_version, QStringLiteral("1.1"));
        QCOMPARE(biData.at(1).session_id, QStringLiteral("s1"));
        QCOMPARE(biData.at(1).httpType, 1);

        // One list per history column the call returns; lists[0] is preset so the test can see the
        // call appends.
        std::array<QStringList, 21> lists;
        lists[0] = QStringList{QStringLiteral("held")};
        auto readAll = [&db, &lists]() {
            db.selectApplicationHistoryInfo(
                lists[0], lists[1], lists[2], lists[3], lists[4], lists[5], lists[6], lists[7],
                lists[8], lists[9], lists[10], lists[11], lists[12], lists[13], lists[14],
                lists[15], lists[16], lists[17], lists[18], lists[19], lists[20]);
        };
        readAll();
        // Six entries: the preset "held" plus the five package names. The other lists checked hold
        // only the five rows.
        QCOMPARE(lists[0].size(), 6);
        QCOMPARE(lists[19].size(), 5);
        // Rows are listed in id order, so the last version belongs to pkg4.
        QCOMPARE(lists[1].last(), QStringLiteral("1.4"));
        QCOMPARE(lists[20].size(), 5);
        std::array<QStringList, 21> byOperation;
        QVERIFY(db.selectApplicationHistoryInfoByOperation(
            QStringLiteral("6"), byOperation[0], byOperation[1], byOperation[2], byOperation[3],
            byOperation[4], byOperation[5], byOperation[6], byOperation[7], byOperation[8],
            byOperation[9], byOperation[10], byOperation[11], byOperation[12], byOperation[13],
            byOperation[14], byOperation[15], byOperation[16], byOperation[17], byOperation[18],
            byOperation[19], byOperation[20]));
        // Only pkg0 is expected in the names list, although pkg1 also holds operation 6.
        QCOMPARE(byOperation[0], QStringList{QStringLiteral("pkg0")});

        // An empty list of codes changes no row; the next call moves every row with operation 6 to
        // 7.
        db.updatePackagesOperations({}, QStringLiteral("7"));
        db.updatePackagesOperations({QStringLiteral("6")}, QStringLiteral("7"));
        QCOMPARE(file.rows(QStringLiteral("SELECT operation FROM application_history ORDER BY id")),
                 QStringList({QStringLiteral("7"), QStringLiteral("7"), QStringLiteral("3"),
                              QStringLiteral("1"), QStringLiteral("4")}));

        // Offered to every package, but only pkg2 and pkg4 (operations 3 and 4) take the new
        // version 9.9. Rows with operations 7 and 1 keep theirs.
        for (int i = 0; i < codes.size(); ++i) {
            db.updateApplicationHistoryInfoByUpgradeCheck(QStringLiteral("pkg%1").arg(i),
                                                          QStringLiteral("9.9"));
        }
        QCOMPARE(file.rows(QStringLiteral("SELECT version FROM application_history ORDER BY id")),
                 QStringList({QStringLiteral("1.0"), QStringLiteral("1.1"), QStringLiteral("9.9"),
                              QStringLiteral("1.3"), QStringLiteral("9.9")}));

        // The result is set first, so the remove can be seen changing only operation, to 2.
        db.updateApplicationHistoryResult(QStringLiteral("pkg3"), QStringLiteral("1"));
        db.updateApplicationHistoryOperationByRemove(QStringLiteral("pkg3"));
        QCOMPARE(historyRow(file, QStringLiteral("pkg3")).section(QLatin1Char('|'), 2, 3),
                 QStringLiteral("2|1"));

        // Deleting a name that has no row is harmless in the list form; the other named packages
        // are still removed.
        db.deleteApplicationHistoryInfo(QStringLiteral("pkg0"));
        db.deleteApplicationHistoryInfo(
            QStringList{QStringLiteral("pkg1"), QStringLiteral("none"), QStringLiteral("pkg2")});
        QCOMPARE(
            file.rows(QStringLiteral("SELECT packageName FROM application_history ORDER BY id")),
            QStringList({QStringLiteral("pkg3"), QStringLiteral("pkg4")}));

        // A rebuild that fails half-way leaves the history as it was.
        QVERIFY(file.exec(QStringLiteral("DROP INDEX application_history_idx")));
        // Tables and indexes share one namespace in SQLite, so a table with the index's name makes
        // the rebuild's CREATE INDEX fail.
        QVERIFY(file.exec(QStringLiteral("CREATE TABLE application_history_idx (x TEXT)")));
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression(QStringLiteral("Failed to create index")));
        // The failed rebuild is expected to leave both remaining rows in place, so the drop and
        // create must roll back together.
        db.clearApplicationHistoryTable();
        QCOMPARE(file.count(QStringLiteral("application_history")), 2);
        // With the blocker gone, the next rebuild succeeds and empties the table.
        QVERIFY(file.exec(QStringLiteral("DROP TABLE application_history_idx")));
        db.clearApplicationHistoryTable();
        QCOMPARE(file.count(QStringLiteral("application_history")), 0);
    }

    // updateRecords and seleteRecords build SQL from column and table names taken from maps. These
    // checks expect values to be bound, and names that are not columns of the given table to be
    // refused.
    void genericRecordsBindValuesAndRefuseUnknownNames()
    {
        const QString path = freshPath();
        AppstoreDb db(path);
        AppstoreDbTestFile file(path);
        // The second app's package_name is the text "package_version", which the select below uses
        // as a condition value that looks like a column name.
        QVERIFY(db.insertLocalOnTheShelvesAppInfos(
            {appInfo(QStringLiteral("a"), QStringLiteral("alpha")),
             appInfo(QStringLiteral("b"), QStringLiteral("package_version"))}));

        const QString table = QStringLiteral("LocalOnTheShelvesAPP");
        // The condition map picks the rows and the second map sets columns; the quote in "2'0"
        // must be stored as written.
        QVERIFY(db.updateRecords({{QStringLiteral("package_name"), QStringLiteral("alpha")}},
                                 {{QStringLiteral("package_version"), QStringLiteral("2'0")},
                                  {QStringLiteral("user_show"), QStringLiteral("1")}},
                                 table));
        // A condition that matches no row still counts as success.
        QVERIFY(db.updateRecords({{QStringLiteral("package_name"), QStringLiteral("nothing")}},
                                 {{QStringLiteral("package_version"), QStringLiteral("x")}},
                                 table));

        // A condition value that happens to be a column name is a value.
        QList<QStringList> result;
        // The result holds one list per requested column: first all package_name values, then all
        // package_version values.
        db.seleteRecords({QStringLiteral("package_name"), QStringLiteral("package_version")},
                         {{QStringLiteral("package_name"), QStringLiteral("package_version")}},
                         result, table);
        QCOMPARE(result, QList<QStringList>(
                             {{QStringLiteral("package_version")}, {QStringLiteral("1.0-1")}}));
        result.clear();
        // With no condition every row is read, so the package_version list holds both rows'
        // versions.
        db.seleteRecords({QStringLiteral("package_name"), QStringLiteral("package_version")}, {},
                         result, table);
        QCOMPARE(result.at(1), QStringList({QStringLiteral("2'0"), QStringLiteral("1.0-1")}));

        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("Failed to update")));
        // An empty condition map is refused rather than updating every row.
        QVERIFY(!db.updateRecords({}, {{QStringLiteral("package_version"), QStringLiteral("x")}},
                                  table));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("Failed to update")));
        // A set-column name carrying SQL text is not a column, so the update is refused.
        QVERIFY(!db.updateRecords({{QStringLiteral("package_name"), QStringLiteral("alpha")}},
                                  {{QStringLiteral("package_version='x' --"), QStringLiteral("y")}},
                                  table));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("Failed to update")));
        // sqlite_master is refused as a table name even with real column names.
        QVERIFY(!db.updateRecords({{QStringLiteral("type"), QStringLiteral("table")}},
                                  {{QStringLiteral("sql"), QStringLiteral("x")}},
                                  QStringLiteral("sqlite_master")));

        result.clear();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("refused column")));
        // Once any requested name is refused, a warning is logged and each requested column gets
        // an empty list, the valid package_name included.
        db.seleteRecords(
            {QStringLiteral("package_name"), QStringLiteral("package_name FROM setting --")}, {},
            result, table);
        QCOMPARE(result, QList<QStringList>({{}, {}}));
        result.clear();
        db.seleteRecords({}, {}, result, table);
        QVERIFY(result.isEmpty());

        // A string that is not a single table name clears nothing; setting keeps its row.
        db.clearTable(QStringLiteral("setting; DROP TABLE report_bi"));
        db.clearTable(table);
        QCOMPARE(file.count(table), 0);
        QCOMPARE(file.count(QStringLiteral("setting")), 1);

        // True only when both the table and the column exist.
        QVERIFY(db.isExisted(QStringLiteral("setting"), QStringLiteral("keepArchives")));
        QVERIFY(!db.isExisted(QStringLiteral("setting"), QStringLiteral("nothing")));
        QVERIFY(!db.isExisted(QStringLiteral("no_table"), QStringLiteral("keepArchives")));
        // The default contains a quote, and later inserts must read it back as "it's".
        db.addNewColumn(QStringLiteral("report_bi"), QStringLiteral("note"),
                        QStringLiteral("it's"));
        // The id 0 passed in is not used by the insert, which lets the table assign one.
        QVERIFY(db.insertReportBiInfo({0, QStringLiteral("t"), QStringLiteral("d")}));
        QCOMPARE(file.value(QStringLiteral("SELECT note FROM report_bi")), QStringLiteral("it's"));
    }

    // Only an account type of exactly "2" sets user_show -1 and kid_show 1. "02", " 2", "1" and an
    // empty type all give 1 and -1, so the match is on text, not on number.
    void publishedApplicationsStoreAndReadRecords_data()
    {
        QTest::addColumn<QString>("accountType");
        QTest::addColumn<QString>("flags");
        QTest::newRow("child") << QStringLiteral("2") << QStringLiteral("-1|1");
        QTest::newRow("empty") << QString() << QStringLiteral("1|-1");
        QTest::newRow("other") << QStringLiteral("1") << QStringLiteral("1|-1");
        QTest::newRow("leading zero") << QStringLiteral("02") << QStringLiteral("1|-1");
        QTest::newRow("leading blank") << QStringLiteral(" 2") << QStringLiteral("1|-1");
    }

    void publishedApplicationsStoreAndReadRecords()
    {
        QFETCH(QString, accountType);
        QFETCH(QString, flags);
        const QString path = freshPath();
        AppstoreDb db(path);
        AppstoreDbTestFile file(path);
        const AppBriefInfo stored = appInfo(QStringLiteral("id1"), QStringLiteral("demo"));
        QVERIFY(db.insertLocalOnTheShelvesAppInfo(stored, accountType));
        // file_size is expected back as 5000000000, so it is not cut to 32 bits on the way in.
        // app_type holds category_id 4.
        QCOMPARE(file.value(QStringLiteral("SELECT user_show, kid_show, file_size, app_type FROM "
                                           "LocalOnTheShelvesAPP")),
                 flags + QStringLiteral("|5000000000|4"));

        // What the list read gives for fields that have no column: number -1, category_name and
        // channelId empty.
        AppBriefInfo expected = stored;
        expected.number = -1;
        expected.category_name.clear();
        expected.channelId.clear();
        // Preset with one entry so the read can be seen appending after it.
        QList<AppBriefInfo> all{AppBriefInfo()};
        db.selectLocalOnTheShelvesAppInfos(all);
        QCOMPARE(all.size(), 2);
        QCOMPARE(all.at(1), expected);
        // channelPkgs is parsed into channelPkgMap keyed by pkgChannel, so "stable" yields pkgVer
        // 1.0.
        QCOMPARE(all.at(1).channelPkgMap.value(QStringLiteral("stable")).pkgVer,
                 QStringLiteral("1.0"));
        // In the JSON, channelPkgs is an escaped string, not a nested array.
        QVERIFY(appBriefInfoToJsonString(all.at(1)).contains(
            QStringLiteral("\"channelPkgs\":\"[{\\\"pkgChannel\\\":\\\"stable\\\",\\\"pkgVer\\\":"
                           "\\\"1.0\\\"}]\"")));

        // Unlike the list read, the by-name read leaves fields with no column as the caller set
        // them.
        AppBriefInfo byName;
        byName.number = 5;
        byName.category_name = QStringLiteral("kept");
        db.selectLocalOnTheShelvesAppInfoByName(QStringLiteral("demo"), byName);
        QCOMPARE(byName.number, 5);
        QCOMPARE(byName.category_name, QStringLiteral("kept"));
        QCOMPARE(byName.file_size, 5000000000LL);
        AppBriefInfo untouched = byName;
        // A name with no row leaves the whole record unchanged.
        db.selectLocalOnTheShelvesAppInfoByName(QStringLiteral("missing"), untouched);
        QCOMPARE(untouched, byName);

        // The map holds 21 of the table's 23 columns; user_show is among those left out, since the
        // insert sets it from the account type.
        const QMap<QString, QString> columns = appBriefInfoToColumnMap(stored);
        QCOMPARE(columns.size(), 21);
        QCOMPARE(columns.value(QStringLiteral("packageid")), QStringLiteral("id1"));
        QCOMPARE(columns.value(QStringLiteral("app_type")), QStringLiteral("4"));
        QVERIFY(!columns.contains(QStringLiteral("user_show")));
    }

    // The published-app batch calls either apply completely or not at all, and replacement works
    // by package name.
    void publishedApplicationsBatchesAreAllOrNothing()
    {
        const QString path = freshPath();
        AppstoreDb db(path);
        AppstoreDbTestFile file(path);
        const QString table = QStringLiteral("LocalOnTheShelvesAPP");
        QVERIFY(db.insertLocalOnTheShelvesAppInfos(
            {appInfo(QStringLiteral("a"), QStringLiteral("alpha")),
             appInfo(QStringLiteral("b"), QStringLiteral("beta"))}));
        // Writes an appid beyond the int range and a non-numeric flag straight into the file; both
        // are expected to read as 0.
        QVERIFY(file.exec(
            QStringLiteral("UPDATE LocalOnTheShelvesAPP SET appid = "
                           "'3000000000', enable_mul_select = 'abc' WHERE packageid = 'b'")));
        AppBriefInfo beta;
        db.selectLocalOnTheShelvesAppInfoByName(QStringLiteral("beta"), beta);
        QCOMPARE(beta.appid, 0);
        QCOMPARE(beta.enable_mul_select, 0);

        // Two records share packageid "c", so the second insert breaks the primary key.
        const QList<AppBriefInfo> clashing = {
            appInfo(QStringLiteral("c"), QStringLiteral("gamma")),
            appInfo(QStringLiteral("c"), QStringLiteral("delta"))};
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("Failed to insert")));
        // The clash rejects the whole batch; gamma is not kept either, and the count stays 2.
        QVERIFY(!db.insertLocalOnTheShelvesAppInfos(clashing));
        QCOMPARE(file.count(table), 2);

        // A replacement whose insert fails keeps the rows it would have replaced.
        const QList<AppBriefInfo> failing = {appInfo(QStringLiteral("a2"), QStringLiteral("alpha")),
                                             appInfo(QStringLiteral("b"), QStringLiteral("other"))};
        // a2 would replace alpha's row, but b clashes with the existing b, whose package name
        // differs. The call fails and both old rows stay.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("Failed to insert")));
        QVERIFY(!db.replaceLocalOnTheShelvesAppInfos(failing));
        QCOMPARE(file.rows(QStringLiteral("SELECT packageid FROM LocalOnTheShelvesAPP ORDER BY "
                                          "packageid")),
                 QStringList({QStringLiteral("a"), QStringLiteral("b")}));
        // With account type "2", kid_show is 1. The query finds only a2 for alpha, so the old row
        // a was removed by package name.
        QVERIFY(db.replaceLocalOnTheShelvesAppInfos(
            {appInfo(QStringLiteral("a2"), QStringLiteral("alpha"))}, QStringLiteral("2")));
        QCOMPARE(file.rows(QStringLiteral("SELECT packageid, kid_show FROM LocalOnTheShelvesAPP "
                                          "WHERE package_name = 'alpha'")),
                 QStringList{QStringLiteral("a2|1")});

        // An empty batch succeeds without writing.
        QVERIFY(db.insertLocalOnTheShelvesAppInfos({}));
        QVERIFY(db.insertLocalOnTheShelvesAppInfo(
            appInfo(QStringLiteral("b2"), QStringLiteral("beta"))));
        // Deleting an absent name, or an empty list, still reports success.
        QVERIFY(db.deleteLocalOnTheShelvesAppInfo(QStringLiteral("missing")));
        QVERIFY(db.deleteLocalOnTheShelvesAppInfos({}));
        // Deletes every row named beta, both b and b2, leaving only a2.
        QVERIFY(db.deleteLocalOnTheShelvesAppInfo(QStringLiteral("beta")));
        QCOMPARE(file.rows(QStringLiteral("SELECT packageid FROM LocalOnTheShelvesAPP")),
                 QStringList{QStringLiteral("a2")});
    }

    // Setting names are checked against the setting table's columns before any SQL is built;
    // anything else fails without touching the row.
    void settingsRefuseNamesThatAreNoColumn()
    {
        const QString path = freshPath();
        AppstoreDb db(path);
        AppstoreDbTestFile file(path);
        db.addAllNewColumn();

        QString value;
        // Default is 2 after the start-up migration.
        QVERIFY(db.selectSettingByColumnName(QStringLiteral("createDesktop"), value));
        QCOMPARE(value, QStringLiteral("2"));
        value = QStringLiteral("0");
        QVERIFY(db.updateSettingByColumnName(QStringLiteral("createDesktop"), value));
        QVERIFY(db.selectSettingByColumnName(QStringLiteral("createDesktop"), value));
        QCOMPARE(value, QStringLiteral("0"));
        // Names compare without letter case, as SQLite's own do.
        QVERIFY(db.selectSettingByColumnName(QStringLiteral("CREATEDESKTOP"), value));
        QCOMPARE(value, QStringLiteral("0"));

        // SQL fragments and an unknown name, each expected to be refused outright rather than run.
        const QStringList hostileNames = {
            QStringLiteral("createDesktop = 1; DROP TABLE setting"),
            QStringLiteral("(SELECT group_concat(packageName) FROM application_history)"),
            QStringLiteral("createDesktop = '1', keepArchives"),
            QStringLiteral("nothing"),
        };
        for (const QString &name : hostileNames) {
            // A refused read must leave the output as the caller set it.
            QString out = QStringLiteral("untouched");
            QVERIFY(!db.selectSettingByColumnName(name, out));
            QCOMPARE(out, QStringLiteral("untouched"));
            QString written = QStringLiteral("1");
            QTest::ignoreMessage(QtCriticalMsg,
                                 QRegularExpression(QStringLiteral("Failed to insert setting")));
            QVERIFY(!db.updateSettingByColumnName(name, written));
        }
        // Only the legitimate createDesktop change reached the row; every other value is still its
        // default.
        QCOMPARE(file.rows(QStringLiteral("SELECT * FROM setting")),
                 QStringList{QStringLiteral("0|2|0|0|0|0|19700101|0|0")});
    }

    void keyValueAndStatisticsQueue()
    {
        const QString path = freshPath();
        AppstoreDb db(path);

        // A missing key returns false and leaves the output as it was.
        QString value = QStringLiteral("none");
        QVERIFY(!db.selectKeyValueInfo(QStringLiteral("upload_hardware"), value));
        QCOMPARE(value, QStringLiteral("none"));
        QVERIFY(db.insertKeyValueInfo(QStringLiteral("upload_hardware"), QStringLiteral("0")));
        // The second insert adds a second row, and the read returns 1, the later value.
        QVERIFY(db.insertKeyValueInfo(QStringLiteral("upload_hardware"), QStringLiteral("1")));
        QVERIFY(db.selectKeyValueInfo(QStringLiteral("upload_hardware"), value));
        QCOMPARE(value, QStringLiteral("1"));
        // The update changes every row with the key, and it also reports success for a key with no
        // row.
        QVERIFY(db.updateKeyValueInfo(QStringLiteral("upload_hardware"), QStringLiteral("2")));
        QVERIFY(db.updateKeyValueInfo(QStringLiteral("absent"), QStringLiteral("2")));
        AppstoreDbTestFile file(path);
        QCOMPARE(file.rows(QStringLiteral("SELECT key, value FROM key_value_info")),
                 QStringList(
                     {QStringLiteral("upload_hardware|2"), QStringLiteral("upload_hardware|2")}));

        // The count is unsigned, hence the 0u and 2u literals.
        QCOMPARE(db.getCountReportBi(), 0u);
        QVERIFY(db.insertReportBiInfo({0, QStringLiteral("9"), QStringLiteral(R"({"a":1})")}));
        QVERIFY(db.insertReportBiInfo({0, QStringLiteral("7"), QStringLiteral(R"({"b":2})")}));
        QCOMPARE(db.getCountReportBi(), 2u);
        // The preset entry shows the read appending. Both queued reports follow it in id order,
        // the type-7 row included, even though "9" was passed.
        QList<NetRetryData> reports{NetRetryData{99, QStringLiteral("held"), QString()}};
        db.selectReportBiInfo(QStringLiteral("9"), reports);
        QCOMPARE(reports.size(), 3);
        QCOMPARE(reports.at(1).type, QStringLiteral("9"));
        QCOMPARE(reports.at(2).reportData, QStringLiteral(R"({"b":2})"));
        QVERIFY(reports.at(1).id < reports.at(2).id);

        QVERIFY(db.updateReportBiInfo(reports.at(1).id));
        // Updating or deleting an id with no row is not an error.
        QVERIFY(db.updateReportBiInfo(4242));
        db.deleteReportBiInfo(4242);
        db.deleteReportBiInfo(reports.at(1).id);
        QCOMPARE(db.getCountReportBi(), 1u);
        const QString stamp = file.value(QStringLiteral("SELECT createTime FROM report_bi"));
        // createTime is stored as local "yyyy-MM-dd hh:mm:ss" text.
        QVERIFY(QDateTime::fromString(stamp, QStringLiteral("yyyy-MM-dd hh:mm:ss")).isValid());
    }

    void installStateSurvivesAClockSetBack()
    {
        const QString path = freshPath();
        AppstoreDb db(path);
        AppstoreDbTestFile file(path);
        // A fixed past stamp; future lies five years ahead of the clock, so a stored update time
        // can be later than now.
        const QString first = QStringLiteral("2024-01-02 03:04:05");
        const QString future = QDateTime::currentDateTime().addYears(5).toString(
            QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        auto row = [&file]() {
            return file.rows(QStringLiteral("SELECT * FROM app_install_status"));
        };

        // A blank package name is refused.
        QVERIFY(!db.insertInstallStatus(QStringLiteral(" "), QStringLiteral("A"), QString(),
                                        QString(), QString(), QString(), first, first));
        QVERIFY(db.insertInstallStatus(QStringLiteral("demo"), QStringLiteral("Demo"),
                                       QStringLiteral("a.desktop"), QStringLiteral("3"),
                                       QStringLiteral("0"), QStringLiteral("1"), first, future));
        // The stored update time lies ahead of the clock: the row is still updated.
        QVERIFY(db.insertInstallStatus(QStringLiteral("demo"), QStringLiteral("Demo 2"),
                                       QStringLiteral(" "), QString(), QStringLiteral("1"),
                                       QString(), QStringLiteral("2030-01-01 00:00:00"), first));
        // The second call updated the row. app_name became "Demo 2", while the blank desktop,
        // empty app_type and empty owner kept a.desktop, 3 and 1. create_time stayed first, and
        // update_time moved back to first.
        QCOMPARE(row(), QStringList{QStringLiteral("demo|Demo 2|a.desktop|3|1|1|") + first +
                                    QLatin1Char('|') + first});
        QVERIFY(db.insertInstallStatus(QStringLiteral("demo"), QString(), QString(), QString(),
                                       QString(), QString(), QString(), future));
        // Fields 6 onward are create_time and update_time. Passing only an update time moves that
        // field alone.
        QCOMPARE(row().first().section(QLatin1Char('|'), 6), first + QLatin1Char('|') + future);

        QVERIFY(db.updateInstallStatus(QStringLiteral("demo"), QStringLiteral("0")));
        // Updating the status of a package with no row still succeeds and inserts nothing.
        QVERIFY(db.updateInstallStatus(QStringLiteral("absent"), QStringLiteral("0")));
        QCOMPARE(row().first().section(QLatin1Char('|'), 4, 4), QStringLiteral("0"));
        QCOMPARE(file.count(QStringLiteral("app_install_status")), 1);
    }

    // Started on a full disk, the store runs without tables; the first write
    // after room came back makes them, as a first start would, and is kept.
    void tablesMadeOnceRoomComesBack()
    {
        const QString path = freshPath();
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        // No file of this process may grow: every write of SQLite fails (the
        // signal would end the process instead).
        std::signal(SIGXFSZ, SIG_IGN);
        // The current limits are saved so they can be restored.
        struct rlimit room = {};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &room), 0);
        // A soft limit of 0 keeps the hard limit, so this process can raise it again.
        struct rlimit full = {0, room.rlim_max};
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &full), 0);
        AppstoreDb db(path);
        QString value = QStringLiteral("0");
        const bool storedWhenFull =
            db.updateSettingByColumnName(QStringLiteral("createDesktop"), value);
        // Restored before the check, because a failing QVERIFY returns at once and would leave
        // later tests unable to write.
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &room), 0);
        QVERIFY(!storedWhenFull);

        // With room back, the first write creates the tables and the settings row and then stores
        // its value.
        QVERIFY(db.updateSettingByColumnName(QStringLiteral("createDesktop"), value));
        upsertHistory(db, QStringLiteral("demo"),
                      {{QStringLiteral("version"), QStringLiteral("1")}});
        AppstoreDbTestFile file(path);
        // The tables are made as on a first start, installFilter migration and defaults included,
        // and then createDesktop 0 is applied.
        QCOMPARE(tableInfo(file, QStringLiteral("setting")), kSettingColumns);
        QCOMPARE(file.rows(QStringLiteral("SELECT * FROM setting")),
                 QStringList{QStringLiteral("0|2|0|0|0|0|19700101|0|0")});
        QCOMPARE(file.count(QStringLiteral("application_history")), 1);
    }

    // The file is root's alone, in a folder no one else may change.
    void refusesAFolderOthersMayChange()
    {
        const QString path = freshPath();
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        // chmod ignores the umask, so the folder really becomes writable by everyone.
        QCOMPARE(::chmod(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), 0777), 0);
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("database left unopened"));
        // The constructor logs "database left unopened", after which reads fail and no database
        // file is created.
        AppstoreDb db(path);
        QString value;
        QVERIFY(!db.selectSettingByColumnName(QStringLiteral("onNotice"), value));
        QVERIFY(!QFileInfo::exists(path));
    }

    void hostileValuesRoundTrip_data()
    {
        QTest::addColumn<QString>("text");
        // Single, double and back quotes together.
        QTest::newRow("quotes") << QStringLiteral(R"(O'Brien "the" `tick`)");
        // Text that would end a string literal and start a statement if it were spliced into SQL.
        QTest::newRow("statement") << QStringLiteral("x'); DROP TABLE application_history; --");
        // Starts and ends with NUL and includes %1 (a QString::arg placeholder), ? and :a (SQL
        // bind placeholders), a backslash, and a high and low surrogate pair.
        QTest::newRow("binary-looking")
            << (QString(QChar(0)) + QStringLiteral("\x01\x7f\\x00%1?:a") + QChar(0xFFFD) +
                QChar(0xD83D) + QChar(0xDE00) + QChar(0));
        // 1048576 'q' characters followed by a quote, so large values must pass through without
        // being cut.
        QTest::newRow("long") << QString(1 << 20, QLatin1Char('q')) + QStringLiteral("'end");
    }

    // Each text is used as package name, key and value on every write and read path, and must come
    // back unchanged.
    void hostileValuesRoundTrip()
    {
        QFETCH(QString, text);
        const QString path = freshPath();
        AppstoreDb db(path);

        upsertHistory(db, text,
                      {{QStringLiteral("version"), text},
                       {QStringLiteral("operation"), QStringLiteral("3")}});
        // Updates only sessionId; the version and operation from the first upsert remain.
        upsertHistory(db, text, {{QStringLiteral("sessionId"), text}});
        db.updateApplicationHistoryResult(text, text);
        // The row holds operation 3, so the upgrade check replaces its version with the text plus
        // "2".
        db.updateApplicationHistoryInfoByUpgradeCheck(text, text + QLatin1Char('2'));
        AppStore::PackageOperation operation;
        QVERIFY(db.selectApplicationHistoryInfoByName(text, operation));
        QCOMPARE(operation.packagename, text);
        QCOMPARE(operation.pkgVer, text + QLatin1Char('2'));
        QCOMPARE(operation.sessionId, text);
        QList<DownloadStateBiData> biData;
        // Filtering on operation 3 finds this row and its session.
        db.getBiDataFromApplicationHistoryByOperations(biData, QStringLiteral("3"));
        QCOMPARE(biData.size(), 1);
        QCOMPARE(biData.first().session_id, text);

        QString setting = text;
        db.updateSettingByColumnName(QStringLiteral("onNotice"), setting);
        QString readBack;
        QVERIFY(db.selectSettingByColumnName(QStringLiteral("onNotice"), readBack));
        QCOMPARE(readBack, text);

        QVERIFY(db.insertKeyValueInfo(text, text));
        readBack.clear();
        QVERIFY(db.selectKeyValueInfo(text, readBack));
        QCOMPARE(readBack, text);

        QVERIFY(db.insertReportBiInfo({0, text, text}));
        QList<NetRetryData> reports;
        // An empty type returns the single queued report.
        db.selectReportBiInfo(QString(), reports);
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports.first().reportData, text);

        QVERIFY(db.insertInstallStatus(text, text, text, text, text, text, text, text));
        // The second insert updates the same row, and the status update after it sets app_status
        // to the text.
        QVERIFY(db.insertInstallStatus(text, text, text, text, text, text, text, text));
        QVERIFY(db.updateInstallStatus(text, text));

        AppBriefInfo info = appInfo(text, text);
        info.brief_info = text;
        // Replaces by package name with the text as account type; the update below then sets
        // update_desc by package name.
        QVERIFY(db.replaceLocalOnTheShelvesAppInfos({info}, text));
        QVERIFY(db.updateRecords({{QStringLiteral("package_name"), text}},
                                 {{QStringLiteral("update_desc"), text}},
                                 QStringLiteral("LocalOnTheShelvesAPP")));
        AppBriefInfo back;
        db.selectLocalOnTheShelvesAppInfoByName(text, back);
        QCOMPARE(back.brief_info, text);
        QCOMPARE(back.update_desc, text);
        QList<QStringList> result;
        // Selecting by package name returns the packageid, which appInfo set to the same text.
        db.seleteRecords({QStringLiteral("packageid")}, {{QStringLiteral("package_name"), text}},
                         result, QStringLiteral("LocalOnTheShelvesAPP"));
        QCOMPARE(result, QList<QStringList>{QStringList{text}});

        AppstoreDbTestFile file(path);
        // result still holds the text from updateApplicationHistoryResult.
        QCOMPARE(file.value(QStringLiteral("SELECT result FROM application_history")), text);
        QCOMPARE(file.value(QStringLiteral("SELECT app_status FROM app_install_status")), text);
        QCOMPARE(file.count(QStringLiteral("application_history")), 1);
        // The list delete matches the exact text and removes the row.
        db.deleteApplicationHistoryInfo(QStringList{text});
        QCOMPARE(file.count(QStringLiteral("application_history")), 0);
        QVERIFY(db.deleteLocalOnTheShelvesAppInfo(text));
        QCOMPARE(file.count(QStringLiteral("LocalOnTheShelvesAPP")), 0);
    }
};

// Builds main with a QCoreApplication, no GUI. The moc include is needed because the Q_OBJECT
// class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestAppstoreDb)
#include "tst_appstoredb.moc"
