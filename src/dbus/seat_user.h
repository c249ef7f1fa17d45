#pragma once

#include <QDBusConnection>

#include <functional>
#include <sys/types.h>

class QObject;

namespace AppStore {

// The user of the seat's active session as the login manager last told it,
// asked without waiting, one question out at a time. A question it leaves
// unanswered, or answers so that the answer does not read, tells nothing:
// who was known to sit at the seat stays so until it answers again, so that
// a slow login manager never takes that user's kept room and place away.
class SeatUser
{
public:
    // Runs once the question is over, whether the login manager told or not.
    using Over = std::function<void()>;

    // Asks on connection, unless a question is out; over runs on context's
    // thread.
    void ask(const QDBusConnection &connection, QObject *context, const Over &over = {});

    bool isAsking() const { return m_asking; }
    // The login manager told at least once who sits at the seat, or that
    // nobody does.
    bool told() const { return m_told; }
    // The last question was answered.
    bool lastAnswered() const { return m_lastAnswered; }
    // Somebody sits there, as last told.
    bool isKnown() const { return m_known; }
    uid_t uid() const { return m_uid; }
    bool is(uid_t uid) const { return m_known && m_uid == uid; }

private:
    bool m_asking = false;
    bool m_told = false;
    bool m_lastAnswered = false;
    bool m_known = false;
    uid_t m_uid = 0;
};

} // namespace AppStore
