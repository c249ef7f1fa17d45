/*
 * Runs a helper server under setpriv with a parent-death signal, through a ProcessRunner that is
 * made, used and deleted only on a private QThread. Every touch of the runner (start, kill,
 * status, pid, signal) goes through onServerThread, which queues a lambda onto that thread and
 * blocks until it has run. The server's first stdout line is stored under m_mutex and marks it as
 * ready. stop() tears down in a fixed order: kill and delete the runner on its thread, then quit
 * and join the thread, then drop the context object.
 */
#include "server_process.h"

#include "test_env.h"
#include "utils/process_runner.h"

#include <QThread>

#include <csignal>

namespace {

constexpr int kReadyTimeoutMs = 15000;
// Longer than any test may run: the test ends its servers itself.
constexpr int kLifetimeMs = 60 * 60 * 1000;
constexpr int kPortAttempts = 5;

} // namespace

ServerProcess::ServerProcess() = default;

ServerProcess::~ServerProcess()
{
    stop();
}

void ServerProcess::onServerThread(const std::function<void()> &work) const
{
    // BlockingQueuedConnection deadlocks when called from m_thread itself, so callers run only on
    // other threads, and only while m_context exists, which is why each caller checks m_thread
    // first.
    QMetaObject::invokeMethod(m_context.get(), work, Qt::BlockingQueuedConnection);
}

bool ServerProcess::start(const QString &program, const QStringList &arguments,
                          const QStringList &environment)
{
    // A running server is ended first, so calling start twice replaces it instead of leaving a
    // thread behind.
    stop();
    m_error.clear();
    m_thread = std::make_unique<QThread>();
    m_context = std::make_unique<QObject>();
    m_context->moveToThread(m_thread.get());
    m_thread->start();

    AppStore::ProcessSpec spec;
    // setpriv sets the parent-death signal and then runs the real program; everything after -- is
    // passed to it unchanged.
    spec.program = QStringLiteral("setpriv");
    spec.arguments = QStringList{QStringLiteral("--pdeathsig"), QStringLiteral("TERM"),
                                 QStringLiteral("--"), program} +
                     arguments;
    spec.environmentMode = AppStore::ProcessSpec::Environment::Extend;
    spec.environment = environment;
    spec.timeoutMs = kLifetimeMs;
    bool started = false;
    onServerThread([&] {
        // Made inside the lambda so that the runner belongs to m_thread, where its output signals
        // are handled without waiting for the test's thread.
        m_runner = new AppStore::ProcessRunner;
        QObject::connect(m_runner, &AppStore::ProcessRunner::standardOutputLine, m_runner,
                         [this](const QString &line) {
                             const QMutexLocker lock(&m_mutex);
                             // Only the first line is kept; later lines leave m_readyLine as it
                             // is.
                             if (m_readyLine.isEmpty())
                                 m_readyLine = line;
                         });
        started = m_runner->start(spec);
        if (!started)
            m_error = program + QStringLiteral(": ") + m_runner->result().errorString;
    });
    if (!started) {
        stop();
        return false;
    }
    // A server that exits at once ends this wait through !isRunning() instead of taking the full
    // 15 s.
    TestEnv::waitFor([this] { return !readyLine().isEmpty() || !isRunning(); }, kReadyTimeoutMs);
    // Both conditions are checked again, so a server that printed a line and then died still
    // counts as a failure.
    if (!readyLine().isEmpty() && isRunning())
        return true;
    // Read on the server thread, because m_runner may be touched only there; the stop() that
    // follows deletes it.
    onServerThread([&] {
        m_error = program + QStringLiteral(" did not get ready: ") +
                  m_runner->result().errorText().trimmed();
    });
    stop();
    return false;
}

bool ServerProcess::startOnFreePort(const QString &program,
                                    const std::function<QStringList(quint16)> &argumentsForPort,
                                    const QStringList &environment)
{
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        // The port is free only when it is checked, and another process may bind it first; a
        // failed start then simply tries another, up to kPortAttempts times, and port 0 means no
        // port could be found.
        const quint16 port = TestEnv::freeTcpPort();
        if (port != 0 && start(program, argumentsForPort(port), environment)) {
            // Set after start(), because start() calls stop(), which resets m_port to 0.
            m_port = port;
            return true;
        }
    }
    return false;
}

void ServerProcess::stop()
{
    if (m_thread) {
        onServerThread([this] {
            if (m_runner) {
                // waitForFinished reaps the child before the runner goes, so its id is not reused
                // while something might still signal it.
                m_runner->kill();
                m_runner->waitForFinished();
                delete m_runner;
                m_runner = nullptr;
            }
        });
        // The thread is joined before m_context is reset, so no queued work can reach a deleted
        // context.
        m_thread->quit();
        m_thread->wait();
        m_context.reset();
        m_thread.reset();
    }
    // Cleared even when no thread ever ran, so readyLine() and port() report nothing after any
    // stop.
    const QMutexLocker lock(&m_mutex);
    m_readyLine.clear();
    m_port = 0;
}

bool ServerProcess::isRunning() const
{
    bool running = false;
    if (m_thread)
        onServerThread([&] { running = m_runner && m_runner->isRunning(); });
    return running;
}

qint64 ServerProcess::processId() const
{
    qint64 pid = -1;
    if (m_thread)
        onServerThread([&] {
            if (m_runner && m_runner->isRunning())
                pid = m_runner->processId();
        });
    return pid;
}

bool ServerProcess::signal(int sig) const
{
    bool sent = false;
    // On the thread that reaps the server: its id is not given to another
    // process in between.
    if (m_thread)
        onServerThread([&] {
            sent = m_runner && m_runner->isRunning() && m_runner->processId() > 0 &&
                   ::kill(pid_t(m_runner->processId()), sig) == 0;
        });
    return sent;
}

QString ServerProcess::readyLine() const
{
    const QMutexLocker lock(&m_mutex);
    return m_readyLine;
}
