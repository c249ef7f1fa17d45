// A stand-in for the store's graphical client: calls one method of the daemon
// on the system bus and prints the answer. Tests copy it to the executable
// path the daemon trusts.
//
//   tarnwick-client [--wait | --send N | --hold|--await|--stop --send N |
//                    --flood[-answered] N SECONDS | --keep K SECONDS]
//                   [--path PATH] <method> [<type>:<value> ...] [--then --send N ...]
//   tarnwick-client --listen | --watch | --signal [BYTES]
//   tarnwick-client --unread|--unasked N MS SECONDS [--path PATH] <method> [s:<value> ...]
//
// A call goes to "/appstore", or PATH.
// Types: s, b (true/false), i, x, as (elements separated by ","), vs (a
// variant holding the text), and sfile
// and asfile, whose value (the one element) is the content of the file named,
// for texts longer than a command line may be; aslines takes the file's lines
// as the elements. With --send it makes the call N times without waiting for
// the answers and exits once they have left; "--then --send N" adds more
// calls behind them on the same connection. With --hold it prints "sent" once
// they have left and keeps its connection until stdin closes, then prints how
// the calls were answered; with --await it does so once every call is
// answered, and with --stop it stops itself (SIGSTOP) once they have left, so
// that nothing reads their answers until it is killed. --flood makes the call up to N times for at
// most SECONDS without asking for answers, as fast as the bus takes them;
// --flood-answered asks for them, with at most 100 calls waiting; --keep
// keeps K calls waiting for their answers for SECONDS, each as long as it
// takes, sending another as soon as one is answered or refused. --listen
// subscribes to the daemon's signals, prints "listening" and stops itself
// (SIGSTOP): a listener that never reads; --watch subscribes to the daemon's
// signals, prints "listening" and then "signal" and the name of each as it
// comes, and "of" and the heads of its first two arguments (then "ends" for
// a progress that ends its stage, "package" and the package of a system
// notice), until it is killed. --signal finds each connection of the daemon's
// process as any user can, prints "connection" and its name, sends each a
// signal of the daemon's interface and one of the network manager's (with
// BYTES also broadcasts one that long as the network manager's news), and
// prints "refused N of M" as the bus took those addressed. With --wait
// it prints "ready" and makes the call only once a line arrives on stdin, so
// that a test can change the world in between. It prints "reply:" and the
// reply's arguments, or "error:" and the error name and message, and exits
// with 0 or 1 (2 for bad usage).
//
// --unread and --unasked make a connection without the bus library, which
// reads nothing once the bus has let it in, so that the bus keeps whatever it
// has for it: they send N calls of method (to "/appstore" or PATH, with the
// texts given, asking for answers with --unread, for none with --unasked)
// every MS ms for SECONDS s
// (one batch when 0), leaving batches out while the bus takes no more, print
// "sent:" with the count the bus took, and keep the connection until stdin
// closes, then print "answers: none read"; both tell when the bus closed the
// connection, if it did.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QStringList>
#include <QTextStream>
#include <QTimer>

#include <QtEndian>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool parseArgument(const QString &text, QVariant &value)
{
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return false;
    const QString type = text.left(colon);
    const QString raw = text.mid(colon + 1);
    bool ok = true;
    if (type == QLatin1String("sfile") || type == QLatin1String("asfile")) {
        QFile file(raw);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QString content = QString::fromUtf8(file.readAll());
        value = type == QLatin1String("sfile") ? QVariant(content) : QVariant(QStringList{content});
    } else if (type == QLatin1String("aslines")) {
        QFile file(raw);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        value = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    } else if (type == QLatin1String("s"))
        value = raw;
    else if (type == QLatin1String("vs"))
        value = QVariant::fromValue(QDBusVariant(raw));
    else if (type == QLatin1String("b"))
        value = (raw == QLatin1String("true"));
    else if (type == QLatin1String("i"))
        value = raw.toInt(&ok);
    else if (type == QLatin1String("x"))
        value = raw.toLongLong(&ok);
    else if (type == QLatin1String("as"))
        value = raw.isEmpty() ? QStringList() : raw.split(QLatin1Char(','));
    else
        return false;
    return ok;
}

