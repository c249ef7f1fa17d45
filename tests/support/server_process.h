#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QThread;

namespace AppStore {
class ProcessRunner;
}

// A helper server (bus daemon, web server) running for the length of a test.
//
// The server counts as ready once it printed its first line on stdout, so
// every server used here prints one after it is listening. Its output is read
// on a thread of its own, never held up by the test's: a server that writes
// much (a bus telling of every call it refuses) would otherwise stop, for all
// its clients, each time the test waits in a blocking call. It gets the
// parent-death signal, so a crashed test leaves nothing running behind; the
// signal follows the thread that started it, the server's own, which ends
// only once the server has.
class ServerProcess
{
public:
    ServerProcess();
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    bool start(const QString &program, const QStringList &arguments,
               const QStringList &environment = {});
    // Picks a free port on 127.0.0.1 for argumentsForPort and tries again
    // with another when the server could not bind it.
    bool startOnFreePort(const QString &program,
                         const std::function<QStringList(quint16)> &argumentsForPort,
                         const QStringList &environment = {});
    void stop();

    bool isRunning() const;
    // -1 when it does not run.
    qint64 processId() const;
    // Sends sig to the server while it runs; false when nothing was sent.
    bool signal(int sig) const;
    QString readyLine() const;
    quint16 port() const { return m_port; }
    // Why start() failed, with the server's own error output.
    QString errorString() const { return m_error; }

private:
    // Runs work on the server's thread, where its runner lives, and waits.
    void onServerThread(const std::function<void()> &work) const;

    std::unique_ptr<QThread> m_thread;
    std::unique_ptr<QObject> m_context;
    // Created, used and deleted on m_thread only.
    AppStore::ProcessRunner *m_runner = nullptr;
    mutable QMutex m_mutex;
    QString m_readyLine;
    QString m_error;
    quint16 m_port = 0;
};
