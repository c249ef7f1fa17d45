/*
 * Provides AppstoreDb's operations on the tables other than the history. These are a generic
 * select, update and clear on a caller-named table, the settings row, LocalOnTheShelvesAPP, the
 * report_bi retry queue, key_value_info and app_install_status. Every query runs under d->mutex on
 * the connection from d->connection(). Column names from callers are matched against the table's
 * real columns through tableColumns and realColumn, then quoted with quotedIdentifier before
 * entering SQL text, while values are bound. Batch writes to LocalOnTheShelvesAPP run through
 * inTransaction with column-wise bound lists.
 */
#include "database/appstoredb.h"

#include "common/daemon_log.h"
#include "database/appstoredb_private.h"
#include "database/on_the_shelves_app_columns.h"
#include "database/sql_text.h"
#include "utils/small_utils.h"

#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

// The tables beside the history: the settings row, the local copy of the
// published-application list, the statistics reports waiting to be sent
// again, the key/value flags and the per-package install state; and the
// operations that read or write any table by name.

namespace {

// Used only to look up the setting table's real columns; the SQL texts spell "setting" out
// themselves.
const QString SETTING_TABLE = QStringLiteral("setting");

} // namespace

// ---- generic record operations --------------------------------------------

void AppstoreDb::seleteRecords(const QStringList &keyList, const ParamStringMap &where,
                               QList<QStringList> &resultList, const QString &table_name)
{
    // With no keys the method returns at once, and no lists are appended to resultList.
    if (keyList.isEmpty()) {
        return;
    }
    // Results are added after any lists the caller already has. For example, if resultList holds 2
    // lists and there are 3 keys, lists 2, 3 and 4 are added, and key j's values go to
    // resultList[2 + j].
    const qsizetype firstList = resultList.size();
    for (qsizetype i = 0; i < keyList.size(); ++i) {
        // The empty lists are appended before any check, so a refused column or a failing query
        // still leaves keyList.size() empty lists for the caller.
        resultList.append(QStringList());
    }

    QMutexLocker locker(&d->mutex);
    QSqlDatabase db = d->connection();
    // For a table that does not exist this is empty, so every key is refused and no SQL runs.
    const QStringList columns = tableColumns(db, table_name);
    QStringList selected;
    for (const QString &key : keyList) {
        // An empty result means the key is not a column of the table; the whole select is then
        // refused, not just that key.
        const QString column = realColumn(columns, key);
        if (column.isEmpty()) {
            qCWarning(daemonLogCategory).noquote()
                << Q_FUNC_INFO << "refused column" << key << "of table" << table_name;
            return;
        }
        selected.append(quotedIdentifier(column));
    }
    QString text = QStringLiteral("select ") + selected.join(QLatin1Char(',')) +
                   QStringLiteral(" from ") + quotedIdentifier(table_name);
    QStringList conditions;
    // The where map is walked again for binding further down without being changed in between, so
    // both walks visit entries in the same order and placeholders line up with values.
    for (auto it = where.cbegin(); it != where.cend(); ++it) {
        const QString column = realColumn(columns, it.key());
        if (column.isEmpty()) {
            qCWarning(daemonLogCategory).noquote()
                << Q_FUNC_INFO << "refused column" << it.key() << "of table" << table_name;
            return;
        }
        conditions.append(quotedIdentifier(column) + QStringLiteral(" = ?"));
    }
    if (!conditions.isEmpty()) {
        text += QStringLiteral(" where ") + conditions.join(QStringLiteral(" and "));
    }

    QSqlQuery query(db);
    query.prepare(text);
    for (const QString &value : where) {
        query.addBindValue(boundText(value));
    }
    // If the transaction cannot begin, the method returns with the result lists still empty.
    if (!db.transaction()) {
        return;
    }
    if (!query.exec()) {
        // Rolls back so that no transaction stays open on this thread's connection.
        db.rollback();
        return;
    }
    while (query.next()) {
        for (qsizetype j = 0; j < keyList.size(); ++j) {
            // Result index j follows the order of the selected keys, which matches the order of
            // the lists added for this call.
            resultList[firstList + j].append(query.value(int(j)).toString());
        }
    }
    // Releases the result set before the commit.
    query.finish();
    db.commit();
}

