#include "task/cached_archive.h"

#include "apt_utils/aptcache.h"
#include "common/daemon_log.h"
#include "utils/utils.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace AppStore {

namespace {

// apt names its copy <name>_<version, ":" escaped>_<architecture>.deb.
QString archiveNamePrefix(const Apt_Task &task)
{
    QString version = task.version;
    version.replace(QLatin1Char(':'), QLatin1String("%3a"));
    return task.packageName + u'_' + version + u'_';
}

// One fetch of the download's output: "Get:N URI DIST NAME VERSION [SIZE]".
// The URI may hold blanks (a "cdrom:" disc label, a "file:" folder with a
// blank), so the line is read from its end.
bool readGetLine(const QString &line, QString &description, QString &name, QString &version)
{
    static const QRegularExpression get(
        QStringLiteral("^Get:\\d+ (.+) (\\S+) (\\S+) \\[[^\\]]*\\]$"));
    const QRegularExpressionMatch match = get.match(line.trimmed());
    if (!match.hasMatch())
        return false;
    description = match.captured(1);
    name = match.captured(2);
    version = match.captured(3);
    return true;
}

} // namespace

bool CachedArchive::isReadInPlace(const Apt_Task &task, const QString &downloadOutput)
{
    const QStringList lines = downloadOutput.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        QString description;
        QString name;
        QString version;
        if (!readGetLine(line, description, name, version) || name != task.packageName ||
            (!task.version.isEmpty() && version != task.version))
            continue;
        qCInfo(daemonLogCategory) << task.packageName << "comes from" << description;
        return description.startsWith(QLatin1String("file:")) ||
               description.startsWith(QLatin1String("cdrom:"));
    }
    return false;
}

bool CachedArchive::isPresent(const Apt_Task &task, const QString &archiveFileName)
{
    if (task.version.isEmpty())
        return true;
    const QDir archives(Utils::cacheDir() + QStringLiteral("archives/"));
    if (!archiveFileName.isEmpty() && QFileInfo(archives.filePath(archiveFileName)).isFile())
        return true;
    if (!archives.entryList({archiveNamePrefix(task) + QStringLiteral("*.deb")}, QDir::Files)
             .isEmpty())
        return true;
    Package_Info installed;
    return AptCache::getLocalPackageInfo(task.packageName, installed, 1) &&
           Utils::compareVersion(installed.version, task.version) == 0;
}

} // namespace AppStore
