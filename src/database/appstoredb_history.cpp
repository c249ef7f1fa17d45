/*
 * Reads and writes the application_history table for AppstoreDb. Every query runs under d->mutex
 * on the calling thread's connection from d->connection(), with values bound through boundText.
 * HISTORY_FIELDS pairs each stored column with a member of ApplicationHistoryRow, so the insert,
 * the name lookup and the update all walk one list. The list selections go through
 * appendHistoryRows, which fills 21 caller-owned QStringLists column by column. A write either
 * inserts a fresh row or hands the existing row to updateNonBlankColumns, keyed by packageName;
 * the remaining updates change operation, result or version in place.
 */
#include "database/appstoredb.h"

#include "common/daemon_log.h"
#include "common/operation_codes.h"
#include "database/appstoredb_private.h"
#include "database/sql_text.h"

#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include <array>

// The install history, application_history: one row per package the store
// has handled, its operation code moving as the package's task goes on.

namespace {

// Table name given to updateNonBlankColumns; the literal SQL elsewhere in this file spells the
// name out itself, so a rename has to touch both.
const QString HISTORY_TABLE = QStringLiteral("application_history");
// Matches every row of a name; selectApplicationHistoryRow reads only the first row returned.
const QString SELECT_HISTORY_BY_NAME =
    QStringLiteral("SELECT * FROM application_history WHERE packageName = ?");
// Removes every row of the name; both delete overloads use it.
const QString DELETE_HISTORY_BY_NAME =
    QStringLiteral("DELETE FROM application_history WHERE packageName = ?");

// Ties a column name to a pointer-to-member of ApplicationHistoryRow, so one entry both names the
// SQL column and reads or writes that row's text through row.*text.
struct HistoryField
{
    // Wrapped in QLatin1String wherever it is used, so the names must stay plain Latin-1.
    const char *column;
    // Applied with .* to a row, either as a source (insert, update) or as a target (name lookup).
    QString ApplicationHistoryRow::*text;
};

// The history columns after id, in creation order, each with the text of a
// row that it stores; the insert writes them all.
const std::array<HistoryField, 23> HISTORY_FIELDS = {{
    {"packageName", &ApplicationHistoryRow::packageName},
    {"version", &ApplicationHistoryRow::version},
    {"path", &ApplicationHistoryRow::path},
    {"operation", &ApplicationHistoryRow::operation},
    {"time", &ApplicationHistoryRow::time},
    {"content", &ApplicationHistoryRow::content},
    {"result", &ApplicationHistoryRow::result},
    {"appName", &ApplicationHistoryRow::appName},
    {"iconUrl", &ApplicationHistoryRow::iconUrl},
    {"appSize", &ApplicationHistoryRow::appSize},
    {"externColumnOne", &ApplicationHistoryRow::externColumnOne},
    {"externColumnTwo", &ApplicationHistoryRow::externColumnTwo},
    {"packageMode", &ApplicationHistoryRow::packageMode},
    {"channelData", &ApplicationHistoryRow::channelData},
    {"channelId", &ApplicationHistoryRow::channelId},
    {"downloadLink", &ApplicationHistoryRow::downloadLink},
    {"sh256", &ApplicationHistoryRow::sh256},
    {"fileSize", &ApplicationHistoryRow::fileSize},
    {"isSpecificPkg", &ApplicationHistoryRow::isSpecificPkg},
    {"sessionId", &ApplicationHistoryRow::sessionId},
    {"app_type", &ApplicationHistoryRow::appType},
    {"owner_role", &ApplicationHistoryRow::ownerRole},
    {"pkgInstallMode", &ApplicationHistoryRow::pkgInstallMode},
}};

// What the list reads return of a row: everything but app_type and owner_role.
const std::array<const char *, 21> HISTORY_LIST_COLUMNS = {
    "packageName",     "version",         "path",        "operation",     "time",
    "content",         "result",          "appName",     "iconUrl",       "appSize",
    "externColumnOne", "externColumnTwo", "packageMode", "channelData",   "channelId",
    "downloadLink",    "sh256",           "fileSize",    "isSpecificPkg", "sessionId",
    "pkgInstallMode",
};

// The output lists of the history selections, in the order of
// HISTORY_LIST_COLUMNS.
using HistoryLists = std::array<QStringList *, 21>;

// Collects the addresses of the caller's lists in argument order. The static_assert turns a wrong
// count into a compile error, but a wrong order still compiles and silently swaps columns, so
// callers must pass the lists in HISTORY_LIST_COLUMNS order.
template<typename... Lists> HistoryLists historyLists(Lists &...lists)
{
    static_assert(sizeof...(Lists) == std::tuple_size_v<HistoryLists>,
                  "one list for each history column");
    // Brace-initialises the std::array from the pointer pack, one pointer per argument.
    return {&lists...};
}

// Appends the rows of a "SELECT *" on the history to the lists and returns
// their number. Columns are found by name once, so a table whose columns an
// older version added in another order still reads right.
int appendHistoryRows(QSqlQuery &query, const HistoryLists &lists, bool firstRowOnly)
{
    // positions[i] is the result-set index of HISTORY_LIST_COLUMNS[i], looked up once before any
    // row is read.
    std::array<int, std::tuple_size_v<HistoryLists>> positions;
    const QSqlRecord columns = query.record();
    for (size_t i = 0; i < positions.size(); ++i) {
        // indexOf gives -1 when the table lacks the column, for example a table made before
        // pkgInstallMode existed; that column's list then receives an empty QString for each row.
        positions[i] = columns.indexOf(QLatin1String(HISTORY_LIST_COLUMNS[i]));
    }
    int rows = 0;
    // The lists are never cleared, so rows are appended after whatever the caller's lists already
    // hold. Every list gains exactly one entry per row, which keeps the lists aligned by index.
    while (query.next()) {
        for (size_t i = 0; i < lists.size(); ++i) {
            lists[i]->append(positions[i] < 0 ? QString() : query.value(positions[i]).toString());
        }
        ++rows;
        // With firstRowOnly the loop stops after one row, so the count returned is 0 or 1. For
        // example, three matching rows still add one entry to each list.
        if (firstRowOnly) {
            break;
        }
    }
    // Number of rows appended; selectApplicationHistoryInfoByOperation turns it into its bool
    // result.
    return rows;
}

} // namespace

