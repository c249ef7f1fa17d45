/*
 * Reaches through a Qt bus connection to the underlying libdbus connection to set or read its
 * receive bounds and outgoing queue size. Each accessor does nothing, or returns 0, when the
 * connection is closed. limitConnection ties the parts together: it sets the byte bound and raises
 * the process's open-file limit. From what that raise leaves, it sizes the descriptor bound and
 * works out how many calls may be held at once.
 */
#include "bus_connection_limits.h"

#include "common/daemon_log.h"
#include "dbus/bus_bounds.h"
#include "utils/process_runner.h"

#include <QDBusConnection>

#include <dbus/dbus.h>

#include <climits>
#include <limits>
#include <sys/resource.h>

namespace AppStore {

namespace {

DBusConnection *libraryConnection(const QDBusConnection &connection)
{
    // internalPointer is cast only while connected; a closed connection yields null, which every
    // caller checks before use.
    return connection.isConnected() ? static_cast<DBusConnection *>(connection.internalPointer())
                                    : nullptr;
}

} // namespace

void BusConnectionLimits::setReceiveLimit(const QDBusConnection &connection, qint64 bytes)
{
    if (DBusConnection *bus = libraryConnection(connection))
        dbus_connection_set_max_received_size(bus, static_cast<long>(bytes));
}

qint64 BusConnectionLimits::receiveLimit(const QDBusConnection &connection)
{
    DBusConnection *bus = libraryConnection(connection);
    return bus ? dbus_connection_get_max_received_size(bus) : 0;
}

void BusConnectionLimits::setReceiveFileLimit(const QDBusConnection &connection, qint64 files)
{
    if (DBusConnection *bus = libraryConnection(connection))
        dbus_connection_set_max_received_unix_fds(bus, static_cast<long>(files));
}

qint64 BusConnectionLimits::raiseOpenFileLimit()
{
    struct rlimit files = {};
    // Returns 0 when the current limit cannot be read.
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return 0;
    if (files.rlim_cur < files.rlim_max) {
        // The tools the daemon runs start with the limit it was given.
        ProcessRunner::setChildFileLimit(files.rlim_cur);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        ::getrlimit(RLIMIT_NOFILE, &files);
    }
    // An unlimited soft limit maps to the largest qint64 instead of the raw RLIM_INFINITY value.
    return files.rlim_cur == RLIM_INFINITY ? std::numeric_limits<qint64>::max()
                                           : static_cast<qint64>(files.rlim_cur);
}

qint64 BusConnectionLimits::outgoingBytes(const QDBusConnection &connection)
{
    DBusConnection *bus = libraryConnection(connection);
    return bus ? dbus_connection_get_outgoing_size(bus) : 0;
}

int BusConnectionLimits::limitConnection(const QDBusConnection &connection)
{
    setReceiveLimit(connection, BusBounds::kReceiveLimit);
    // Descriptors the daemon needs for itself are subtracted from the budget callers may fill.
    const qint64 files = raiseOpenFileLimit() - BusBounds::kFilesOfItsOwn;
    // Never set below kFilesOfItsOwn, even when the raised limit leaves less than that.
    setReceiveFileLimit(connection, qMax<qint64>(files, BusBounds::kFilesOfItsOwn));
    // Each held call may keep up to kMaxFilesPerMessage descriptors open, so the budget divided by
    // it, rounded down, is how many calls fit.
    const qint64 heldCalls = files / BusBounds::kMaxFilesPerMessage;
    if (heldCalls < BusBounds::kMaxCallsPerUser)
        qCWarning(daemonLogCategory) << "Only" << qMax<qint64>(heldCalls, 1)
                                     << "calls may be held in all: the open-file limit is low";
    // Clamped to int, since an unlimited open-file limit makes the quotient far larger than
    // INT_MAX.
    return int(qMin<qint64>(heldCalls, INT_MAX));
}

} // namespace AppStore
