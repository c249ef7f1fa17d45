/*
 * Filters log lines by the caller that caused them. A Scope sets a thread-local pointer to its
 * caller. Once filterLines() has put budgetedLine in front of the previous Qt handler, each
 * non-fatal line written under a Scope goes to admitLine of the one lazily made instance. Under
 * one mutex, admitLine keeps a window per caller: it starts at that caller's first line, admits
 * kLinesPerWindow lines and counts the rest. An expired or forgotten window's count is told as one
 * warning. A single-shot timer on the main thread wakes at the earliest window end with left-out
 * lines.
 */
#include "caller_log_budget.h"

#include "common/daemon_log.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>

namespace AppStore {

namespace {

// Ten lines per caller in each sixty-second window; an eleventh line within the same window is
// counted instead of logged.
constexpr int kLinesPerWindow = 10;
constexpr qint64 kWindowMs = 60 * 1000;
// When 256 windows exist and an unseen caller arrives, expired windows are erased first; if none
// were, that caller's lines share the kOtherSenders window.
constexpr int kMaxSenders = 256;
const QString kOtherSenders = QStringLiteral("other callers");

// The caller the lines of this thread are caused by, if any; and whether the
// thread is writing the budget's own lines, which no budget holds back.
thread_local const QString *causedBy = nullptr;
thread_local bool telling = false;
// Whether this thread is in the handler: Qt writes a line logged from there
// straight to stderr, past the handler and the log files.
thread_local bool inHandler = false;
// The handler that was in place before filterLines(); admitted lines, and count lines told from
// inside the handler, are passed to it.
QtMessageHandler handlerBehind = nullptr;
// Set once by filterLines(); admit() reads it to know whether a line will also be budgeted by the
// handler as it is written.
std::atomic<bool> filtering{false};

} // namespace

void CallerLogBudget::budgetedLine(QtMsgType type, const QMessageLogContext &context,
                                   const QString &message)
{
    // Fatal lines, lines outside any Scope and the budget's own count lines skip the budget and go
    // straight to the previous handler.
    if (type != QtFatalMsg && causedBy && !telling) {
        // Raised around admitLine so that tell(), if it must report counts now, hands them to
        // handlerBehind rather than logging through Qt.
        inHandler = true;
        const bool admitted = LazySingleton<CallerLogBudget>::instance()->admitLine(*causedBy);
        inHandler = false;
        if (!admitted)
            return;
    }
    handlerBehind(type, context, message);
}

// Keeps the enclosing scope's caller so that nested scopes restore it. An empty caller leaves the
// thread's lines unbudgeted while the scope lives.
CallerLogBudget::Scope::Scope(const QString &caller)
    : m_caller(caller)
    , m_outer(causedBy)
{
    // The pointer refers to this Scope's own member, and the destructor restores the outer pointer
    // before that member goes away.
    causedBy = m_caller.isEmpty() ? nullptr : &m_caller;
}

CallerLogBudget::Scope::~Scope()
{
    causedBy = m_outer;
}

QString CallerLogBudget::current()
{
    return causedBy ? *causedBy : QString();
}

void CallerLogBudget::filterLines()
{
    // A second call does nothing; installing again would make handlerBehind point at budgetedLine
    // itself.
    if (filtering.exchange(true))
        return;
    // Qt hands back its default handler when none was installed.
    handlerBehind = qInstallMessageHandler(&CallerLogBudget::budgetedLine);
}

void CallerLogBudget::tellOpenWindows()
{
    CallerLogBudget *budget = LazySingleton<CallerLogBudget>::instance();
    // Counts are gathered under the mutex and told after it is released, because telling writes
    // lines that re-enter the handler. The windows stay; only their counts are reset.
    QList<LeftOut> told;
    {
        QMutexLocker locker(&budget->m_mutex);
        for (auto it = budget->m_windows.begin(); it != budget->m_windows.end(); ++it) {
            if (it->leftOut > 0)
                told.append({it.key(), it->leftOut});
            it->leftOut = 0;
        }
    }
    tell(told);
}

CallerLogBudget::CallerLogBudget()
    : m_timer(new QTimer(this))
{
    m_clock.start();
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &CallerLogBudget::closeWindowsOver);
    // The first caller's line may come from a worker; the count lines are
    // timed by the main thread's loop.
    if (QCoreApplication *app = QCoreApplication::instance())
        moveToThread(app->thread());
}

