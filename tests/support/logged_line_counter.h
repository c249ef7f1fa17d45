#pragma once

#include <QString>
#include <QtGlobal>

#include <atomic>

// Counts the lines this process logs, from any thread, that contain a text,
// while it lives: a case waits for a line its road leads to. Each line still
// goes on to the handler before it, the test's. One at a time.
class LoggedLineCounter
{
public:
    explicit LoggedLineCounter(const QString &text);
    ~LoggedLineCounter();
    LoggedLineCounter(const LoggedLineCounter &) = delete;
    LoggedLineCounter &operator=(const LoggedLineCounter &) = delete;

    int count() const { return m_count; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message);

    const QString m_text;
    std::atomic<int> m_count{0};
    QtMessageHandler m_previous = nullptr;
};