// Returns before taking the lock when the list is empty, so no statement or transaction is
// started. Failure is only logged; the caller gets no result.
void AppstoreDb::deleteApplicationHistoryInfo(const QStringList &packageNameList)
{
    if (packageNameList.isEmpty()) {
        return;
    }
    QMutexLocker locker(&d->mutex);
    QSqlDatabase db = d->connection();
    QSqlQuery query(db);
    query.prepare(DELETE_HISTORY_BY_NAME);
    // boundTexts turns the whole name list into one bound value list, and execBatch then runs the
    // delete once per name.
    query.addBindValue(boundTexts(packageNameList));
    // One commit for the whole list rather than one per name.
    if (!inTransaction(db, [&query] { return query.execBatch(); })) {
        // On failure, lastError is read from the batch query itself, so the logged text is that of
        // the failing execution.
        qCCritical(daemonLogCategory).noquote()
            << Q_FUNC_INFO
            << "Failed to delete application_history entry:" << query.lastError().text();
    }
}

// Unlike the list overload, this takes no empty check and opens no transaction; failure is
// reported only through execLogged's log.
void AppstoreDb::deleteApplicationHistoryInfo(const QString &packageName)
{
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    query.prepare(DELETE_HISTORY_BY_NAME);
    query.addBindValue(boundText(packageName));
    execLogged(query, Q_FUNC_INFO, "Failed to delete application_history entry:");
}