QDBusMessage busCall(const QString &method, const QVariantList &arguments = {})
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        method == QLatin1String("Ping") ? QStringLiteral("org.freedesktop.DBus.Peer")
                                        : QStringLiteral("org.freedesktop.DBus"),
        method);
    call.setArguments(arguments);
    return call;
}

// The bus answers in order: once it has answered this, the calls sent before
// it have reached it.
bool pingBus(const QDBusConnection &bus)
{
    return bus.call(busCall(QStringLiteral("Ping")), QDBus::Block, 60000).type() ==
           QDBusMessage::ReplyMessage;
}

// "[--path PATH] <method> [<type>:<value> ...]" from the front of arguments,
// up to "--then".
bool takeCall(QStringList &arguments, QDBusMessage &call)
{
    QString path = QStringLiteral("/appstore");
    if (arguments.size() > 1 && arguments.constFirst() == QLatin1String("--path")) {
        path = arguments.at(1);
        arguments.remove(0, 2);
    }
    if (arguments.isEmpty())
        return false;
    // "org.freedesktop.DBus.Introspectable.Introspect": a method of another
    // interface of the object.
    const QString name = arguments.takeFirst();
    const qsizetype dot = name.lastIndexOf(u'.');
    call = QDBusMessage::createMethodCall(QStringLiteral("com.tarnwick.daemon"), path,
                                          dot < 0 ? QStringLiteral("com.tarnwick.daemon.interface")
                                                  : name.left(dot),
                                          name.mid(dot + 1));
    QVariantList values;
    while (!arguments.isEmpty() && arguments.constFirst() != QLatin1String("--then")) {
        QVariant value;
        if (!parseArgument(arguments.constFirst(), value)) {
            std::fprintf(stderr, "bad argument: %s\n", qPrintable(arguments.constFirst()));
            return false;
        }
        values.append(value);
        arguments.removeFirst();
    }
    call.setArguments(values);
    return true;
}

// The calls of "--send N <call> [--then --send N <call>]...", in order.
bool takeSends(QStringList &arguments, QList<QPair<int, QDBusMessage>> &sends)
{
    do {
        if (arguments.size() < 2 || arguments.constFirst() != QLatin1String("--send"))
            return false;
        const int count = arguments.at(1).toInt();
        arguments.remove(0, 2);
        QDBusMessage call;
        if (count < 1 || !takeCall(arguments, call))
            return false;
        sends.append({count, call});
    } while (!arguments.isEmpty() && arguments.takeFirst() == QLatin1String("--then"));
    return arguments.isEmpty();
}

// How a caller that sent its calls goes on.
enum class Hold {
    None,    // leaves at once
    Stdin,   // until stdin closes
    Answers, // until every call is answered
    Stop,    // stops itself, reading nothing more
};

// Waits for every answer (Answers) or for stdin to close, then tells how the
// calls were answered: a caller whose calls are held for good sees them
// unanswered, not timed out.
int holdAndTell(QList<QDBusPendingCall> &calls, Hold hold)
{
    std::printf("sent\n");
    std::fflush(stdout);
    if (hold == Hold::Answers) {
        for (QDBusPendingCall &call : calls)
            call.waitForFinished();
    } else {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
    }
    int replies = 0;
    int unanswered = 0;
    QMap<QString, int> errors;
    for (const QDBusPendingCall &call : calls) {
        if (!call.isFinished())
            ++unanswered;
        else if (call.isError())
            ++errors[call.error().name() + QStringLiteral(" (") + call.error().message() + u')'];
        else
            ++replies;
    }
    QTextStream out(stdout);
    out << "answers: " << replies << " replies, " << unanswered << " unanswered";
    for (auto error = errors.cbegin(); error != errors.cend(); ++error)
        out << ", " << error.value() << ' ' << error.key();
    out << Qt::endl;
    return 0;
}

