#include "termination_signal_notifier.h"

#include "common/daemon_log.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Read by the signal handler; an int that a single load reads whole.
volatile std::sig_atomic_t g_writeFd = -1;

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kStopSignals)
        sigaddset(&set, signal);
    return set;
}

void onTerminationSignal(int signal)
{
    const int savedErrno = errno;
    const int fd = g_writeFd;
    if (fd >= 0) {
        // The number tells the log which one it was; a full pipe already
        // holds a pending request.
        const char byte = char(signal);
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

} // namespace

void TerminationSignalNotifier::holdBack()
{
    const sigset_t set = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationSignalNotifier::TerminationSignalNotifier(QObject *parent)
    : QObject(parent)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        qCWarning(daemonLogCategory) << "no pipe for SIGTERM:" << qt_error_string(errno);
    } else {
        m_readFd = fds[0];
        m_writeFd = fds[1];
        g_writeFd = m_writeFd;
        m_notifier = new QSocketNotifier(m_readFd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this,
                &TerminationSignalNotifier::onReadable);

        struct sigaction action = {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        // Interrupted system calls of other threads carry on.
        action.sa_flags = SA_RESTART;
        for (const int signal : kStopSignals)
            ::sigaction(signal, &action, nullptr);
    }
    // A signal held back during start-up reaches the handler now, on this
    // thread: the threads started meanwhile keep holding them back.
    const sigset_t set = stopSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

TerminationSignalNotifier::~TerminationSignalNotifier()
{
    for (const int signal : kStopSignals)
        ::signal(signal, SIG_IGN);
    if (!m_notifier)
        return;
    g_writeFd = -1;
    delete m_notifier;
    ::close(m_readFd);
    ::close(m_writeFd);
}

void TerminationSignalNotifier::onReadable()
{
    char bytes[64];
    int signal = 0;
    for (ssize_t got; (got = ::read(m_readFd, bytes, sizeof bytes)) > 0;)
        signal = signal ? signal : bytes[0];
    const char *name = sigabbrev_np(signal);
    if (!name)
        return;
    const QByteArray which = QByteArray("SIG") + name;
    if (m_requested) {
        qCInfo(daemonLogCategory).noquote() << which << "again: already stopping";
        return;
    }
    m_requested = true;
    qCInfo(daemonLogCategory).noquote() << QByteArray(which + ": stopping");
    emit terminationRequested();
}
