#include "system_file_guard.h"

#include "test_env.h"

#include <QAtomicInt>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A test killed within this time of a change of a guarded path keeps its
// record (the change looks as if made after the test ended).
constexpr std::chrono::milliseconds kWatchPeriod(200);

bool existsOrDangles(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// The outermost of the folders above an absent path that are absent too:
// writing the path makes them, and they go again with it.
QString outermostAbsentFolder(const QString &path)
{
    QString outermost;
    for (QFileInfo folder(QFileInfo(path).absolutePath()); !existsOrDangles(folder.filePath());
         folder.setFile(folder.absolutePath()))
        outermost = folder.filePath();
    return outermost;
}

// find's -printf %y.
char typeLetter(mode_t mode)
{
    if (S_ISREG(mode))
        return 'f';
    if (S_ISDIR(mode))
        return 'd';
    if (S_ISLNK(mode))
        return 'l';
    if (S_ISBLK(mode))
        return 'b';
    if (S_ISCHR(mode))
        return 'c';
    return S_ISFIFO(mode) ? 'p' : 's';
}

// find -printf '%y %m %U %G %s %T@ %P\n' of path and what is under it:
// restore-guarded-files.sh compares these lines with find's own.
void describe(const QByteArray &path, const QByteArray &below, QList<QByteArray> &lines)
{
    struct stat info;
    if (::lstat(path.constData(), &info) != 0)
        return;
    // find prints a tenth digit after the nanoseconds.
    const QByteArray modified =
        QByteArray::number(qint64(info.st_mtim.tv_sec)) + '.' +
        QByteArray::number(qint64(info.st_mtim.tv_nsec)).rightJustified(9, '0') + '0';
    lines.append(QByteArray(1, typeLetter(info.st_mode)) + ' ' +
                 QByteArray::number(info.st_mode & 07777, 8) + ' ' +
                 QByteArray::number(info.st_uid) + ' ' + QByteArray::number(info.st_gid) + ' ' +
                 QByteArray::number(qint64(info.st_size)) + ' ' + modified + ' ' + below);
    DIR *folder = S_ISDIR(info.st_mode) ? ::opendir(path.constData()) : nullptr;
    if (!folder)
        return;
    while (const dirent *entry = ::readdir(folder)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            describe(path + '/' + name, below.isEmpty() ? name : below + '/' + name, lines);
    }
    ::closedir(folder);
}

// Sorted as LC_ALL=C sort does; empty when nothing is there.
QByteArray whatIsAt(const QString &path)
{
    QList<QByteArray> lines;
    describe(QFile::encodeName(path), QByteArray(), lines);
    std::sort(lines.begin(), lines.end());
    QByteArray text;
    for (const QByteArray &line : std::as_const(lines))
        text += line + '\n';
    return text;
}

bool ownedHere(uid_t owner)
{
    return owner == 0 || owner == ::geteuid();
}

// The folder at path, made when absent if make, once it is this user's
// alone, as twk_root_folder (scripts/lib/root-folder.sh) tells: another user
// who could make it first or swap it would choose what root puts back where.
// Empty, with the reason in error, when it is not; an absent one without
// make is fine.
QString ownFolder(const QString &path, bool make, QString &error)
{
    const QFileInfo given(QDir::cleanPath(path));
    const QString above = QFileInfo(given.absolutePath()).canonicalFilePath();
    if (above.isEmpty()) {
        error = path + QStringLiteral(": the folder it is in is missing");
        return {};
    }
    const QString folder = QDir(above).filePath(given.fileName());
    struct stat info;
    for (QString step = above;; step = QFileInfo(step).absolutePath()) {
        if (::lstat(QFile::encodeName(step).constData(), &info) != 0 || !ownedHere(info.st_uid) ||
            ((info.st_mode & 022) && !(info.st_mode & S_ISVTX))) {
            error = folder + QStringLiteral(": refused, as ") + step +
                    QStringLiteral(" is another user's or open to others, who could swap what "
                                   "is in it");
            return {};
        }
        if (step == QLatin1String("/"))
            break;
    }
    const QByteArray name = QFile::encodeName(folder);
    if (make && ::mkdir(name.constData(), 0700) == 0)
        ::chmod(name.constData(), 0700);
    if (::lstat(name.constData(), &info) != 0) {
        if (errno == ENOENT && !make)
            return folder;
        error = QStringLiteral("cannot make ") + folder;
        return {};
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700) {
        error = folder + QStringLiteral(": refused, as it is not a folder of this user's alone "
                                        "(mode 0700, no link); another user may have made it: "
                                        "look, and remove it");
        return {};
    }
    return folder;
}

} // namespace

