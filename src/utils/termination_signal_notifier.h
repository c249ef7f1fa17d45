#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, the service manager's stop request, into a Qt signal on the
// thread that creates the object (the main thread). The handler only writes
// one byte into a pipe, which is all a signal handler may safely do; a
// notifier on the other end of the pipe emits terminationRequested() from the
// event loop. One object at a time, made for a process's last run of its
// event loop: once it goes, SIGTERM stays ignored to the process's end, since
// the stop it stands for has begun (or is done) and the signal's default
// action would end the process with another status than the one it tells.
class TerminationSignalNotifier : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignalNotifier(QObject *parent = nullptr);
    ~TerminationSignalNotifier() override;

    // false when the pipe could not be made: SIGTERM then keeps its default
    // action.
    bool isActive() const { return m_notifier != nullptr; }

Q_SIGNALS:
    // Once, at the first SIGTERM; later ones are logged and dropped.
    void terminationRequested();

private:
    void onReadable();

    int m_readFd = -1;
    int m_writeFd = -1;
    QSocketNotifier *m_notifier = nullptr;
    bool m_requested = false;
};