bool AppstoreDb::updateRecords(const ParamStringMap &where, const ParamStringMap &data,
                               const QString &table_name)
{
    // This message is used for any table_name, not only LocalOnTheShelvesAPP.
    const char *failure = "Failed to update LocalOnTheShelvesAPPTable entry:";
    // Both maps are required; with no condition the statement would otherwise change every row of
    // the table.
    if (where.isEmpty() || data.isEmpty()) {
        qCCritical(daemonLogCategory).noquote()
            << Q_FUNC_INFO << failure << "no column to set or no condition";
        return false;
    }

    QMutexLocker locker(&d->mutex);
    QSqlDatabase db = d->connection();
    const QStringList columns = tableColumns(db, table_name);
    // Appends one "column = ?" per key and returns the first key that is not a column, or an empty
    // QString when every key was accepted.
    auto assignments = [&columns](const ParamStringMap &map, QStringList &out) {
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            const QString column = realColumn(columns, it.key());
            if (column.isEmpty()) {
                return it.key();
            }
            out.append(quotedIdentifier(column) + QStringLiteral(" = ?"));
        }
        return QString();
    };
    QStringList sets;
    QStringList conditions;
    // Data keys are checked first and the where keys only if all data keys passed, so the log
    // names the first refused key found.
    QString refused = assignments(data, sets);
    if (refused.isEmpty()) {
        refused = assignments(where, conditions);
    }
    if (!refused.isEmpty()) {
        qCCritical(daemonLogCategory).noquote()
            << Q_FUNC_INFO << failure << "no column" << refused << "in table" << table_name;
        return false;
    }

    QSqlQuery query(db);
    // SET placeholders precede WHERE placeholders. For example, data with two keys and where with
    // one gives two set placeholders then one condition, bound as the two data values and then the
    // where value.
    query.prepare(QStringLiteral("update ") + quotedIdentifier(table_name) +
                  QStringLiteral(" set ") + sets.join(QLatin1Char(',')) +
                  QStringLiteral(" where ") + conditions.join(QStringLiteral(" and ")));
    for (const QString &value : data) {
        query.addBindValue(boundText(value));
    }
    for (const QString &value : where) {
        query.addBindValue(boundText(value));
    }
    // Returns whether the statement ran. Matching zero rows still returns true.
    return execLogged(query, Q_FUNC_INFO, failure);
}

void AppstoreDb::clearTable(const QString &table_name)
{
    QMutexLocker locker(&d->mutex);
    QSqlDatabase db = d->connection();
    // No columns means no such table; the method then returns without any log.
    if (tableColumns(db, table_name).isEmpty()) {
        return;
    }
    QSqlQuery query(db);
    query.prepare(QStringLiteral("delete from ") + quotedIdentifier(table_name));
    // The delete's outcome is not reported to the caller.
    inTransaction(db, [&query]() { return query.exec(); });
}

// ---- setting ---------------------------------------------------------------

bool AppstoreDb::selectSettingByColumnName(const QString &columnName, QString &value)
{
    // Reads the named column from the first row the SELECT returns; there is no WHERE, since the
    // table holds one row.
    QMutexLocker locker(&d->mutex);
    QSqlDatabase db = d->connection();
    // The name comes from bus clients: only a real column of the table is read.
    const QString column = realColumn(tableColumns(db, SETTING_TABLE), columnName);
    if (column.isEmpty()) {
        qCDebug(daemonLogCategory).noquote() << Q_FUNC_INFO << "no setting" << columnName;
        return false;
    }
    QSqlQuery query(db);
    // Returns false both when the query fails and when the table has no row, and leaves value
    // unchanged.
    if (!query.exec(QStringLiteral("SELECT ") + quotedIdentifier(column) +
                    QStringLiteral(" FROM setting")) ||
        !query.next()) {
        return false;
    }
    value = query.value(0).toString();
    return true;
}

