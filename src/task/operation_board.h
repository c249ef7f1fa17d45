#pragma once

#include "common/apt_task.h"
#include "common/package_operation.h"

#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <optional>

// The client-visible state of each package in work, by package name: what
// the client's operation list and its question about one package are
// answered from. The bus thread reads it while the manager's thread writes
// it, so every step holds the board's lock from start to end; nothing else
// is done under that lock.
class OperationBoard
{
public:
    // Replaces the package's record as a whole with one built from task; an
    // empty operation removes it.
    void change(const Apt_Task &task, const QString &operation);
    void remove(const QString &packageName);
    std::optional<AppStore::PackageOperation> find(const QString &packageName) const;

    // The package's record as JSON, empty when there is none.
    QString json(const QString &packageName) const;
    // One JSON text per record, in ascending order of package name.
    QStringList jsonList() const;

private:
    mutable QMutex m_mutex;
    QMap<QString, AppStore::PackageOperation> m_operations;
};
