#include "blogmanager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <poll.h>
#include <syslog.h>
#include <unistd.h>

namespace Bexa::Core {

namespace {

// The console's copy of the log, written by a thread of its own: a console
// that stops taking output (a terminal after Ctrl-S, a pipe nobody reads, the
// journal's stream when it is slow) then holds up that thread alone, never
// the log's lock or a thread that logs. Past a bound, lines are dropped and
// counted, as a syslog does, and a line tells the count where they are
// missing; the log file and the journal keep every line.
class ConsoleWriter
{
public:
    // Never blocks on the console.
    void add(const QByteArray &line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
        if (m_queuedBytes + line.size() > kMaxQueuedBytes) {
            ++m_dropped;
            return;
        }
        queueDroppedCount();
        queue(line);
    }

    // Waits at most kDrainMs for the console to take what is queued: a
    // console that takes nothing must not keep the process from ending.
    void drain()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_thread.joinable())
            return;
        queueDroppedCount();
        m_written.wait_for(lock, std::chrono::milliseconds(kDrainMs),
                           [this] { return m_queuedBytes == 0; });
    }

private:
    static constexpr qsizetype kMaxQueuedBytes = 256 * 1024;
    static constexpr int kDrainMs = 2000;

    // Called with the mutex held.
    void queue(const QByteArray &line)
    {
        m_lines.push_back(line);
        m_queuedBytes += line.size();
        m_wake.notify_one();
    }

    // Called with the mutex held.
    void queueDroppedCount()
    {
        if (m_dropped == 0)
            return;
        queue(QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toUtf8() + " [Warning] " +
              QByteArray::number(m_dropped) +
              " lines dropped: the console took no output for a while (the log file has them)\n");
        m_dropped = 0;
    }

    // Runs for the life of the process; the thread is never joined, so a
    // write blocked at exit ends with the process.
    void run()
    {
        // Signals are the other threads' to handle; a console gone for good
        // (SIGPIPE) fails the write instead of ending the process.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return !m_lines.empty(); });
            QByteArray batch;
            while (!m_lines.empty()) {
                batch += m_lines.front();
                m_lines.pop_front();
            }
            lock.unlock();
            writeAll(batch);
            lock.lock();
            m_queuedBytes -= batch.size();
            m_written.notify_all();
        }
    }

    static void writeAll(const QByteArray &bytes)
    {
        const char *data = bytes.constData();
        qsizetype left = bytes.size();
        while (left > 0) {
            const ssize_t written = ::write(STDERR_FILENO, data, size_t(left));
            if (written > 0) {
                data += written;
                left -= written;
            } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd console{STDERR_FILENO, POLLOUT, 0};
                ::poll(&console, 1, -1);
            } else if (written == 0 || errno != EINTR) {
                return;
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_written;
    std::deque<QByteArray> m_lines;
    qsizetype m_queuedBytes = 0;
    quint64 m_dropped = 0;
    std::thread m_thread;
};

struct LogState
{
    QMutex mutex;
    bool handlerInstalled = false;
    bool console = false;
    ConsoleWriter consoleWriter;
    bool fileRegistered = false;
    bool journal = false;
    QString filePath;
    QFile file;
    qint64 fileBytes = 0;
    qint64 maxFileBytes = 0;
    qint64 rotateAtBytes = 0;
    std::function<QStringList(const QString &)> rotate;
    QByteArray journalIdent; // syslog keeps the pointer
};

LogState &state()
{
    // Never destroyed: messages may still arrive from other static destructors.
    static LogState *instance = new LogState;
    return *instance;
}

const char *levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "Debug";
    case QtInfoMsg:
        return "Info";
    case QtWarningMsg:
        return "Warning";
    case QtCriticalMsg:
        return "Critical";
    case QtFatalMsg:
        return "Fatal";
    }
    return "Unknown";
}

int syslogPriority(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return LOG_DEBUG;
    case QtInfoMsg:
        return LOG_INFO;
    case QtWarningMsg:
        return LOG_WARNING;
    case QtCriticalMsg:
        return LOG_CRIT;
    case QtFatalMsg:
        return LOG_ALERT;
    }
    return LOG_NOTICE;
}

QByteArray formatBody(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    return QByteArray("[") + levelName(type) + "] [" +
           (context.category ? context.category : "default") + "] " +
           (context.file ? context.file : "") + ':' + QByteArray::number(context.line) + ' ' +
           (context.function ? context.function : "") + " - " + message.toUtf8();
}