// value is only read here. Returns false for an unknown column, a failing statement, or a table
// without rows.
bool AppstoreDb::updateSettingByColumnName(const QString &columnName, QString &value)
{
    QMutexLocker locker(&d->mutex);
    QSqlDatabase db = d->connection();
    const QString column = realColumn(tableColumns(db, SETTING_TABLE), columnName);
    if (column.isEmpty()) {
        qCCritical(daemonLogCategory).noquote() << Q_FUNC_INFO << "Failed to insert setting "
                                                << "no such column:" << columnName;
        return false;
    }
    QSqlQuery query(db);
    // There is no WHERE, so the value is written to every row of setting.
    query.prepare(QStringLiteral("UPDATE setting  SET ") + quotedIdentifier(column) +
                  QStringLiteral(" = ?"));
    query.addBindValue(boundText(value));
    // The setting table holds one row; without it nothing was stored.
    if (!execLogged(query, Q_FUNC_INFO, "Failed to insert setting ") ||
        query.numRowsAffected() < 1) {
        return false;
    }
    qCDebug(daemonLogCategory).noquote() << Q_FUNC_INFO << "insert setting";
    return true;
}

// ---- LocalOnTheShelvesAPP --------------------------------------------------

namespace {

// Removes every row carrying the name, including duplicates.
const QString DELETE_ON_THE_SHELVES_BY_NAME =
    QStringLiteral("DELETE FROM LocalOnTheShelvesAPP WHERE package_name = ?");
// Log prefixes shared by the single and batch operations; replace switches between them to name
// the step that failed.
const char *const ON_THE_SHELVES_DELETE_FAILED =
    "Failed to delete LocalOnTheShelvesAPPTable entry:";
const char *const ON_THE_SHELVES_INSERT_FAILED =
    "Failed to insert LocalOnTheShelvesAPPTable entry:";

// Builds the INSERT from onTheShelvesAppColumns with one "?" per column. For example, three
// columns give "VALUES (?, ?, ?)".
QString insertOnTheShelvesText()
{
    const QStringList &columns = onTheShelvesAppColumns();
    QStringList placeholders;
    for (qsizetype i = 0; i < columns.size(); ++i) {
        placeholders.append(QStringLiteral("?"));
    }
    return QStringLiteral("INSERT INTO LocalOnTheShelvesAPP (") +
           columns.join(QStringLiteral(", ")) + QStringLiteral(") VALUES (") +
           placeholders.join(QStringLiteral(", ")) + QStringLiteral(")");
}

// Runs the insert once per record with column-wise bound lists; stops at the
// first row that fails. insertedNames receives the package names.
bool insertOnTheShelvesBatch(QSqlQuery &query,
                             const QList<StoreService::AppBriefInfo> &packageInfoList,
                             const QString &accountType, QStringList &insertedNames)
{
    // Transposes the records into one list per column, each holding that column's value for every
    // record. onTheShelvesAppRowValues must return at least columnCount values per record.
    const qsizetype columnCount = onTheShelvesAppColumns().size();
    QList<QStringList> columnValues(columnCount);
    for (const StoreService::AppBriefInfo &info : packageInfoList) {
        const QStringList row = onTheShelvesAppRowValues(info, accountType);
        for (qsizetype k = 0; k < columnCount; ++k) {
            columnValues[k].append(row.at(k));
        }
    }
    // Copied before the empty check, so an empty input leaves insertedNames empty.
    insertedNames = columnValues.at(4);
    // Returns true without running a statement when there is nothing to insert.
    if (packageInfoList.isEmpty()) {
        return true;
    }
    query.prepare(insertOnTheShelvesText());
    for (const QStringList &values : std::as_const(columnValues)) {
        // Each column's list is bound as one value, and execBatch runs the INSERT once per record.
        query.addBindValue(boundTexts(values));
    }
    return query.execBatch();
}

// Returns true for an empty list without preparing a statement; otherwise deletes every given name
// in one batch.
bool deleteOnTheShelvesBatch(QSqlQuery &query, const QStringList &names)
{
    if (names.isEmpty()) {
        return true;
    }
    query.prepare(DELETE_ON_THE_SHELVES_BY_NAME);
    query.addBindValue(boundTexts(names));
    return query.execBatch();
}

} // namespace

bool AppstoreDb::deleteLocalOnTheShelvesAppInfo(const QString &packagename)
{
    // Wraps the name in a one-element list so that the transaction and logging of the batch path
    // apply.
    return deleteLocalOnTheShelvesAppInfos(QStringList{packagename});
}

