#pragma once

class QDBusMessage;

namespace AppStore {

// Frees the values of large messages off the main thread. Qt turns every
// argument of a message into values of its own on its bus thread, and the
// last reference, the event that delivered the message, goes on the main
// thread: freeing an array of millions of texts there keeps the main thread
// from taking the next calls for a tenth of a second or more, while the
// watchdog holds the reading back.
class LargeMessageRelease
{
public:
    // Whether the message's arguments hold more values than
    // BusBounds::kValuesFreedOnMainThread.
    static bool isLarge(const QDBusMessage &message);
    // Keeps message until the event that delivered it is gone, then lets a
    // worker drop it; the main thread keeps nothing of it.
    static void releaseLater(const QDBusMessage &message);
};

} // namespace AppStore