int sendAll(const QList<QPair<int, QDBusMessage>> &sends, Hold hold)
{
    const QDBusConnection bus = QDBusConnection::systemBus();
    QList<QDBusPendingCall> calls;
    for (const auto &[count, call] : sends)
        for (int i = 0; i < count; ++i)
            calls.append(bus.asyncCall(call, hold == Hold::None ? -1 : 3600000));
    pingBus(bus);
    if (hold == Hold::Stop)
        std::raise(SIGSTOP);
    return hold == Hold::Stdin || hold == Hold::Answers ? holdAndTell(calls, hold) : 0;
}

int flood(const QDBusMessage &call, qint64 count, qint64 seconds)
{
    // Not much more than the bus has read waits in this process.
    constexpr int kCallsPerPing = 256;
    const QDBusConnection bus = QDBusConnection::systemBus();
    QElapsedTimer timer;
    timer.start();
    qint64 sent = 0;
    while (sent < count && timer.elapsed() < seconds * 1000) {
        // A method call sent this way asks for no answer.
        bus.send(call);
        if (++sent % kCallsPerPing == 0)
            pingBus(bus);
    }
    pingBus(bus);
    std::printf("flooded: %lld calls in %lld ms\n", static_cast<long long>(sent),
                static_cast<long long>(timer.elapsed()));
    return 0;
}

// As flood(), but every call asks for its answer, given timeoutMs, at most
// inFlight of them at once: the bus lets a connection have 128 calls waiting
// for answers.
int floodAnswered(const QDBusMessage &call, qint64 count, qint64 seconds, int inFlight,
                  int timeoutMs)
{
    const QDBusConnection bus = QDBusConnection::systemBus();
    QElapsedTimer timer;
    timer.start();
    qint64 sent = 0;
    qint64 replies = 0;
    qint64 errors = 0;
    std::function<void()> sendOne = [&] {
        if (sent >= count || timer.elapsed() >= seconds * 1000) {
            // Once the last calls out are answered too.
            if (replies + errors == sent)
                QCoreApplication::quit();
            return;
        }
        ++sent;
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, timeoutMs));
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                         [&](QDBusPendingCallWatcher *done) {
                             done->deleteLater();
                             ++(done->isError() ? errors : replies);
                             sendOne();
                         });
    };
    for (int i = 0; i < inFlight; ++i)
        sendOne();
    // The calls out when the time is up get 6 s for theirs, no more.
    QTimer::singleShot(seconds * 1000 + 6000, QCoreApplication::instance(),
                       &QCoreApplication::quit);
    QCoreApplication::exec();
    std::printf("flooded: %lld calls in %lld ms, %lld replies, %lld errors\n",
                static_cast<long long>(sent), static_cast<long long>(timer.elapsed()),
                static_cast<long long>(replies), static_cast<long long>(errors));
    return 0;
}

int listenAndStop()
{
    const QDBusMessage reply = QDBusConnection::systemBus().call(
        busCall(QStringLiteral("AddMatch"),
                {QStringLiteral("type='signal',sender='com.tarnwick.daemon'")}),
        QDBus::Block, 60000);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        std::fprintf(stderr, "AddMatch: %s\n", qPrintable(reply.errorMessage()));
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    // Every thread stops, the bus connection's reader too.
    std::raise(SIGSTOP);
    return 0;
}