// Returns false if the batch or the transaction fails; an empty list succeeds without touching
// rows.
bool AppstoreDb::deleteLocalOnTheShelvesAppInfos(const QStringList &packagenameList)
{
    QMutexLocker locker(&d->mutex);
    QSqlDatabase db = d->connection();
    QSqlQuery query(db);
    const bool done =
        inTransaction(db, [&]() { return deleteOnTheShelvesBatch(query, packagenameList); });
    if (!done) {
        qCCritical(daemonLogCategory).noquote()
            << Q_FUNC_INFO << ON_THE_SHELVES_DELETE_FAILED << query.lastError().text();
    }
    return done;
}

bool AppstoreDb::insertLocalOnTheShelvesAppInfo(const StoreService::AppBriefInfo &packageInfo,
                                                const QString &accountType)
{
    // Goes through the batch path with a single-element list.
    return insertLocalOnTheShelvesAppInfos({packageInfo}, accountType);
}

bool AppstoreDb::insertLocalOnTheShelvesAppInfos(
    const QList<StoreService::AppBriefInfo> &packageInfoList, const QString &accountType)
{
    QMutexLocker locker(&d->mutex);
    QSqlDatabase db = d->connection();
    QSqlQuery query(db);
    QStringList names;
    // The inserted names are logged only when the whole transaction succeeded.
    const bool done = inTransaction(
        db, [&]() { return insertOnTheShelvesBatch(query, packageInfoList, accountType, names); });
    if (done) {
        qCDebug(daemonLogCategory).noquote()
            << Q_FUNC_INFO << "insert LocalOnTheShelvesAPPTable entry:" << names;
    } else {
        qCCritical(daemonLogCategory).noquote()
            << Q_FUNC_INFO << ON_THE_SHELVES_INSERT_FAILED << query.lastError().text();
    }
    return done;
}

// Deletes each incoming package's existing rows, then inserts the new records, all in one
// transaction, so the table never shows one step without the other.
bool AppstoreDb::replaceLocalOnTheShelvesAppInfos(
    const QList<StoreService::AppBriefInfo> &packageInfoList, const QString &accountType)
{
    // Duplicate names are removed only from the delete list; the insert still writes every record,
    // duplicates included.
    QStringList uniqueNames;
    for (const StoreService::AppBriefInfo &info : packageInfoList) {
        if (!uniqueNames.contains(info.package_name)) {
            uniqueNames.append(info.package_name);
        }
    }
    QMutexLocker locker(&d->mutex);
    QSqlDatabase db = d->connection();
    QSqlQuery query(db);
    QStringList names;
    const char *failure = ON_THE_SHELVES_DELETE_FAILED;
    const bool done = inTransaction(db, [&]() {
        if (!deleteOnTheShelvesBatch(query, uniqueNames)) {
            return false;
        }
        // Set only after the delete succeeded, so the log names the step that actually failed.
        failure = ON_THE_SHELVES_INSERT_FAILED;
        return insertOnTheShelvesBatch(query, packageInfoList, accountType, names);
    });
    if (done) {
        qCDebug(daemonLogCategory).noquote()
            << Q_FUNC_INFO << "insert LocalOnTheShelvesAPPTable entry:" << names;
    } else {
        qCCritical(daemonLogCategory).noquote()
            << Q_FUNC_INFO << failure << query.lastError().text();
    }
    return done;
}

// Reads only the first matching row. packageInfo is left untouched when there is no row or the
// query fails.
void AppstoreDb::selectLocalOnTheShelvesAppInfoByName(const QString &packagename,
                                                      StoreService::AppBriefInfo &packageInfo)
{
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral("SELECT * FROM LocalOnTheShelvesAPP WHERE package_name =?"));
    query.addBindValue(boundText(packagename));
    if (query.exec() && query.next()) {
        // The reader is built after next(), from the query's current record, and then reads that
        // row into packageInfo.
        OnTheShelvesAppRowReader(query).read(query, packageInfo);
    }
}

// Appends one AppBriefInfo per row after the caller's existing entries. If the query fails, the
// list is unchanged.
void AppstoreDb::selectLocalOnTheShelvesAppInfos(QList<StoreService::AppBriefInfo> &infoList)
{
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    if (!query.exec(QStringLiteral("SELECT * FROM LocalOnTheShelvesAPP"))) {
        return;
    }
    // Built once, before the loop, from the query's record and reused for every row.
    const OnTheShelvesAppRowReader reader(query);
    while (query.next()) {
        StoreService::AppBriefInfo info;
        reader.read(query, info);
        infoList.append(info);
    }
}

