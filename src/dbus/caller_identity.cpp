/*
 * Learns who sent a bus message and who sits at the seat by asking the bus daemon and the login
 * manager without blocking. ask sends GetConnectionCredentials; on the reply, fromCredentials
 * parses the pid and uid, remembers the uid in a mutex-guarded cache that knownUserOf reads, then
 * reads the process's program and checks it against the allow-list. askActiveSeatUser chains two
 * property questions: seat0's active session, then that session's user.
 */
#include "caller_identity.h"

#include "bus_bounds.h"
#include "caller_check.h"

#include "common/daemon_log.h"
#include "utils/caller_log_budget.h"
#include "utils/login_session_refs.h"
#include "utils/service_bus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QVariantMap>

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace AppStore {

namespace {

// The kernel ends the link target with this suffix when the program's file was removed after the
// process started.
const QString kDeletedSuffix = QStringLiteral(" (deleted)");
const QString kLogin1 = QStringLiteral("org.freedesktop.login1");

QDBusMessage credentialsQuery(const QString &sender)
{
    QDBusMessage query = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionCredentials"));
    query << sender;
    return query;
}

QDBusMessage loginPropertyQuery(const QString &path, const QString &interface, const QString &name)
{
    QDBusMessage query = QDBusMessage::createMethodCall(
        kLogin1, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    query << interface << name;
    return query;
}

// A structure-typed property of the login manager; false unless the value has
// exactly the signature the reader expects.
template<typename T>
bool readLoginProperty(const QDBusMessage &reply, const char *signature, T &target)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    // Get wraps the property in a variant; a structure arrives inside it as a QDBusArgument still
    // to be read, and any other type is refused.
    const QVariant value = qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
    if (value.metaType() != QMetaType::fromType<QDBusArgument>())
        return false;
    const QDBusArgument argument = value.value<QDBusArgument>();
    // The signature must match exactly, so a value of another shape is never read into target.
    if (argument.currentSignature() != QLatin1String(signature))
        return false;
    argument >> target;
    return true;
}

void askAside(const QDBusConnection &connection, const QDBusMessage &query, QObject *context,
              const std::function<void(const QDBusMessage &)> &answer)
{
    ServiceBus::ask(connection, query, BusBounds::kCallerQuestionTimeoutMs, context, answer);
}

// Two paths name the same file (or namespace): stat follows the links of
// /proc to what they stand for, whichever namespace the process is in.
bool isSameFile(const QString &first, const QString &second)
{
    struct stat a = {};
    struct stat b = {};
    // Both paths must stat; the same device and inode mean the same file.
    return ::stat(QFile::encodeName(first).constData(), &a) == 0 &&
           ::stat(QFile::encodeName(second).constData(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

bool sharesDaemonNamespaces(uint pid)
{
    // The mount and the user namespace must both match; a process in a namespace of its own could
    // show another file at an allow-listed path.
    for (const char *kind : {"mnt", "user"}) {
        const QString name = QLatin1String(kind);
        if (!isSameFile(QStringLiteral("/proc/%1/ns/").arg(pid) + name,
                        QStringLiteral("/proc/self/ns/") + name))
            return false;
    }
    return true;
}

} // namespace

const QStringList &CallerIdentity::allowedExecutables()
{
    // Matched exactly and case-sensitively against the link target, so a path spelled another way
    // is not on the list.
    static const QStringList list{
        QStringLiteral("/usr/bin/tarnwick-client"),
        QStringLiteral("/usr/bin/dremly"),
        QStringLiteral("/usr/bin/ostra-control-center"),
        QStringLiteral("/usr/bin/ostra-lock"),
        QStringLiteral("/usr/bin/wardlet"),
        QStringLiteral("/usr/share/quillon"),
    };
    return list;
}

// The bus daemon fixes a connection's user when it connects and never gives
// its unique name to another connection: one question per connection is
// enough to sort calls by user. Admission asks afresh for each call, so that
// a caller gone meanwhile is not taken for the process that may now have its
// pid.
namespace {

QMutex userCacheMutex;
QHash<QString, uid_t> userCache;

QString userCacheKey(const QDBusConnection &connection, const QString &sender)
{
    // The connection's name, its own unique name and the sender are joined by newlines, so one
    // sender name seen on two connections keeps two entries.
    return connection.name() + u'\n' + connection.baseService() + u'\n' + sender;
}

} // namespace

bool CallerIdentity::knownUserOf(const QDBusConnection &connection, const QString &sender,
                                 uid_t &uid)
{
    QMutexLocker locker(&userCacheMutex);
    const auto known = userCache.constFind(userCacheKey(connection, sender));
    if (known == userCache.cend())
        return false;
    uid = *known;
    return true;
}

void CallerIdentity::rememberUser(const QDBusConnection &connection, const QString &sender,
                                  uid_t uid)
{
    QMutexLocker locker(&userCacheMutex);
    // Names of connections long gone are forgotten in one sweep.
    if (userCache.size() >= BusBounds::kMaxRememberedSenders)
        userCache.clear();
    userCache.insert(userCacheKey(connection, sender), uid);
}

QDBusConnection CallerIdentity::questionsConnection(const QDBusConnection &connection)
{
    // A connection of a test's own is asked on.
    return connection.name() == QDBusConnection::systemBus().name() ? ServiceBus::connection()
                                                                    : connection;
}

void CallerIdentity::ask(const QDBusConnection &connection, const QString &sender, QObject *context,
                         const IdentityAnswer &answer)
{
    // The connection the call came on, not the questions one, is kept, so the remembered uid is
    // keyed by it.
    askAside(questionsConnection(connection), credentialsQuery(sender), context,
             [connection, sender, answer](const QDBusMessage &reply) {
                 answer(fromCredentials(connection, sender, reply));
             });
}

void CallerIdentity::askActiveSeatUser(const QDBusConnection &connection, QObject *context,
                                       const SeatAnswer &answer)
{
    registerLoginSessionRefTypes();
    const QDBusConnection questions = questionsConnection(connection);
    const QDBusMessage seatQuery = loginPropertyQuery(
        QStringLiteral("/org/freedesktop/login1/seat/seat0"),
        QStringLiteral("org.freedesktop.login1.Seat"), QStringLiteral("ActiveSession"));
    askAside(questions, seatQuery, context,
             [questions, context, answer](const QDBusMessage &reply) {
                 SessionRef session;
                 // A reply that does not read means the login manager gave no usable answer
                 // (answered false); an empty session id or a path of "/" means it told that
                 // nobody is active (known false, answered true).
                 if (!readLoginProperty(reply, "(so)", session)) {
                     answer(false, 0, false);
                     return;
                 }
                 if (session.id.isEmpty() || session.path.path().isEmpty() ||
                     session.path.path() == QLatin1String("/")) {
                     answer(false, 0, true);
                     return;
                 }
                 const QDBusMessage userQuery = loginPropertyQuery(
                     session.path.path(), QStringLiteral("org.freedesktop.login1.Session"),
                     QStringLiteral("User"));
                 // The user is asked only once the session has come, on the same questions
                 // connection and context.
                 askAside(questions, userQuery, context, [answer](const QDBusMessage &userReply) {
                     UserRef user;
                     if (!readLoginProperty(userReply, "(uo)", user)) {
                         answer(false, 0, false);
                         return;
                     }
                     answer(true, static_cast<uid_t>(user.uid), true);
                 });
             });
}

CallerIdentity CallerIdentity::fromCredentials(const QDBusConnection &connection,
                                               const QString &sender, const QDBusMessage &reply)
{
    CallerIdentity identity;
    // Without a user nothing is remembered and the program is never read, so isKnown and
    // isAllowedExecutable stay false.
    identity.m_hasUser = identity.parseCredentials(sender, reply);
    if (!identity.m_hasUser)
        return identity;
    rememberUser(connection, sender, identity.m_uid);
    identity.m_known = identity.readExecutable();
    identity.m_allowed = identity.runsAllowedExecutable();
    return identity;
}

bool CallerIdentity::parseCredentials(const QString &sender, const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        // NameHasNoOwner marks a sender that left the bus; any other error leaves senderGone
        // false. The warning is logged within the budget of unknown users, since no uid is known
        // yet.
        m_senderGone =
            reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
        if (CallerLogBudget::admit(BusCaller::budgetOfUnknownUsers()))
            qCWarning(daemonLogCategory)
                << "No credentials of the caller" << sender << ":" << reply.errorMessage();
        return false;
    }
    const QVariantMap credentials = qdbus_cast<QVariantMap>(reply.arguments().constFirst());
    const QVariant pid = credentials.value(QStringLiteral("ProcessID"));
    const QVariant uid = credentials.value(QStringLiteral("UnixUserID"));
    // Both values must arrive as uint and the pid must be nonzero; otherwise hasUser stays false
    // and the uid keeps its default of all bits set.
    if (pid.metaType() != QMetaType::fromType<uint>() ||
        uid.metaType() != QMetaType::fromType<uint>() || pid.toUInt() == 0)
        return false;
    m_pid = pid.toUInt();
    m_uid = static_cast<uid_t>(uid.toUInt());
    return true;
}

bool CallerIdentity::readExecutable()
{
    // readlink itself, not a resolved path: the kernel marks a program whose
    // file was removed or replaced after it started, and that mark must stay.
    const QByteArray link = QStringLiteral("/proc/%1/exe").arg(m_pid).toLocal8Bit();
    char target[PATH_MAX + 16];
    const ssize_t length = ::readlink(link.constData(), target, sizeof target - 1);
    // readlink does not end the string with a null, so length bounds it; a target that fills the
    // space offered may have been cut short and is refused.
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof target - 1))
        return false;
    m_executable = QString::fromLocal8Bit(target, length);
    // A program marked as removed is refused, though m_executable keeps the marked path.
    return !m_executable.endsWith(kDeletedSuffix);
}

bool CallerIdentity::runsAllowedExecutable() const
{
    // A listed path alone does not pass: the process must share the daemon's namespaces, and its
    // exe link must stat to the very file at that path, so a copy elsewhere that reads under the
    // same name is refused.
    return m_known && allowedExecutables().contains(m_executable, Qt::CaseSensitive) &&
           sharesDaemonNamespaces(m_pid) &&
           isSameFile(QStringLiteral("/proc/%1/exe").arg(m_pid), m_executable);
}

} // namespace AppStore