// Appends every history row to the 21 lists. If the SELECT fails, the lists are left exactly as
// the caller passed them.
void AppstoreDb::selectApplicationHistoryInfo(
    QStringList &packageNameList, QStringList &versionList, QStringList &pathList,
    QStringList &operationList, QStringList &timeList, QStringList &contentList,
    QStringList &resultList, QStringList &appNameList, QStringList &iconUrlList,
    QStringList &appSizeList, QStringList &externColumnOneList, QStringList &externColumnTwoList,
    QStringList &packageModeList, QStringList &channelDataList, QStringList &channelIdList,
    QStringList &downloadLinkList, QStringList &sh256List, QStringList &fileSizeList,
    QStringList &isSpecificPkgList, QStringList &sessionIdList, QStringList &pkgInstallModeList)
{
    // The list pointers are gathered before the lock is taken; this touches no shared state.
    const HistoryLists lists = historyLists(
        packageNameList, versionList, pathList, operationList, timeList, contentList, resultList,
        appNameList, iconUrlList, appSizeList, externColumnOneList, externColumnTwoList,
        packageModeList, channelDataList, channelIdList, downloadLinkList, sh256List, fileSizeList,
        isSpecificPkgList, sessionIdList, pkgInstallModeList);
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    // There is no ORDER BY, so the row order is whatever SQLite returns.
    if (query.exec(QStringLiteral("SELECT * FROM application_history"))) {
        appendHistoryRows(query, lists, false);
    }
}

// Appends at most one row, the first one the SELECT returns among those whose operation equals
// iOperation. Returns true only if the query ran and a row was found.
bool AppstoreDb::selectApplicationHistoryInfoByOperation(
    const QString &iOperation, QStringList &packageNameList, QStringList &versionList,
    QStringList &pathList, QStringList &operationList, QStringList &timeList,
    QStringList &contentList, QStringList &resultList, QStringList &appNameList,
    QStringList &iconUrlList, QStringList &appSizeList, QStringList &externColumnOneList,
    QStringList &externColumnTwoList, QStringList &packageModeList, QStringList &channelDataList,
    QStringList &channelIdList, QStringList &downloadLinkList, QStringList &sh256List,
    QStringList &fileSizeList, QStringList &isSpecificPkgList, QStringList &sessionIdList,
    QStringList &pkgInstallModeList)
{
    const HistoryLists lists = historyLists(
        packageNameList, versionList, pathList, operationList, timeList, contentList, resultList,
        appNameList, iconUrlList, appSizeList, externColumnOneList, externColumnTwoList,
        packageModeList, channelDataList, channelIdList, downloadLinkList, sh256List, fileSizeList,
        isSpecificPkgList, sessionIdList, pkgInstallModeList);
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral("SELECT * FROM application_history WHERE operation = ?"));
    query.addBindValue(boundText(iOperation));
    // The && short-circuits: when exec fails, appendHistoryRows is never called and the lists stay
    // untouched.
    return query.exec() && appendHistoryRows(query, lists, true) > 0;
}

// Fills each out-parameter from the first row of packageName. When there is no such row, or the
// query fails, every out-parameter keeps its old value and false is returned.
bool AppstoreDb::selectApplicationHistoryInfoByName(
    const QString &packageName, QString &version, QString &path, QString &operation, QString &time,
    QString &content, QString &result, QString &appName, QString &iconUrl, QString &appSize,
    QString &externColumnOne, QString &externColumnTwo, QString &packageMode, QString &channelData,
    QString &channelId, QString &downloadLink, QString &sh256, QString &fileSize,
    QString &isSpecificPkg, QString &sessionId, QString &appType, QString &ownerRole,
    QString &pkgInstallMode)
{
    // In column order from "version" on.
    const std::array<QString *, 22> texts = {
        &version,         &path,           &operation,     &time,      &content,
        &result,          &appName,        &iconUrl,       &appSize,   &externColumnOne,
        &externColumnTwo, &packageMode,    &channelData,   &channelId, &downloadLink,
        &sh256,           &fileSize,       &isSpecificPkg, &sessionId, &appType,
        &ownerRole,       &pkgInstallMode,
    };
    // selectApplicationHistoryRow takes the lock itself. This method must not hold it, because the
    // mutex is not recursive.
    const std::optional<ApplicationHistoryRow> row = selectApplicationHistoryRow(packageName);
    if (!row) {
        return false;
    }
    // texts[i] pairs with HISTORY_FIELDS[i + 1], because index 0 is packageName and has no
    // out-parameter. For example, texts[19] (appType) takes HISTORY_FIELDS[20], which is
    // "app_type". Both lists must keep the same order.
    for (size_t i = 0; i < texts.size(); ++i) {
        *texts[i] = (*row).*HISTORY_FIELDS[i + 1].text;
    }
    return true;
}