bool CallerLogBudget::admit(const QString &caller)
{
    if (caller.isEmpty())
        return true;
    // The line will be budgeted as it is written.
    if (filtering && causedBy && *causedBy == caller && !telling)
        return true;
    return LazySingleton<CallerLogBudget>::instance()->admitLine(caller);
}

bool CallerLogBudget::admitLine(const QString &sender)
{
    QList<LeftOut> told;
    bool admitted = false;
    qint64 windowEnd = -1;
    {
        QMutexLocker locker(&m_mutex);
        const qint64 now = m_clock.elapsed();
        if (!m_windows.contains(sender) && m_windows.size() >= kMaxSenders)
            told = forgetWindowsOver(now);
        const QString key =
            m_windows.contains(sender) || m_windows.size() < kMaxSenders ? sender : kOtherSenders;
        auto it = m_windows.find(key);
        if (it == m_windows.end())
            it = m_windows.insert(key, Window{now, 0, 0});
        Window &window = *it;
        // Windows expire lazily. The first line after sixty seconds reports the old count and
        // restarts the window at now.
        if (now - window.startMs >= kWindowMs) {
            if (window.leftOut > 0)
                told.append({key, window.leftOut});
            window = Window{now, 0, 0};
        }
        admitted = window.logged < kLinesPerWindow;
        if (admitted)
            ++window.logged;
        else if (++window.leftOut == 1)
            windowEnd = window.startMs + kWindowMs;
    }
    tell(told);
    if (windowEnd >= 0)
        wakeAt(windowEnd);
    return admitted;
}

// Erases each window whose minute is over and returns the non-zero counts; windows still running
// are kept.
QList<CallerLogBudget::LeftOut> CallerLogBudget::forgetWindowsOver(qint64 nowMs)
{
    QList<LeftOut> told;
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        if (nowMs - it->startMs < kWindowMs) {
            ++it;
            continue;
        }
        if (it->leftOut > 0)
            told.append({it.key(), it->leftOut});
        it = m_windows.erase(it);
    }
    return told;
}

void CallerLogBudget::closeWindowsOver()
{
    QList<LeftOut> told;
    qint64 nextEnd = -1;
    {
        QMutexLocker locker(&m_mutex);
        told = forgetWindowsOver(m_clock.elapsed());
        // Finds the earliest end among windows that still hold left-out lines; windows with none
        // need no wake-up.
        for (const Window &window : std::as_const(m_windows)) {
            if (window.leftOut > 0 && (nextEnd < 0 || window.startMs + kWindowMs < nextEnd))
                nextEnd = window.startMs + kWindowMs;
        }
    }
    tell(told);
    if (nextEnd >= 0)
        wakeAt(nextEnd);
}

void CallerLogBudget::wakeAt(qint64 atMs)
{
    // The timer lives on the main thread (see the constructor), so a call from another thread is
    // queued there.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, atMs] { wakeAt(atMs); }, Qt::QueuedConnection);
        return;
    }
    // Clamped at zero, so an end that is already past fires at once. Example: end 60000 with the
    // clock at 61200 gives a wait of 0.
    const int waitMs = static_cast<int>(std::max<qint64>(0, atMs - m_clock.elapsed()));
    // A pending earlier wake-up is kept and a later one is pulled in, so the timer holds the
    // earliest end.
    if (!m_timer->isActive() || m_timer->remainingTime() > waitMs)
        m_timer->start(waitMs);
}

void CallerLogBudget::tell(const QList<LeftOut> &leftOut)
{
    // Saved and restored so that a nested call leaves the flag as it found it; while it is set,
    // budgetedLine passes the count lines unbudgeted.
    const bool outer = telling;
    telling = true;
    for (const LeftOut &entry : leftOut) {
        const QString line = QStringLiteral("Left out %1 lines caused by %2 within a minute")
                                 .arg(entry.count)
                                 .arg(entry.sender);
        // Inside the handler, a line logged through Qt would bypass the log files. The line goes
        // to the previous handler instead, with a context naming the daemon's category.
        if (inHandler) {
            const QMessageLogContext context(__FILE__, __LINE__, Q_FUNC_INFO,
                                             daemonLogCategory().categoryName());
            handlerBehind(QtWarningMsg, context, line);
        } else {
            qCWarning(daemonLogCategory).noquote() << line;
        }
    }
    telling = outer;
}

} // namespace AppStore
