#pragma once

#include <QDBusContext>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

class QDBusConnection;

namespace AppStore {

// Tells which callers have left the bus, as the bus daemon announces it: a
// unique name that lost its owner is a connection gone for good, never to
// be given to another. One match rule on each connection watched covers
// every caller, and only names that lost their owner come: the system bus
// bounds the match rules a connection may have, so none is added per
// caller. Only the bus daemon's own word counts; the same signal from a
// peer is not heeded.
class SenderDepartures : public QObject, protected QDBusContext
{
    Q_OBJECT
public:
    using Left = std::function<void(const QDBusConnection &connection, const QString &sender)>;

    explicit SenderDepartures(Left left, QObject *parent = nullptr);

    // Watches connection from now on; once per connection name.
    void watch(const QDBusConnection &connection);

private Q_SLOTS:
    void ownerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);

private:
    Left m_left;
    QSet<QString> m_watched;
};

} // namespace AppStore