// A method call (or a signal, type 4; broadcast without a destination) with
// texts as its arguments as it goes on the wire (little-endian): the fixed
// header, the header fields, the body.
QByteArray marshalCall(const QByteArray &destination, const QByteArray &path,
                       const QByteArray &interface, const QByteArray &member, quint32 serial,
                       bool answerWanted, const QList<QByteArray> &texts = {}, char type = 1)
{
    QByteArray message("l\1\0\1", 4);
    message[1] = type;
    if (!answerWanted)
        message[2] = '\1'; // NO_REPLY_EXPECTED
    const auto appendU32 = [&message](quint32 value) {
        const quint32 little = qToLittleEndian(value);
        message.append(reinterpret_cast<const char *>(&little), 4);
    };
    const auto pad = [&message](int to) {
        while (message.size() % to != 0)
            message.append('\0');
    };
    appendU32(0); // the body's length
    appendU32(serial);
    appendU32(0); // the fields' length, set below
    const auto field = [&](char code, char type, const QByteArray &value) {
        pad(8);
        message.append(code).append('\1').append(type).append('\0');
        appendU32(quint32(value.size()));
        message.append(value).append('\0');
    };
    field(1, 'o', path);
    field(2, 's', interface);
    field(3, 's', member);
    if (!destination.isEmpty())
        field(6, 's', destination);
    if (!texts.isEmpty()) {
        pad(8);
        message.append(char(8)).append('\1').append('g').append('\0');
        message.append(char(texts.size())).append(QByteArray(texts.size(), 's')).append('\0');
    }
    const quint32 fieldsLength = qToLittleEndian(quint32(message.size() - 16));
    std::memcpy(message.data() + 12, &fieldsLength, 4);
    pad(8);
    const qsizetype body = message.size();
    for (const QByteArray &text : texts) {
        pad(4);
        appendU32(quint32(text.size()));
        message.append(text).append('\0');
    }
    const quint32 bodyLength = qToLittleEndian(quint32(message.size() - body));
    std::memcpy(message.data() + 4, &bodyLength, 4);
    return message;
}

