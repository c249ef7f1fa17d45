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

// The source of the task's own fetch in one line of the download's output.
// apt prints a fetch from a flat repository, whose source ends with its
// folder ("./"), as "Get:N SOURCE NAME VERSION [SIZE]"; from the standard
// layout, whose source ends with "SUITE/COMPONENT INDEX-ARCH", as
// "Get:N SOURCE NAME ARCH VERSION [SIZE]". The source may hold blanks (a
// "cdrom:" disc label, a "file:" folder with a blank), so the line is read
// from its end, and the layout decides which word is the name: never a word
// of the source.
bool readGetLine(const QString &line, const Apt_Task &task, QString &source)
{
    static const QRegularExpression get(QStringLiteral("^Get:\\d+ (.+) \\[[^\\]]*\\]$"));
    const QRegularExpressionMatch match = get.match(line.trimmed());
    if (!match.hasMatch())
        return false;
    const QStringList words = match.captured(1).split(QLatin1Char(' '));
    const qsizetype last = words.size() - 1;
    if (last < 3 || (!task.version.isEmpty() && words.at(last) != task.version))
        return false;
    const bool flat = words.at(last - 2).endsWith(QLatin1Char('/'));
    const qsizetype nameAt = flat ? last - 1 : last - 2;
    if (!flat && (nameAt < 3 || !words.at(nameAt - 2).contains(QLatin1Char('/'))))
        return false;
    if (words.at(nameAt) != task.packageName)
        return false;
    source = words.mid(0, nameAt).join(QLatin1Char(' '));
    return true;
}

} // namespace

bool CachedArchive::isReadInPlace(const Apt_Task &task, const QString &downloadOutput)
{
    const QStringList lines = downloadOutput.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        QString source;
        if (!readGetLine(line, task, source))
            continue;
        qCInfo(daemonLogCategory) << task.packageName << "comes from" << source;
        return source.startsWith(QLatin1String("file:")) ||
               source.startsWith(QLatin1String("cdrom:"));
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
