#include "task/apt_install_manager.h"

#include "common/daemon_log.h"
#include "task/local_package_file.h"
#include "utils/utils.h"

#include <QDir>

// A package file that is already on this machine, installed without a
// download.

namespace {

const QString LOCAL_FILE_PREFIX = QStringLiteral("file://");

} // namespace

// One announcement, in the form of a failed final message, and nothing more:
// no install is started for this task.
void AptInstallManager::failLocalInstall(const Apt_Task &task, const QString &reason)
{
    qCWarning(daemonLogCategory) << "addLocalInstallTask" << reason << task.packageName;
    emit sigIntallProgress(task.sourceId, task.downloadLink, 1, task.totalSize, -1, QString());
}

void AptInstallManager::addLocalInstallTask(Apt_Task &task)
{
    if (refusedWhileStopping(task.packageName))
        return;
    QString path = task.downloadLink;
    path.remove(LOCAL_FILE_PREFIX);
    task.totalSize = 0;

    const QString invalid = validationError(task);
    if (!invalid.isEmpty()) {
        failLocalInstall(task, invalid);
        return;
    }
    if (!AppStore::Utils::checkCustomCacheDir()) {
        failLocalInstall(task, QStringLiteral("Custom Cache Dir Create Failed!"));
        return;
    }
    // A relative path would name a file under whatever the daemon's working
    // folder happens to be.
    if (!QDir::isAbsolutePath(path)) {
        failLocalInstall(task, QStringLiteral("not an absolute path: ") + path);
        return;
    }

    const LocalPackageFile::Result taken = LocalPackageFile::takeIntoCache(
        path, AppStore::Utils::cacheDir(), task.packageName, task.version);
    task.totalSize = taken.size;
    if (!taken.error.isEmpty()) {
        failLocalInstall(task, taken.error);
        return;
    }
    task.isTarPkg = !taken.debianArchive;
    // The install task then takes the archive in the cache, not the
    // repository's package of the same name.
    if (taken.debianArchive)
        task.isSpecificPkg = 1;
    startInstallOrRemoveTask(task);
}