// A connection to the bus that reads only the bus's word that it is let in.
class RawConnection
{
public:
    ~RawConnection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Connects to the unix socket of DBUS_SYSTEM_BUS_ADDRESS, authenticates
    // as its own uid and queues "Hello".
    bool open()
    {
        const QByteArray address = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
        const qsizetype at = address.indexOf("path=");
        if (!address.startsWith("unix:") || at < 0)
            return false;
        const QByteArray path = address.mid(at + 5).split(',').value(0);
        sockaddr_un socketAddress{};
        socketAddress.sun_family = AF_UNIX;
        if (path.size() >= qsizetype(sizeof socketAddress.sun_path))
            return false;
        std::memcpy(socketAddress.sun_path, path.constData(), size_t(path.size()));
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr *>(&socketAddress),
                                  sizeof socketAddress) != 0)
            return false;
        const QByteArray uid = QByteArray::number(::getuid()).toHex();
        if (!writeAll(QByteArray("\0AUTH EXTERNAL ", 15) + uid + "\r\n") ||
            !readLine().startsWith("OK ") || !writeAll("BEGIN\r\n"))
            return false;
        queue(marshalCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "Hello", nextSerial(), true));
        return true;
    }

    quint32 nextSerial() { return ++m_serial; }
    void queue(const QByteArray &bytes) { m_unwritten += bytes; }
    qsizetype unwrittenBytes() const { return m_unwritten.size(); }

    // Writes what the bus takes until the clock reaches untilMs (with
    // untilWritten, or all is written); with untilMs < 0, until stdin has
    // something to say. Notes when the bus closes the connection.
    void write(const QElapsedTimer &clock, qint64 untilMs, bool untilWritten = false)
    {
        for (;;) {
            if (untilWritten && (m_unwritten.isEmpty() || m_closedAtMs >= 0))
                return;
            const qint64 leftMs = untilMs < 0 ? -1 : qMax<qint64>(0, untilMs - clock.elapsed());
            const short events = POLLRDHUP | (m_unwritten.isEmpty() ? 0 : POLLOUT);
            pollfd fds[2] = {{m_closedAtMs < 0 ? m_fd : -1, events, 0},
                             {untilMs < 0 ? STDIN_FILENO : -1, POLLIN, 0}};
            if (::poll(fds, 2, int(leftMs)) <= 0 || fds[1].revents != 0)
                return;
            if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
                m_closedAtMs = clock.elapsed();
                continue;
            }
            const ssize_t written = ::send(m_fd, m_unwritten.constData(),
                                           size_t(m_unwritten.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (written < 0 && errno != EAGAIN && errno != EINTR)
                m_closedAtMs = clock.elapsed();
            m_unwritten.remove(0, qMax<qsizetype>(written, 0));
        }
    }
    // When the bus closed the connection, -1 while it has not.
    qint64 closedAtMs() const { return m_closedAtMs; }
    // What the bus sends, up to the first text that holds marker.
    QByteArray readUntil(const QByteArray &marker)
    {
        QByteArray bytes;
        char buffer[4096];
        ssize_t got = 0;
        while (!bytes.contains(marker) && (got = ::read(m_fd, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, got);
        return bytes;
    }

private:
    bool writeAll(const QByteArray &bytes)
    {
        return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) ==
               ssize_t(bytes.size());
    }
    QByteArray readLine()
    {
        QByteArray line;
        char c = 0;
        while (!line.endsWith("\r\n") && ::read(m_fd, &c, 1) == 1)
            line.append(c);
        return line;
    }

    int m_fd = -1;
    quint32 m_serial = 0;
    QByteArray m_unwritten;
    qint64 m_closedAtMs = -1;
};

// --unread/--unasked: see the top. What waits in this process unwritten is
// bounded: a batch is left out while more than this waits.
int sendUnread(const QByteArray &path, const QString &method, const QList<QByteArray> &texts,
               int count, int everyMs, int seconds, bool answerWanted)
{
    constexpr qsizetype kMaxUnwrittenBytes = 4 * 1024 * 1024;
    RawConnection connection;
    if (!connection.open()) {
        std::fprintf(stderr, "cannot connect to the bus without the library\n");
        return 1;
    }
    const qsizetype dot = method.lastIndexOf(u'.');
    const QByteArray interface =
        dot < 0 ? QByteArray("com.tarnwick.daemon.interface") : method.left(dot).toUtf8();
    const QByteArray member = method.mid(dot + 1).toUtf8();
    QElapsedTimer clock;
    clock.start();
    qint64 queued = 0;
    qint64 leftOut = 0;
    for (qint64 batch = 0; batch == 0 || clock.elapsed() < seconds * 1000LL; ++batch) {
        if (connection.unwrittenBytes() > kMaxUnwrittenBytes) {
            ++leftOut;
        } else {
            for (int i = 0; i < count; ++i)
                connection.queue(marshalCall("com.tarnwick.daemon", path, interface, member,
                                             connection.nextSerial(), answerWanted, texts));
            queued += count;
        }
        connection.write(clock, (batch + 1) * everyMs);
    }
    // The last batch gets a second to be taken.
    connection.write(clock, clock.elapsed() + 1000, true);
    const qint64 callBytes =
        marshalCall("com.tarnwick.daemon", path, interface, member, 1, true, texts).size();
    const qint64 unwrittenCalls = (connection.unwrittenBytes() + callBytes - 1) / callBytes;
    const auto closed = [&connection] {
        return connection.closedAtMs() < 0 ? std::string()
                                           : ", the bus closed the connection at " +
                                                 std::to_string(connection.closedAtMs()) + " ms";
    };
    std::printf("sent: %lld calls in %lld ms, %lld batches of %d left out, %lld calls "
                "unwritten%s\n",
                static_cast<long long>(queued - unwrittenCalls),
                static_cast<long long>(clock.elapsed()), static_cast<long long>(leftOut), count,
                static_cast<long long>(unwrittenCalls), closed().c_str());
    std::fflush(stdout);
    char buffer[256];
    do
        connection.write(clock, -1);
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0);
    std::printf("answers: none read%s\n", closed().c_str());
    return 0;
}

