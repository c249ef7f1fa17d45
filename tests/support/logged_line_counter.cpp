/*
 * Counts logged lines that contain a text through a static Qt message handler, which reaches the
 * live counter through a process-wide atomic pointer and passes every line on to the handler it
 * replaced.
 */
#include "logged_line_counter.h"

namespace {

std::atomic<LoggedLineCounter *> g_counter{nullptr};

} // namespace

LoggedLineCounter::LoggedLineCounter(const QString &text)
    : m_text(text)
{
    m_previous = qInstallMessageHandler(handle);
    g_counter = this;
}

LoggedLineCounter::~LoggedLineCounter()
{
    qInstallMessageHandler(m_previous);
    g_counter = nullptr;
}

void LoggedLineCounter::handle(QtMsgType type, const QMessageLogContext &context,
                               const QString &message)
{
    LoggedLineCounter *counter = g_counter;
    if (!counter)
        return;
    // This is a substring match, so a message that contains the text twice still counts once.
    if (message.contains(counter->m_text))
        ++counter->m_count;
    if (counter->m_previous)
        counter->m_previous(type, context, message);
}
