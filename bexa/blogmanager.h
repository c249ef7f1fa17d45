#pragma once

#include <QString>

#include <functional>

namespace Bexa::Core {

// Routes every Qt log message that passes the logging rules to the registered
// appenders, one line each:
// "<ISO time with ms> [<Level>] [<category>] <file>:<line> <function> - <message>".
// The first registration installs the process's message handler.
class BLogManager
{
public:
    // Standard error, written by a thread of its own so that a console that
    // takes no output holds up no thread that logs; past a bound, lines are
    // dropped and counted there. What is left is written at exit, waiting for
    // the console a bounded time.
    static void registerConsoleAppender();
    // Writes what the console appender still holds, waiting for the console
    // at most a few seconds: before the process ends without exit().
    static void flushConsole();
    // Before or after registerFileAppender; a later call moves the log on.
    static void setlogFilePath(const QString &path);
    // Appends to logFilePath(), creating its directories.
    static void registerFileAppender();
    // Once the file has grown to maxBytes, it is closed and handed to rotate,
    // which may move it aside; lines then go to a file opened afresh at the
    // same path. rotate runs with the appenders locked and must not log
    // through Qt: what went wrong it returns, and each becomes a warning line
    // of the log once the file is open again. A file that rotate left in
    // place is tried again once it has grown by maxBytes more. 0 turns the
    // bound off.
    static void setFileSizeBound(qint64 maxBytes,
                                 const std::function<QStringList(const QString &path)> &rotate);
    // syslog(3), with the application name as ident.
    static void registerJournalAppender();
    // The path set, or "<cache location>/<application name>.log".
    static QString logFilePath();
};

} // namespace Bexa::Core