int signalDaemon(qint64 broadcastBytes)
{
    // Each connection of the process that owns the daemon's name.
    QDBusConnectionInterface *bus = QDBusConnection::systemBus().interface();
    const uint daemon = bus->servicePid(QStringLiteral("com.tarnwick.daemon")).value();
    QStringList connections =
        bus->registeredServiceNames().value().filter(QRegularExpression(QStringLiteral("^:")));
    connections.removeIf([bus, daemon](const QString &name) {
        return daemon == 0 || bus->servicePid(name).value() != daemon;
    });
    RawConnection connection;
    if (connections.isEmpty() || !connection.open())
        return 1;
    const QByteArray nmPath("/org/freedesktop/NetworkManager");
    const QByteArray nm("org.freedesktop.NetworkManager");
    for (const QString &name : connections) {
        std::printf("connection %s\n", qPrintable(name));
        connection.queue(marshalCall(name.toUtf8(), "/appstore", "com.tarnwick.daemon.interface",
                                     "sigConfigNodeStatusChanged", connection.nextSerial(), true,
                                     {"onNotice", "1"}, 4));
        connection.queue(marshalCall(name.toUtf8(), nmPath, nm, "PropertiesChanged",
                                     connection.nextSerial(), true, {"x"}, 4));
    }
    if (broadcastBytes > 0)
        connection.queue(marshalCall({}, nmPath, nm, "PropertiesChanged", connection.nextSerial(),
                                     true, {QByteArray(broadcastBytes, 'a')}, 4));
    // The bus answers in order: its refusals of the signals come before its
    // error for this question, which repeats the name asked about.
    connection.queue(marshalCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "GetNameOwner", connection.nextSerial(),
                                 true, {"com.tarnwick.nobody"}));
    QElapsedTimer clock;
    clock.start();
    connection.write(clock, 60000, true);
    const QByteArray answers = connection.readUntil("com.tarnwick.nobody");
    std::printf("refused %d of %d\n", int(answers.count("org.freedesktop.DBus.Error.AccessDenied")),
                int(2 * connections.size()));
    return 0;
}

// Prints the name of each signal it is handed, and on a line of its own
// the heads of its first two arguments; a final progress and the package of
// a notice on one more.
class Printer : public QObject
{
    Q_OBJECT
public Q_SLOTS:
    void print(const QDBusMessage &message)
    {
        const QVariantList arguments = message.arguments();
        QStringList about;
        for (const QVariant &argument : arguments.mid(0, 2))
            about.append(argument.toString().left(40));
        std::printf("signal %s\nof %s\n", qPrintable(message.member()),
                    qPrintable(about.join(u' ')));
        const QString notice = QJsonDocument::fromJson(arguments.value(0).toString().toUtf8())
                                   .object()
                                   .value(QStringLiteral("packageName"))
                                   .toString();
        if (message.member() == QLatin1String("sigIntallProgress") && arguments.size() > 4 &&
            (arguments.at(4).toLongLong() == -1 ||
             arguments.at(4).toLongLong() == arguments.at(3).toLongLong()))
            std::printf("ends\n");
        else if (message.member() == QLatin1String("sigSystemNotificationSent"))
            std::printf("package %s\n", qPrintable(notice.left(40)));
        std::fflush(stdout);
    }
};

