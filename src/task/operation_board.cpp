/*
 * Holds a mutex-guarded map from package name to the operation record now in force for it, filled
 * from the task's fields. change() either replaces the whole record or, given an empty operation,
 * drops it. Every reader takes the same lock, so a record is never read while it is half-built.
 */
#include "task/operation_board.h"

void OperationBoard::change(const Apt_Task &task, const QString &operation)
{
    QMutexLocker locker(&m_mutex);
    // An empty operation clears the entry, as remove() does.
    if (operation.isEmpty()) {
        m_operations.remove(task.packageName);
        return;
    }
    AppStore::PackageOperation record;
    record.packagename = task.packageName;
    record.name = task.appName;
    record.operation = operation;
    record.icon_url = task.iconUrl;
    record.channelData = task.channelData;
    record.channelId = task.channelId;
    record.downloadLink = task.downloadLink;
    record.pkgVer = task.version;
    record.sh256 = task.sha256;
    record.packageSize = task.totalSize;
    record.isSpecificPkg = task.isSpecificPkg;
    record.sessionId = task.sessionId;
    record.appType = task.appType;
    record.ownerRole = task.ownerRole;
    // insert replaces any earlier record, so the map holds at most one record per package.
    m_operations.insert(task.packageName, record);
}

void OperationBoard::remove(const QString &packageName)
{
    QMutexLocker locker(&m_mutex);
    m_operations.remove(packageName);
}

std::optional<AppStore::PackageOperation> OperationBoard::find(const QString &packageName) const
{
    QMutexLocker locker(&m_mutex);
    const auto record = m_operations.constFind(packageName);
    if (record == m_operations.cend())
        return std::nullopt;
    // A copy is returned, so it stays valid after the lock is released.
    return *record;
}

QString OperationBoard::json(const QString &packageName) const
{
    QMutexLocker locker(&m_mutex);
    const auto record = m_operations.constFind(packageName);
    // An unknown package yields an empty string rather than an error.
    return record == m_operations.cend() ? QString() : packageOperationToJsonString(*record);
}

QStringList OperationBoard::jsonList() const
{
    QMutexLocker locker(&m_mutex);
    QStringList list;
    for (const AppStore::PackageOperation &record : std::as_const(m_operations))
        list.append(packageOperationToJsonString(record));
    return list;
}