// Copies only the fields PackageOperation takes. The stored content goes to downloadedSize and
// appSize to totalSize. path, time, result, the two extern columns, appType and ownerRole are not
// copied.
bool AppstoreDb::selectApplicationHistoryInfoByName(const QString &packageName,
                                                    AppStore::PackageOperation &operation)
{
    const std::optional<ApplicationHistoryRow> row = selectApplicationHistoryRow(packageName);
    if (!row) {
        return false;
    }
    operation.packagename = row->packageName;
    operation.pkgVer = row->version;
    operation.operation = row->operation;
    operation.downloadedSize = row->content;
    operation.name = row->appName;
    operation.icon_url = row->iconUrl;
    operation.totalSize = row->appSize;
    // toInt with base 10 gives 0 for empty or non-numeric text, so a missing packageMode reads as
    // 0.
    operation.packagemode = row->packageMode.toInt(nullptr, 10);
    operation.channelData = row->channelData;
    operation.channelId = row->channelId;
    operation.downloadLink = row->downloadLink;
    operation.sh256 = row->sh256;
    // fileSize is parsed as a 64-bit value; unparsable text becomes 0, just as with the int
    // fields.
    operation.packageSize = row->fileSize.toLongLong(nullptr, 10);
    operation.isSpecificPkg = row->isSpecificPkg.toInt(nullptr, 10);
    operation.sessionId = row->sessionId;
    operation.pkgInstallMode = row->pkgInstallMode.toInt(nullptr, 10);
    return true;
}

// Returns nullopt when the query fails or no row has the name; otherwise returns the first row
// returned. The lock is held only for the duration of this call.
std::optional<ApplicationHistoryRow>
AppstoreDb::selectApplicationHistoryRow(const QString &packageName)
{
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    query.prepare(SELECT_HISTORY_BY_NAME);
    query.addBindValue(boundText(packageName));
    if (!query.exec() || !query.next()) {
        return std::nullopt;
    }
    const QSqlRecord record = query.record();
    ApplicationHistoryRow row;
    for (const HistoryField &field : HISTORY_FIELDS) {
        // Looks up each column by name; a column missing from the table gives an invalid QVariant,
        // which becomes an empty string.
        row.*field.text = record.value(QLatin1String(field.column)).toString();
    }
    return row;
}

// Aggregate initialisation fills ApplicationHistoryRow's members in declaration order, so the
// argument order here must follow that declaration.
void AppstoreDb::updateApplicationHistoryInfo(
    const QString &packageName, const QString &version, const QString &path,
    const QString &operation, const QString &time, const QString &content, const QString &result,
    const QString &appName, const QString &iconUrl, const QString &appSize,
    const QString &externColumnOne, const QString &externColumnTwo, const QString &packageMode,
    const QString &channelData, const QString &channelId, const QString &downloadLink,
    const QString &sh256, const QString &fileSize, const QString &isSpecificPkg,
    const QString &sessionId, const QString &appType, const QString &ownerRole,
    const QString &pkgInstallMode)
{
    updateApplicationHistoryInfo(ApplicationHistoryRow{
        packageName,     version,         path,          operation,     time,
        content,         result,          appName,       iconUrl,       appSize,
        externColumnOne, externColumnTwo, packageMode,   channelData,   channelId,
        downloadLink,    sh256,           fileSize,      isSpecificPkg, sessionId,
        appType,         ownerRole,       pkgInstallMode});
}