int watch()
{
    Printer printer;
    if (!QDBusConnection::systemBus().connect(QStringLiteral("com.tarnwick.daemon"), QString(),
                                              QStringLiteral("com.tarnwick.daemon.interface"),
                                              QString(), &printer, SLOT(print(QDBusMessage))))
        return 1;
    std::printf("listening\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

int usage()
{
    std::fprintf(stderr, "usage: tarnwick-client [--wait | [--hold|--await|--stop] --send N | "
                         "--flood[-answered] N SECONDS | --keep K SECONDS] [--path PATH] "
                         "<method> "
                         "[<type>:<value> ...] "
                         "[--then --send N <method> ...]\n"
                         "       tarnwick-client --listen | --watch | --signal [BYTES]\n"
                         "       tarnwick-client --unread|--unasked N MS SECONDS [--path PATH] "
                         "<method> [s:<value> ...]\n");
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    const QString mode = arguments.value(0);
    if (mode == QLatin1String("--listen"))
        return arguments.size() == 1 ? listenAndStop() : usage();
    if (mode == QLatin1String("--watch"))
        return arguments.size() == 1 ? watch() : usage();
    if (mode == QLatin1String("--signal"))
        return arguments.size() <= 2 ? signalDaemon(arguments.value(1).toLongLong()) : usage();
    if (mode == QLatin1String("--unread") || mode == QLatin1String("--unasked")) {
        const int count = arguments.value(1).toInt();
        const int everyMs = arguments.value(2).toInt();
        const int seconds = arguments.value(3).toInt();
        arguments.remove(0, qMin<qsizetype>(4, arguments.size()));
        QByteArray path("/appstore");
        if (arguments.size() > 1 && arguments.constFirst() == QLatin1String("--path")) {
            path = arguments.at(1).toUtf8();
            arguments.remove(0, 2);
        }
        QList<QByteArray> texts;
        for (const QString &text : arguments.mid(1))
            texts.append(text.mid(2).toUtf8());
        if (arguments.isEmpty() || count < 1 || everyMs < 0 || seconds < 0 ||
            arguments.mid(1).filter(QRegularExpression(QStringLiteral("^s:"))).size() !=
                texts.size())
            return usage();
        return sendUnread(path, arguments.constFirst(), texts, count, everyMs, seconds,
                          mode == QLatin1String("--unread"));
    }
    if (mode == QLatin1String("--flood") || mode == QLatin1String("--flood-answered") ||
        mode == QLatin1String("--keep")) {
        const qint64 count = arguments.value(1).toLongLong();
        const qint64 seconds = arguments.value(2).toLongLong();
        arguments.remove(0, qMin<qsizetype>(3, arguments.size()));
        QDBusMessage call;
        if (count < 1 || seconds < 1 || !takeCall(arguments, call) || !arguments.isEmpty())
            return usage();
        if (mode == QLatin1String("--keep"))
            return count <= 128 ? floodAnswered(call, LLONG_MAX, seconds, int(count),
                                                int(seconds * 1000 + 6000))
                                : usage();
        return mode == QLatin1String("--flood") ? flood(call, count, seconds)
                                                : floodAnswered(call, count, seconds, 100, 5000);
    }
    const QHash<QString, Hold> holds{{QStringLiteral("--hold"), Hold::Stdin},
                                     {QStringLiteral("--await"), Hold::Answers},
                                     {QStringLiteral("--stop"), Hold::Stop}};
    const Hold hold = holds.value(mode, Hold::None);
    if (hold != Hold::None)
        arguments.removeFirst();
    if (hold != Hold::None || arguments.value(0) == QLatin1String("--send")) {
        QList<QPair<int, QDBusMessage>> sends;
        return takeSends(arguments, sends) ? sendAll(sends, hold) : usage();
    }
    const bool wait = mode == QLatin1String("--wait");
    if (wait)
        arguments.removeFirst();
    QDBusMessage call;
    if (!takeCall(arguments, call) || !arguments.isEmpty())
        return usage();

    QDBusConnection bus = QDBusConnection::systemBus();
    if (wait) {
        std::printf("ready\n");
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
    }
    const QDBusMessage reply = bus.call(call, QDBus::Block, 60000);
    QTextStream out(stdout);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        out << "error: " << reply.errorName() << ": " << reply.errorMessage() << Qt::endl;
        return 1;
    }
    out << "reply:";
    for (const QVariant &value : reply.arguments()) {
        if (value.metaType() == QMetaType::fromType<QStringList>())
            out << ' ' << value.toStringList().join(QLatin1Char(','));
        else
            out << ' ' << value.toString();
    }
    out << Qt::endl;
    return 0;
}

#include "tarnwick_client.moc"
