#pragma once

#include "dbus/broadcast_hold.h"
#include "dbus/broadcast_intake.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QTimer>

#include <memory>
#include <set>

class QMetaObject;

namespace AppStore {

// The bus signals of the daemon's object leave through here, on the bus
// thread, instead of straight from Qt's relay: what the daemon has queued for
// the bus, and what the bus holds of its broadcasts, stay bounded whoever
// listens. While the connection has more than
// BusBounds::kMaxOutgoingBroadcastBytes queued, or the bus holds too much of
// the broadcasts for listeners that do not read (BroadcastHold), broadcasts
// wait here. Announcements wait first, a task's start and end, the system
// notices and the dpkg hook's reports only past a larger hold, so that every
// listener that reads still hears them while one that does not stays: the
// signals stay those peers know, each sent once. Each broadcast is its
// requester's (BroadcastIntake::Cause): the task events of requesters other
// than root and the daemon wait first, so that root's and the daemon's own
// are heard while another requester's loop waits. News of a request that
// made no task (BroadcastIntake::AboutNoTask) is an announcement of its
// requester and package, whatever its signal: a caller's loop of it
// replaces itself and never takes the room of others' tasks. A waiting
// announcement is replaced by a later one that tells the same thing anew
// (the same package's progress, the same node's value, a state's current
// value), and a task's start or end replaces what still waits of that task,
// so that none tells an older state after it; beyond
// BusBounds::kMaxWaitingBroadcasts of a kind, the oldest of the requester
// with the most of that kind waiting is dropped, a task's event each with a
// line of whose it was within that requester's budget. They go out once
// there is room, each requester's task events in the order they came, no
// announcement before a task's event that came earlier.
// Replies never wait here. The log tells when broadcasts begin to wait and
// when they flow again.
class BroadcastOutbox : public QObject
{
    Q_OBJECT
public:
    // Takes over the signals Qt relays for object, registered on connection
    // at path with the given interface, their bytes told to hold; false
    // (logged) when Qt's relay was not found, which then stays in place.
    static bool takeOver(const QDBusConnection &connection, QObject *object, const QString &path,
                         const QString &interface, std::shared_ptr<BroadcastHold> hold);

    // A signal of the object, on the bus thread, with the cause its
    // emitter told.
    void relay(const QMetaObject *metaObject, int signalIndex, const QVariantList &arguments,
               const BroadcastIntake::Cause &cause);

private:
    using Kind = BroadcastHold::Kind;
    struct Waiting
    {
        Kind kind = Kind::Announcement;
        // What an announcement tells; none for a task's events, which are
        // never replaced.
        QString key;
        // The task it tells of, if it does: its requester's id and package.
        QString task;
        // Whose request it tells of (BroadcastIntake::Cause).
        QString requester;
        QDBusMessage message;
    };
    using Place = QMap<quint64, Waiting>::iterator;

    BroadcastOutbox(const QDBusConnection &connection, const QString &path,
                    const QString &interface, std::shared_ptr<BroadcastHold> hold, QObject *parent);

    bool hasRoom(Kind kind, const QString &requester) const;
    void send(const QDBusMessage &message);
    void hold(Waiting waiting);
    // The requester with the most broadcasts of kind waiting, counting one
    // more of newcomer's: the first to pay when they are too many.
    QString mostWaiting(Kind kind, const QString &newcomer) const;
    bool hasWaiting(Kind kind, const QString &requester) const;
    // Takes a broadcast out of the order; the next place.
    Place forget(Place place);
    // The waiting announcement about key, or what still waits of task,
    // which a later broadcast tells anew.
    void replace(const QString &key);
    void replaceWhatWaitsOf(const QString &task);
    void dropTaskEvent(const Waiting &event);
    void flush();
    void beginToWait();
    void flowAgain();

    QDBusConnection m_connection;
    QString m_path;
    QString m_interface;
    std::shared_ptr<BroadcastHold> m_hold;
    // The broadcasts waiting, in the order they are to leave, and the place
    // of each announcement in that order by what it tells.
    QMap<quint64, Waiting> m_waiting;
    QHash<QString, quint64> m_waitingPlace;
    int m_waitingTaskEvents = 0;
    // The places of what waits by requester, announcements' and task
    // events' apart.
    QHash<QString, std::set<quint64>> m_placesOfRequester[2];
    quint64 m_lastPlace = 0;
    // Since broadcasts began to wait, how long; since the log last told it,
    // how many were replaced or dropped.
    QElapsedTimer m_waitingSince;
    bool m_dropsTold = false;
    int m_replaced = 0;
    int m_dropped = 0;
    int m_droppedTaskEvents = 0;
    QTimer m_flush;
};

} // namespace AppStore