// Under /var/lib: records put back what a test stopped with its machine left,
// after the restart, and no user but root can make the folder first there.
QString SystemFileGuard::recordsDir()
{
    return qEnvironmentVariable("TWK_GUARD_RECORDS",
                                QStringLiteral("/var/lib/tarnwick-daemon-test-guards"));
}

SystemFileGuard::SystemFileGuard(const QStringList &absolutePaths)
{
    for (const QString &path : absolutePaths) {
        const QString clean = QDir::cleanPath(path);
        // One path a manifest line.
        if (!QDir::isAbsolutePath(clean) || clean == QLatin1String("/") ||
            clean.contains(QLatin1Char('\n'))) {
            fail(QStringLiteral("refusing to guard ") + path);
            return;
        }
    }
    if (!createRecord() || !writeAsideTag())
        return;
    for (const QString &path : absolutePaths) {
        Entry entry{QDir::cleanPath(path), QString()};
        if (existsOrDangles(entry.path)) {
            entry.backup = QString::number(m_entries.size());
            if (!copyTree(entry.path, m_record + u'/' + entry.backup))
                return;
        }
        m_entries.append(entry);
        if (entry.backup.isEmpty())
            guardAbsent(outermostAbsentFolder(entry.path));
    }
    if (!noteWhatIsThere()) {
        fail(QStringLiteral("cannot write in ") + m_record);
        return;
    }
    m_valid = writeManifest();
    if (m_valid)
        m_watch = std::thread(&SystemFileGuard::watch, this);
}

SystemFileGuard::~SystemFileGuard()
{
    restore();
    stopWatching();
    // Nothing was changed under an invalid guard.
    if (!m_valid)
        removeRecord();
}

void SystemFileGuard::guardAbsent(const QString &path)
{
    const bool guarded = std::any_of(m_entries.cbegin(), m_entries.cend(),
                                     [&path](const Entry &entry) { return entry.path == path; });
    if (!path.isEmpty() && !guarded)
        m_entries.append({path, QString()});
}

// Named by its time of creation, so that the restore of nested records puts
// back the oldest copy last. Made under a hidden name and locked before it
// takes its own, so that the restore never meets a living guard's record
// unlocked; the lock goes with the process.
bool SystemFileGuard::createRecord()
{
    static QAtomicInt sequence;
    QString error;
    const QString root = ownFolder(recordsDir(), true, error);
    if (root.isEmpty())
        return fail(error);
    const QString name = QStringLiteral("%1-%2-%3")
                             .arg(QDateTime::currentMSecsSinceEpoch(), 13, 10, QLatin1Char('0'))
                             .arg(::getpid())
                             .arg(sequence.fetchAndAddRelaxed(1), 6, 10, QLatin1Char('0'));
    const QString draft = root + QStringLiteral("/.") + name;
    if (!QDir().mkdir(draft))
        return fail(QStringLiteral("cannot create ") + draft);
    m_record = draft;
    m_lockFd = ::open(QFile::encodeName(draft + QStringLiteral("/lock")).constData(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_lockFd < 0 || ::flock(m_lockFd, LOCK_EX) != 0)
        return fail(QStringLiteral("cannot lock ") + draft);
    const QString record = root + u'/' + name;
    if (::rename(QFile::encodeName(draft).constData(), QFile::encodeName(record).constData()) != 0)
        return fail(QStringLiteral("cannot name ") + record);
    m_record = record;
    return true;
}

// The id of the manifest of .ci/run's machine folders while they are aside
// (scripts/lib/ci-aside.sh): the restore puts back what this record holds of
// them only while they are aside under that same manifest.
bool SystemFileGuard::writeAsideTag()
{
    QString error;
    const QString aside = ownFolder(
        qEnvironmentVariable("TWK_CI_ASIDE", QStringLiteral("/var/lib/tarnwick-ci-aside")), false,
        error);
    if (aside.isEmpty())
        return fail(error);
    QFile manifest(aside + QStringLiteral("/manifest"));
    if (!manifest.exists())
        return true;
    const QByteArray first =
        manifest.open(QIODevice::ReadOnly) ? manifest.readLine() : QByteArray();
    if (!first.startsWith("id ") || !first.endsWith('\n'))
        return fail(QStringLiteral("no id in ") + manifest.fileName());
    return writeNew(QStringLiteral("aside"), first.mid(3).chopped(1)) ||
           fail(QStringLiteral("cannot write in ") + m_record);
}

// What each path is now, written where it changed since the last time;
// false when some could not be written. Sets no error: the watch calls it.
bool SystemFileGuard::noteWhatIsThere()
{
    bool written = true;
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        const QByteArray now = whatIsAt(m_entries.at(i).path);
        if (i < m_seen.size() && m_seen.at(i) == now)
            continue;
        if (!writeNew(QStringLiteral("left.") + QString::number(i), now)) {
            written = false;
            continue;
        }
        if (i < m_seen.size())
            m_seen[i] = now;
        else
            m_seen.append(now);
    }
    return written;
}

