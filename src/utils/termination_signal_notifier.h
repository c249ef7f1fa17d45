#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM (the service manager's stop request), SIGINT and SIGHUP into
// a Qt signal on the thread that creates the object (the main thread): each
// asks for the same stop in order, so that whoever sends it the daemon never
// ends by a signal's default action in the middle of an install. The handler
// only writes one byte into a pipe, which is all a signal handler may safely
// do; a notifier on the other end of the pipe emits terminationRequested()
// from the event loop. One object at a time, made for a process's last run of
// its event loop: once it goes, the signals stay ignored to the process's
// end, since the stop they stand for has begun (or is done) and their default
// action would end the process with another status than the one it tells.
class TerminationSignalNotifier : public QObject
{
    Q_OBJECT
public:
    // Holds the signals back, for the calling thread and every thread it
    // starts from now on, until an object of the class takes them: a stop
    // sent while the daemon starts up waits for it instead of killing it.
    // First thing in main, before any thread exists.
    static void holdBack();

    explicit TerminationSignalNotifier(QObject *parent = nullptr);
    ~TerminationSignalNotifier() override;

    // false when the pipe could not be made: the signals then keep their
    // default action.
    bool isActive() const { return m_notifier != nullptr; }

Q_SIGNALS:
    // Once, at the first of the signals; later ones are logged and dropped.
    void terminationRequested();

private:
    void onReadable();

    int m_readFd = -1;
    int m_writeFd = -1;
    QSocketNotifier *m_notifier = nullptr;
    bool m_requested = false;
};
