/*
 * Shared helpers for the system tests: paths read from environment variables that ctest sets,
 * waiting while the event loop runs, writing files with fixed modes, listing and signalling
 * processes, running tools through ProcessRunner, and making a D-Bus call with a local event loop.
 * Most of these helpers stand alone; port() and processId() of ServerProcess build on
 * freeTcpPort() and waitFor().
 */
#include "test_env.h"

#include <QCoreApplication>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <sys/stat.h>

namespace TestEnv {

namespace {

QString environmentPath(const char *name)
{
    // An unset variable gives an empty string and a warning instead of stopping the test, so
    // callers get empty paths.
    const QString value = qEnvironmentVariable(name);
    if (value.isEmpty())
        qWarning("%s is not set; run the test through ctest", name);
    return value;
}

} // namespace

QString sourceDir()
{
    return environmentPath("TWK_SOURCE_DIR");
}

QString binaryDir()
{
    return environmentPath("TWK_BINARY_DIR");
}

QString daemonPath()
{
    return environmentPath("TWK_DAEMON");
}

QString standinsDir()
{
    return environmentPath("TWK_STANDINS");
}

QString supportDir()
{
    // With TWK_SOURCE_DIR unset this becomes the absolute path /tests/support.
    return sourceDir() + QStringLiteral("/tests/support");
}

int slowdown()
{
    // Unset, zero, negative or non-numeric values all give 1; for example, TWK_SLOWDOWN=3 gives 3.
    return qMax(1, qEnvironmentVariableIntValue("TWK_SLOWDOWN"));
}

bool waitFor(const std::function<bool()> &predicate, int timeoutMs)
{
    // qWaitFor handles events while it polls; it returns false when the predicate is still false
    // at timeoutMs.
    return QTest::qWaitFor(predicate, timeoutMs);
}

int runEventLoop(int limitMs)
{
    QTimer limit;
    limit.setSingleShot(true);
    // The loop returns kLoopStayed only when nothing else ended it within limitMs; an earlier
    // QCoreApplication::exit(code) returns that code instead.
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(kLoopStayed); });
    limit.start(limitMs);
    return QCoreApplication::exec();
}

quint16 freeTcpPort()
{
    QTcpServer server;
    // Port 0 asks the kernel for any free port; on failure 0 is returned, which
    // ServerProcess::startOnFreePort skips.
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = server.serverPort();
    // Closed before returning, so the port is free only at that moment and another process may
    // take it first.
    server.close();
    return port;
}

bool writeFile(const QString &path, const QByteArray &contents, bool executable)
{
    // Missing parent folders are made first.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    // A short write counts as a failure.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(contents) != contents.size())
        return false;
    file.close();
    // Whatever the umask: packages built from these files install them so.
    QFile::Permissions permissions =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    if (executable)
        permissions |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    return file.setPermissions(permissions);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A missing or unreadable file gives the same empty result as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<qint64> processIds()
{
    QList<qint64> ids;
    // Each numeric entry in /proc is taken as a process id; the list can be out of date as soon as
    // it is returned.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (isPid)
            ids.append(pid);
    }
    return ids;
}

int fileMode(const QString &path)
{
    struct stat info = {};
    // lstat reports a symlink's own mode, not its target's; an absent path gives -1.
    if (lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // Keeps the permission bits together with setuid, setgid and sticky, for example 0755 or
    // 01777.
    return int(info.st_mode & 07777);
}

AppStore::ProcessResult runTool(const QString &program, const QStringList &arguments,
                                const QStringList &environment, int timeoutMs)
{
    AppStore::ProcessSpec spec;
    spec.program = program;
    spec.arguments = arguments;
    spec.environmentMode = AppStore::ProcessSpec::Environment::Extend;
    spec.environment = environment;
    spec.timeoutMs = timeoutMs;
    const AppStore::ProcessResult result = AppStore::ProcessRunner::run(spec);
    // A failure is logged with the full command and both outputs but is still returned, so the
    // caller decides what to do.
    if (!result.succeeded())
        qInfo().noquote() << program << arguments.join(QLatin1Char(' '))
                          << "failed:" << result.errorString << result.outputText()
                          << result.errorText();
    return result;
}

void useStandins()
{
    qputenv("PATH",
            QFile::encodeName(standinsDir() + QLatin1Char(':') + qEnvironmentVariable("PATH")));
}

bool signalChild(const AppStore::ProcessRunner &runner, int sig)
{
    return runner.isRunning() && runner.processId() > 0 &&
           ::kill(pid_t(runner.processId()), sig) == 0;
}

bool signalProcess(qint64 pid, const QByteArray &name, int sig)
{
    // The name in /proc/pid/comm is checked first, so a pid that now belongs to another program is
    // not signalled; startsWith allows for the trailing newline and for the kernel's shortened
    // names.
    return pid > 0 && readFile(QStringLiteral("/proc/%1/comm").arg(pid)).startsWith(name) &&
           ::kill(pid_t(pid), sig) == 0;
}

QDBusMessage call(const QDBusConnection &connection, const QDBusMessage &message, int timeoutMs)
{
    // The watcher hears of an answer that came before it was made, too.
    QDBusPendingCallWatcher watcher(connection.asyncCall(message, timeoutMs));
    // A local loop, so the call also works when no application event loop is running.
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    // The bus library ends the call at timeoutMs; this is only the last guard.
    QTimer::singleShot(timeoutMs + 5000, &loop, &QEventLoop::quit);
    // The loop is skipped when the answer has already arrived.
    if (!watcher.isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    // Still unfinished only when the last guard fired; it comes back as a NoReply error, so
    // callers handle a single reply type.
    if (!watcher.isFinished())
        return message.createErrorReply(QDBusError::NoReply,
                                        QStringLiteral("no answer within %1 ms").arg(timeoutMs));
    return watcher.reply();
}

} // namespace TestEnv