// The guard's own thread, until stopWatching().
void SystemFileGuard::watch()
{
    std::unique_lock<std::mutex> lock(m_watchMutex);
    while (!m_watchWake.wait_for(lock, kWatchPeriod, [this] { return m_stopWatching; })) {
        lock.unlock();
        noteWhatIsThere();
        lock.lock();
    }
}

void SystemFileGuard::stopWatching()
{
    if (!m_watch.joinable())
        return;
    {
        const std::lock_guard<std::mutex> lock(m_watchMutex);
        m_stopWatching = true;
    }
    m_watchWake.notify_all();
    m_watch.join();
}

// Replaces the record's file name whole, through a file of its own that
// follows no link.
bool SystemFileGuard::writeNew(const QString &name, const QByteArray &contents)
{
    const QByteArray path = QFile::encodeName(m_record + u'/' + name);
    const QByteArray draft = QFile::encodeName(m_record + QStringLiteral("/.") + name);
    ::unlink(draft.constData());
    const int fd =
        ::open(draft.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written =
        ::write(fd, contents.constData(), size_t(contents.size())) == ssize_t(contents.size());
    return (::close(fd) == 0) && written && ::rename(draft.constData(), path.constData()) == 0;
}

// Written whole before the test changes anything: a record without one is
// only removed.
bool SystemFileGuard::writeManifest()
{
    QSaveFile manifest(m_record + QStringLiteral("/manifest"));
    if (!manifest.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("cannot write ") + manifest.fileName());
    for (const Entry &entry : std::as_const(m_entries))
        manifest.write((entry.backup.isEmpty() ? QStringLiteral("-") : entry.backup).toUtf8() +
                       ' ' + QFile::encodeName(entry.path) + '\n');
    if (!manifest.commit())
        return fail(QStringLiteral("cannot write ") + manifest.fileName());
    return true;
}

// Gone before the lock is let go of.
void SystemFileGuard::removeRecord()
{
    if (!m_record.isEmpty()) {
        TestEnv::runTool(QStringLiteral("rm"),
                         {QStringLiteral("-rf"), QStringLiteral("--"), m_record});
        m_record.clear();
    }
    if (m_lockFd >= 0) {
        ::close(m_lockFd);
        m_lockFd = -1;
    }
}

bool SystemFileGuard::restore()
{
    if (!m_valid || m_restored)
        return m_restored;
    stopWatching();
    bool ok = true;
    for (const Entry &entry : std::as_const(m_entries)) {
        const AppStore::ProcessResult removed = TestEnv::runTool(
            QStringLiteral("rm"), {QStringLiteral("-rf"), QStringLiteral("--"), entry.path});
        if (!removed.succeeded())
            ok = fail(QStringLiteral("cannot remove ") + entry.path + u' ' + removed.errorText());
        else if (!entry.backup.isEmpty())
            ok = copyTree(m_record + u'/' + entry.backup, entry.path) && ok;
    }
    m_restored = ok;
    if (ok)
        removeRecord();
    else
        // What it left is what the suite's fixture tries again over.
        noteWhatIsThere();
    return ok;
}

bool SystemFileGuard::copyTree(const QString &from, const QString &to)
{
    // cp -a keeps what a Qt copy loses: owners, times, links, extended attributes.
    const AppStore::ProcessResult copied = TestEnv::runTool(
        QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral("--no-target-directory"),
                               QStringLiteral("--"), from, to});
    if (!copied.succeeded())
        return fail(QStringLiteral("cannot copy ") + from + QStringLiteral(" to ") + to + u' ' +
                    copied.errorText());
    return true;
}

bool SystemFileGuard::fail(const QString &message)
{
    m_error = message;
    qWarning().noquote() << message;
    return false;
}