// A file that the rotation left in place is tried again only once it has
// grown by the bound once more, not at every line.
void setRotationPoint(LogState &s)
{
    s.rotateAtBytes = s.fileBytes < s.maxFileBytes ? s.maxFileBytes : s.fileBytes + s.maxFileBytes;
}

QString defaultLogFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QLatin1Char('/') +
           QCoreApplication::applicationName() + QStringLiteral(".log");
}

// Called with the mutex held: must not log through Qt.
void reopenFile(LogState &s)
{
    s.file.close();
    const QString path = s.filePath.isEmpty() ? defaultLogFilePath() : s.filePath;
    QDir().mkpath(QFileInfo(path).absolutePath());
    s.file.setFileName(path);
    // A log shows what the process did; other users have no business there.
    if (!s.file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text,
                     QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup)) {
        const QByteArray note = "cannot open log file " + path.toLocal8Bit() + ": " +
                                s.file.errorString().toLocal8Bit() + '\n';
        if (s.console)
            s.consoleWriter.add(note);
        else
            std::fputs(note.constData(), stderr);
    }
    s.fileBytes = s.file.isOpen() ? s.file.size() : 0;
    setRotationPoint(s);
}

// Called with the mutex held: to every appender, the console only through
// its writer, which never waits on the console.
void writeLine(LogState &s, QtMsgType type, const QByteArray &body)
{
    const QByteArray line =
        QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toUtf8() + ' ' + body + '\n';
    if (s.console)
        s.consoleWriter.add(line);
    if (s.file.isOpen()) {
        s.file.write(line);
        s.file.flush();
        s.fileBytes += line.size();
    }
    if (s.journal)
        ::syslog(syslogPriority(type), "%s", body.constData());
}

// Called with the mutex held.
void rotateIfFull(LogState &s)
{
    if (s.maxFileBytes <= 0 || s.fileBytes < s.rotateAtBytes || !s.rotate)
        return;
    const QString path = s.file.fileName();
    s.file.close();
    const QStringList complaints = s.rotate(path);
    reopenFile(s);
    static const QMessageLogContext rotation(nullptr, 0, nullptr, "default");
    for (const QString &complaint : complaints)
        writeLine(s, QtWarningMsg, formatBody(QtWarningMsg, rotation, complaint));
}

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray body = formatBody(type, context, message);
    LogState &s = state();
    QMutexLocker locker(&s.mutex);
    writeLine(s, type, body);
    if (s.file.isOpen())
        rotateIfFull(s);
    locker.unlock();
    // The process aborts once this returns.
    if (type == QtFatalMsg)
        BLogManager::flushConsole();
}

void flushConsoleAtExit()
{
    BLogManager::flushConsole();
}

void installHandler(LogState &s)
{
    if (!s.handlerInstalled) {
        qInstallMessageHandler(messageHandler);
        s.handlerInstalled = true;
    }
}

} // namespace

void BLogManager::registerConsoleAppender()
{
    LogState &s = state();
    QMutexLocker locker(&s.mutex);
    if (!s.console)
        std::atexit(flushConsoleAtExit);
    s.console = true;
    installHandler(s);
}

void BLogManager::flushConsole()
{
    state().consoleWriter.drain();
}

void BLogManager::setlogFilePath(const QString &path)
{
    LogState &s = state();
    QMutexLocker locker(&s.mutex);
    s.filePath = path;
    if (s.fileRegistered)
        reopenFile(s);
}

void BLogManager::registerFileAppender()
{
    LogState &s = state();
    QMutexLocker locker(&s.mutex);
    if (!s.fileRegistered) {
        s.fileRegistered = true;
        reopenFile(s);
    }
    installHandler(s);
}

void BLogManager::setFileSizeBound(qint64 maxBytes,
                                   const std::function<QStringList(const QString &path)> &rotate)
{
    LogState &s = state();
    QMutexLocker locker(&s.mutex);
    s.maxFileBytes = maxBytes;
    s.rotate = rotate;
    setRotationPoint(s);
}

void BLogManager::registerJournalAppender()
{
    LogState &s = state();
    QMutexLocker locker(&s.mutex);
    if (!s.journal) {
        s.journalIdent = QCoreApplication::applicationName().toUtf8();
        ::openlog(s.journalIdent.isEmpty() ? nullptr : s.journalIdent.constData(), LOG_PID,
                  LOG_DAEMON);
        s.journal = true;
    }
    installHandler(s);
}

QString BLogManager::logFilePath()
{
    LogState &s = state();
    QMutexLocker locker(&s.mutex);
    return s.filePath.isEmpty() ? defaultLogFilePath() : s.filePath;
}

} // namespace Bexa::Core