// ---- report_bi ---------------------------------------------------------------

uint AppstoreDb::getCountReportBi()
{
    // Returns 0 both on failure and for an empty table; callers cannot tell the two apart.
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    if (!query.exec(QStringLiteral("SELECT count(*) FROM report_bi;")) || !query.next()) {
        return 0;
    }
    return query.value(0).toUInt();
}

void AppstoreDb::selectReportBiInfo(const QString &type, QList<NetRetryData> &biDataVector)
{
    // Every stored report is replayed, whatever its type.
    Q_UNUSED(type)
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    // Rows come back in id order.
    if (!query.exec(QStringLiteral("SELECT * FROM report_bi ORDER BY id asc;"))) {
        return;
    }
    while (query.next()) {
        const QSqlRecord row = query.record();
        NetRetryData data;
        // Columns are read by name, so the table's column order does not matter.
        data.id = row.value(QStringLiteral("id")).toUInt();
        data.type = row.value(QStringLiteral("type")).toString();
        data.reportData = row.value(QStringLiteral("reportData")).toString();
        biDataVector.append(data);
    }
}

// The time is taken before the lock, and createTime and updateTime get the same value.
bool AppstoreDb::insertReportBiInfo(const NetRetryData &reportBiTable)
{
    const QString now = AppStore::SmallUtils::nowText();
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral(
        "INSERT INTO report_bi (type, reportData, createTime, updateTime) VALUES (?, ?, ?, ?)"));
    query.addBindValue(boundText(reportBiTable.type));
    query.addBindValue(boundText(reportBiTable.reportData));
    query.addBindValue(now);
    query.addBindValue(now);
    qCDebug(daemonLogCategory).noquote() << Q_FUNC_INFO << "type:" << reportBiTable.type;
    return execLogged(query, Q_FUNC_INFO, "Failed to insert ReportBi entry:");
}

// Refreshes updateTime only. Returns true even when no row has that id.
bool AppstoreDb::updateReportBiInfo(quint32 id)
{
    const QString now = AppStore::SmallUtils::nowText();
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral("UPDATE report_bi SET updateTime = ? WHERE id = ?"));
    query.addBindValue(now);
    // Widened to qlonglong so the full quint32 range binds as a positive integer.
    query.addBindValue(qlonglong(id));
    qCDebug(daemonLogCategory).noquote() << Q_FUNC_INFO << "id:" << id;
    if (!query.exec()) {
        qCCritical(daemonLogCategory).noquote()
            << Q_FUNC_INFO << "Failed to update ReportBi" << query.lastError().text();
        return false;
    }
    qCDebug(daemonLogCategory).noquote() << Q_FUNC_INFO << "updateReportBiInfo true,id:" << id;
    return true;
}

// Failure is only logged; the caller gets no result.
void AppstoreDb::deleteReportBiInfo(quint32 id)
{
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral("DELETE FROM report_bi WHERE id = ?"));
    query.addBindValue(qlonglong(id));
    execLogged(query, Q_FUNC_INFO, "Failed to delete reprot_bi entry:");
}

// ---- key_value_info ----------------------------------------------------------

bool AppstoreDb::insertKeyValueInfo(const QString &key, const QString &value)
{
    // A plain INSERT with no existence check; updateKeyValueInfo is the way to change a stored
    // value.
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral("INSERT INTO key_value_info (key, value) VALUES (?, ?)"));
    query.addBindValue(boundText(key));
    query.addBindValue(boundText(value));
    return execLogged(query, Q_FUNC_INFO, "Failed to insert KeyValueInfo entry:");
}

bool AppstoreDb::selectKeyValueInfo(const QString &key, QString &value)
{
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral("SELECT value FROM key_value_info WHERE key = ?"));
    query.addBindValue(boundText(key));
    if (!query.exec()) {
        return false;
    }
    // If several rows share the key, value ends up holding the last one returned; found reports
    // whether any row matched.
    bool found = false;
    while (query.next()) {
        value = query.value(0).toString();
        found = true;
    }
    return found;
}