// A name that is empty or only whitespace is ignored silently, before the lock is taken.
void AppstoreDb::updateApplicationHistoryInfo(const ApplicationHistoryRow &row)
{
    if (row.packageName.trimmed().isEmpty()) {
        return;
    }
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    // Any stored row of the name is updated, so a name never gains a second
    // row here, whatever the first row holds.
    query.prepare(
        QStringLiteral("SELECT 1 FROM application_history WHERE packageName = ? LIMIT 1"));
    query.addBindValue(boundText(row.packageName));
    // A failing SELECT counts as "no row" and leads to an INSERT attempt.
    const bool rowExists = query.exec() && query.next();
    // Ends the SELECT's active result before the same QSqlQuery is prepared again.
    query.finish();

    if (!rowExists) {
        query.prepare(QStringLiteral(
            "INSERT INTO application_history (packageName, version, path, operation, time, "
            "content, result, appName, iconUrl, appSize, externColumnOne, externColumnTwo, "
            "packageMode, channelData, channelId, downloadLink, sh256, fileSize, isSpecificPkg, "
            "sessionId, app_type, owner_role, pkgInstallMode) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        // Binds in HISTORY_FIELDS order, which must match the column list written in the INSERT
        // text; 23 fields fill 23 placeholders.
        for (const HistoryField &field : HISTORY_FIELDS) {
            query.addBindValue(boundText(row.*field.text));
        }
        if (query.exec()) {
            qCDebug(daemonLogCategory).noquote()
                << Q_FUNC_INFO << "insert application_history" << row.packageName << row.version;
        } else {
            qCCritical(daemonLogCategory).noquote()
                << Q_FUNC_INFO << "Failed to insert application_history "
                << query.lastError().text();
        }
        return;
    }

    // From 1: the package name is the key of the update, not a column it sets.
    QList<ColumnText> pairs;
    for (size_t i = 1; i < HISTORY_FIELDS.size(); ++i) {
        // Each pair keeps a pointer into row, which stays alive for the whole call.
        pairs.append({QLatin1String(HISTORY_FIELDS[i].column), &(row.*HISTORY_FIELDS[i].text)});
    }
    // The three outcomes are logged separately; in none of them is anything returned to the
    // caller.
    switch (updateNonBlankColumns(query, HISTORY_TABLE, pairs, QLatin1String("packageName"),
                                  row.packageName)) {
    case UpdateOutcome::Done:
        qCDebug(daemonLogCategory).noquote()
            << Q_FUNC_INFO << "update application_history" << row.packageName << row.version;
        break;
    case UpdateOutcome::NothingToWrite:
        qCCritical(daemonLogCategory).noquote()
            << Q_FUNC_INFO << "Failed to update application_history: no usable param";
        break;
    case UpdateOutcome::Failed:
        qCCritical(daemonLogCategory).noquote()
            << Q_FUNC_INFO << "Failed to update application_history " << query.lastError().text();
        break;
    }
}

// Sets operation to targetOperation on every row whose operation is any of the given codes.
// Failure is only logged.
void AppstoreDb::updatePackagesOperations(const QStringList &operations,
                                          const QString &targetOperation)
{
    // No code to match changes no row; no statement is needed for that.
    if (operations.isEmpty()) {
        return;
    }
    // One placeholder per code, so a statement is never spliced from caller text. For example, two
    // codes give "in ( ?,? )".
    QStringList placeholders;
    for (qsizetype i = 0; i < operations.size(); ++i) {
        placeholders.append(QStringLiteral("?"));
    }
    const QString text = QStringLiteral("UPDATE application_history  SET operation = ? WHERE "
                                        "operation in ( ") +
                         placeholders.join(QLatin1Char(',')) + QStringLiteral(" )");
    // Logged before the lock, from values the caller passed.
    qCDebug(daemonLogCategory).noquote() << Q_FUNC_INFO << text << operations << targetOperation;
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    query.prepare(text);
    // targetOperation is bound first because the SET placeholder comes before the IN placeholders;
    // the codes follow in list order.
    query.addBindValue(boundText(targetOperation));
    for (const QString &operation : operations) {
        query.addBindValue(boundText(operation));
    }
    if (!query.exec()) {
        qCCritical(daemonLogCategory).noquote() << Q_FUNC_INFO << query.lastError().text();
    }
}

// Updates result on every row of the name. If no row matches, this is still treated as success and
// the debug line is logged.
void AppstoreDb::updateApplicationHistoryResult(const QString &packageName, const QString &target)
{
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    query.prepare(
        QStringLiteral("UPDATE application_history  SET result = ? WHERE packageName = ?"));
    query.addBindValue(boundText(target));
    query.addBindValue(boundText(packageName));
    if (execLogged(query, Q_FUNC_INFO, "Failed to updateApplicationHistoryResult ")) {
        qCDebug(daemonLogCategory).noquote()
            << Q_FUNC_INFO << "updatePackagesResult" << packageName << target;
    }
}

// Marks every row of the name with OPERATION_PURGE instead of deleting them, so the rows stay
// readable afterwards.
void AppstoreDb::updateApplicationHistoryOperationByRemove(const QString &packageName)
{
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    query.prepare(
        QStringLiteral("UPDATE application_history  SET operation=? WHERE packageName=?"));
    // The constant is bound as is, without boundText.
    query.addBindValue(OPERATION_PURGE);
    query.addBindValue(boundText(packageName));
    if (execLogged(query, Q_FUNC_INFO,
                   "Failed to update application_history operation for remove")) {
        qCDebug(daemonLogCategory).noquote()
            << Q_FUNC_INFO << "update application_history operation for remove";
    }
}

// Drops and re-creates the history table under the lock. The outcome of inTransaction is not
// returned to the caller.
void AppstoreDb::clearApplicationHistoryTable()
{
    QMutexLocker locker(&d->mutex);
    QSqlDatabase db = d->connection();
    QSqlQuery query(db);
    // One transaction: a failing step brings the old table back instead of
    // leaving the history without a table for the rest of the run.
    inTransaction(db, [&query]() {
        if (!query.exec(QStringLiteral("DROP TABLE IF EXISTS application_history"))) {
            qCCritical(daemonLogCategory).noquote()
                << Q_FUNC_INFO << "Failed to drop application_history table";
            return false;
        }
        // createHistoryTable's result becomes the lambda's result, so a failed re-create counts
        // against the transaction just as a failed DROP does.
        return createHistoryTable(query, Q_FUNC_INFO);
    });
}

// Changes version only for rows of the name whose operation is OPERATION_PAUSE,
// OPERATION_DOWNLOAD_ERROR or OPERATION_INSTALL_ERROR; rows in any other state keep their version.
void AppstoreDb::updateApplicationHistoryInfoByUpgradeCheck(const QString &packageName,
                                                            const QString &version)
{
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral(
        "UPDATE application_history SET version = ? WHERE packageName = ? and (operation = ? "
        "or operation = ? or operation = ?)"));
    query.addBindValue(boundText(version));
    query.addBindValue(boundText(packageName));
    query.addBindValue(OPERATION_PAUSE);
    query.addBindValue(OPERATION_DOWNLOAD_ERROR);
    query.addBindValue(OPERATION_INSTALL_ERROR);
    if (execLogged(query, Q_FUNC_INFO,
                   "Failed to update application_history operation for upgradeCheck")) {
        qCDebug(daemonLogCategory).noquote()
            << Q_FUNC_INFO << "update application_history operation for upgradeCheck"
            << packageName;
    }
}

// Appends one DownloadStateBiData per row whose operation equals operationStr, without any
// ordering. If the query fails, the list is left unchanged.
void AppstoreDb::getBiDataFromApplicationHistoryByOperations(
    QList<DownloadStateBiData> &biDataVector, const QString &operationStr)
{
    QMutexLocker locker(&d->mutex);
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral(
        "SELECT packageName, version, sessionId FROM application_history WHERE operation = ?"));
    query.addBindValue(boundText(operationStr));
    if (!query.exec()) {
        return;
    }
    while (query.next()) {
        DownloadStateBiData data;
        // Indexes 0 to 2 follow the order of the SELECT list: packageName, version, sessionId.
        data.package_name = query.value(0).toString();
        data.package_version = query.value(1).toString();
        data.session_id = query.value(2).toString();
        biDataVector.append(data);
    }
}
