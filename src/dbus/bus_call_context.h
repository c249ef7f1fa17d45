#pragma once

#include <QDBusConnection>
#include <QDBusMessage>

namespace AppStore {

// The bus call a method of the daemon's object is worked for, as Qt's own
// call context would tell it: the object's calls come to it from
// BusObjectGate, which hands each to its method itself, not through Qt's
// dispatch, so that no call is answered outside the queue's count. Outside
// such a call (a method called in-process) it tells none.
class BusCallContext
{
public:
    bool calledFromDBus() const { return m_call != nullptr; }
    QDBusConnection connection() const;
    const QDBusMessage &message() const;
    // Whoever took the call answers it; the method's return value is not the
    // answer.
    void setDelayedReply(bool delayed) const;
    bool isDelayedReply() const;

    // Makes the call of message on connection the one context tells while
    // it lives.
    class Scope;

protected:
    BusCallContext() = default;
    ~BusCallContext() = default;

private:
    struct Call
    {
        QDBusConnection connection{QString()};
        QDBusMessage message;
        bool delayed = false;
    };
    mutable Call *m_call = nullptr;
};

class BusCallContext::Scope
{
public:
    Scope(const BusCallContext &context, const QDBusConnection &connection,
          const QDBusMessage &message);
    ~Scope();
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

private:
    const BusCallContext &m_context;
    Call m_call;
    Call *m_outer;
};

} // namespace AppStore