// Returns true even when no row has the key, and never inserts one.
bool AppstoreDb::updateKeyValueInfo(const QString &key, const QString &value)
{
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral("UPDATE key_value_info SET value = ? WHERE key= ?"));
    query.addBindValue(boundText(value));
    query.addBindValue(boundText(key));
    return execLogged(query, Q_FUNC_INFO, "Failed to update KeyValueInfo entry:");
}

// ---- app_install_status ------------------------------------------------------

bool AppstoreDb::insertInstallStatus(const QString &packageName, const QString &appName,
                                     const QString &desktop, const QString &appType,
                                     const QString &appState, const QString &ownerRole,
                                     const QString &createTime, const QString &updateTime)
{
    // A blank or whitespace-only name is refused before the lock is taken.
    if (packageName.trimmed().isEmpty()) {
        return false;
    }
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    query.prepare(
        QStringLiteral("SELECT create_time FROM app_install_status WHERE package_name = ?"));
    query.addBindValue(boundText(packageName));
    QString storedCreateTime;
    // A row whose create_time is empty is treated as absent, so it goes to the INSERT below.
    if (query.exec() && query.next()) {
        storedCreateTime = query.value(0).toString();
    }
    // Ends the SELECT before the same query is prepared for the update or the insert.
    query.finish();

    // A stored row is updated whatever the clock says: after the clock was
    // set back an insert would only collide with that row and lose the state.
    if (!storedCreateTime.isEmpty()) {
        // The stored create_time replaces the createTime argument, so an update never moves a
        // row's creation time. The pairs point at parameters and locals that live through the
        // call.
        const QList<ColumnText> pairs = {
            {QLatin1String("app_name"), &appName},
            {QLatin1String("desktop"), &desktop},
            {QLatin1String("app_type"), &appType},
            {QLatin1String("app_status"), &appState},
            {QLatin1String("owner_role"), &ownerRole},
            {QLatin1String("create_time"), &storedCreateTime},
            {QLatin1String("update_time"), &updateTime},
        };
        // Every case returns, so the insert below is reached only when no row was found.
        switch (updateNonBlankColumns(query, QStringLiteral("app_install_status"), pairs,
                                      QLatin1String("package_name"), packageName)) {
        case UpdateOutcome::Done:
            qCDebug(daemonLogCategory).noquote()
                << Q_FUNC_INFO << "update app_install_status" << packageName;
            return true;
        case UpdateOutcome::NothingToWrite:
            qCCritical(daemonLogCategory).noquote()
                << Q_FUNC_INFO << "Failed to update app_install_status: no usable param";
            return false;
        case UpdateOutcome::Failed:
            qCCritical(daemonLogCategory).noquote()
                << Q_FUNC_INFO << "Failed to update app_install_status "
                << query.lastError().text();
            return false;
        }
    }

    // The order must match the INSERT's column list, one value per placeholder.
    const QStringList values = {packageName, appName,   desktop,    appType,
                                appState,    ownerRole, createTime, updateTime};
    query.prepare(QStringLiteral(
        "INSERT INTO app_install_status (package_name, app_name, desktop, app_type, app_status, "
        "owner_role, create_time, update_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
    for (const QString &value : values) {
        query.addBindValue(boundText(value));
    }
    if (!query.exec()) {
        qCCritical(daemonLogCategory).noquote()
            << Q_FUNC_INFO
            << "Failed to insert app_install_status entry:" << query.lastError().text();
        // The bound values are logged at debug level to help trace a failed insert.
        qCDebug(daemonLogCategory).noquote() << Q_FUNC_INFO << values;
        return false;
    }
    qCDebug(daemonLogCategory).noquote()
        << Q_FUNC_INFO << "insert app_install_status" << packageName;
    return true;
}

bool AppstoreDb::updateInstallStatus(const QString &packageName, const QString &state)
{
    // Sets app_status and a fresh update_time. Returns true even when no row has the name; no row
    // is ever inserted here.
    const QString now = AppStore::SmallUtils::nowText();
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral(
        "UPDATE app_install_status SET app_status = ?, update_time = ? WHERE package_name = ?"));
    query.addBindValue(boundText(state));
    query.addBindValue(now);
    query.addBindValue(boundText(packageName));
    return execLogged(query, Q_FUNC_INFO, "Failed to update app_install_status entry:");
}
