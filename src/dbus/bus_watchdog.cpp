#include "bus_watchdog.h"

#include "common/daemon_log.h"
#include "utils/caller_log_budget.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QEvent>
#include <QSocketNotifier>

namespace AppStore {

namespace {

// A flood may hold the reading back again and again: its lines have a
// budget of their own.
const QString kOwnBudget = QStringLiteral("the bus watchdog");

// The event loop may hold a notifier more than once (it keeps one watch per
// registration): the notifier's own switches on this thread register it
// again after a switch-off from another thread left it watched. Beats take
// away more than one beat's switches can add.
constexpr int kWatchesToClear = 4;

} // namespace

void BusWatchdog::watch(const QDBusConnection &connection, int periodMs)
{
    QDBusConnectionInterface *busSide = connection.interface();
    if (!busSide) {
        qCWarning(daemonLogCategory) << "No bus interface to watch the bus connection by";
        return;
    }
    // The notifiers are children of the object that also owns the
    // connection's bus interface, on the bus thread.
    QMetaObject::invokeMethod(
        busSide, [busSide, periodMs] { new BusWatchdog(busSide->parent(), periodMs); },
        Qt::QueuedConnection);
}

BusWatchdog::BusWatchdog(QObject *connectionObject, int periodMs)
    : QObject(connectionObject)
    , m_seen(std::make_shared<std::atomic<quint64>>(0))
    , m_readsTaken(std::make_shared<std::atomic<quint64>>(0))
    , m_quitting(std::make_shared<std::atomic<bool>>(false))
{
    // Once the main loop has ended, the main thread stops the workers and
    // takes no beat: it is not behind then.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, app,
                [quitting = m_quitting] { quitting->store(true); });
    m_timer.setInterval(periodMs);
    connect(&m_timer, &QTimer::timeout, this, &BusWatchdog::beat);
    m_timer.start();
    m_catchUp.setInterval(BusBounds::kCatchUpLookMs);
    connect(&m_catchUp, &QTimer::timeout, this, &BusWatchdog::readAgainIfCaughtUp);
    countReads();
}

void BusWatchdog::countReads()
{
    const QList<QSocketNotifier *> notifiers =
        parent()->findChildren<QSocketNotifier *>(Qt::FindDirectChildrenOnly);
    // Notifiers the bus library added since are counted from here on; a
    // filter installed again is called once all the same.
    for (QSocketNotifier *notifier : notifiers)
        if (notifier->type() == QSocketNotifier::Read)
            notifier->installEventFilter(this);
}

bool BusWatchdog::eventFilter(QObject *, QEvent *event)
{
    if (event->type() != QEvent::SockAct)
        return false;
    // The mark goes before what this read brings: it stands for the reads
    // before it.
    if (m_reads % BusBounds::kReadsPerMark == 0)
        if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [taken = m_readsTaken, mark = m_reads] { taken->store(mark); },
                Qt::QueuedConnection);
    ++m_reads;
    if (!m_heldBack && m_reads - m_readsTaken->load() > BusBounds::kMaxUntakenReads) {
        holdBack();
        m_catchUp.start();
        resync();
    }
    return false;
}

void BusWatchdog::holdBack()
{
    m_heldBack = true;
    if (m_quitting->load())
        qCDebug(daemonLogCategory) << "Stopping: the bus is not read while the workers end";
    else if (CallerLogBudget::admit(kOwnBudget))
        qCWarning(daemonLogCategory) << "The main thread is behind; the bus is not read meanwhile";
}

bool BusWatchdog::caughtUp() const
{
    return m_beats - m_seen->load() <= 1 &&
           m_reads - m_readsTaken->load() <= BusBounds::kReadsPerMark;
}

void BusWatchdog::readAgainIfCaughtUp()
{
    if (!m_heldBack || !caughtUp())
        return;
    m_heldBack = false;
    m_catchUp.stop();
    if (CallerLogBudget::admit(kOwnBudget))
        qCInfo(daemonLogCategory) << "The main thread has caught up; the bus is read again";
    resync();
}

void BusWatchdog::beat()
{
    const quint64 behind = m_beats - m_seen->load();
    // Before the main thread's loop runs (the start-up work), nothing is
    // held back for the time.
    if (!m_heldBack && behind >= BusBounds::kHeldBackBeats && m_seen->load() > 0)
        holdBack();
    else
        readAgainIfCaughtUp();
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [seen = m_seen, beat = ++m_beats] { seen->store(beat); }, Qt::QueuedConnection);
    countReads();
    resync();
}

void BusWatchdog::resync()
{
    QAbstractEventDispatcher *loop = QAbstractEventDispatcher::instance(thread());
    if (!loop)
        return;
    const QList<QSocketNotifier *> notifiers =
        parent()->findChildren<QSocketNotifier *>(Qt::FindDirectChildrenOnly);
    for (QSocketNotifier *notifier : notifiers) {
        // Held back, the reader is not watched whatever the bus library
        // wants; its wish stays in the notifier for the release.
        const bool watched =
            notifier->isEnabled() && !(m_heldBack && notifier->type() == QSocketNotifier::Read);
        for (int i = 0; i < kWatchesToClear; ++i)
            loop->unregisterSocketNotifier(notifier);
        if (watched)
            loop->registerSocketNotifier(notifier);
    }
}

} // namespace AppStore
