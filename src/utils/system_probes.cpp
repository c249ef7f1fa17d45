/*
 * Answers questions about the running system, asking the system afresh on each call. The process
 * probes either run ps through ProcessRunner and search its listing, or compare the device and
 * inode of each /proc/<pid>/exe with a file's. Either way they then call malloc_trim to hand freed
 * heap back. Version and edition questions read /etc/os-version through a desktop-entry parser or
 * ask a system-info library. The network state is a blocking D-Bus property read over ServiceBus's
 * connection. The anonymous-namespace helpers hold no state.
 */
#include "system_probes.h"

#include "common/daemon_log.h"
#include "utils/process_runner.h"
#include "utils/tls_trust.h"

#include "bdesktopentry.h"
#include "bsysinfo.h"
#include "service_bus.h"

#include <QDateTime>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMetaEnum>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QSysInfo>
#include <QTimeZone>

#include <malloc.h>
#include <sys/stat.h>

namespace AppStore {

namespace {

using Bexa::Core::BDesktopEntry;

// ps and the immutable-mode tool answer at once; past this they hang.
constexpr int kProbeTimeoutMs = 30000;

const QString kOsVersionFile = QStringLiteral("/etc/os-version");

// English with any script and territory, so product type names come out in English whatever the
// user's locale.
QLocale englishLocale()
{
    return QLocale(QLocale::English, QLocale::AnyScript, QLocale::AnyTerritory);
}

// Gives the status's enum key name, such as "FormatError", for the warning, looked up through the
// meta-object.
QString statusKey(BDesktopEntry::Status status)
{
    return QString::fromLatin1(QMetaEnum::fromType<BDesktopEntry::Status>().valueToKey(status));
}

// false when the file cannot be used; unknown states are logged and passed.
bool desktopEntryReadable(const BDesktopEntry &entry, const QString &path)
{
    const BDesktopEntry::Status status = entry.status();
    // Only these two statuses make the file unusable; any other status but NoError is logged by
    // number and reading goes on.
    if (status == BDesktopEntry::AccessError || status == BDesktopEntry::FormatError) {
        qCWarning(daemonLogCategory).noquote()
            << QStringLiteral("BDesktopEntry %1 Status Error:").arg(path) << statusKey(status);
        return false;
    }
    if (status != BDesktopEntry::NoError) {
        qCWarning(daemonLogCategory).noquote()
            << QStringLiteral("BDesktopEntry %1 Unknown Status:").arg(path) << int(status);
    }
    return true;
}

// A plain substring test on each non-blank line, so "sh" also matches a line such as "/bin/bash -c
// ...".
bool anyLineContains(const QString &listing, const QString &name)
{
    const QStringList lines = listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        if (line.contains(name))
            return true;
    }
    return false;
}

// The process listings are the largest allocations an idle daemon makes.
void returnFreedHeap()
{
    // malloc_trim(0) returns 1 when memory went back to the system and 0 otherwise; the value is
    // only logged.
    const int trimmed = malloc_trim(0);
    qCDebug(daemonLogCategory) << "Utils::isProcessRunning malloc_trim:" << trimmed;
}

bool runsFile(const QString &path)
{
    // The file's device and inode identify it, whatever path or link it is reached by.
    struct stat wanted = {};
    if (::stat(QFile::encodeName(path).constData(), &wanted) != 0)
        return false;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool isPid = false;
        // Only numeric names are processes; entries such as "self" or "sys" fail toUInt and are
        // passed over.
        entry.toUInt(&isPid);
        struct stat running = {};
        // stat follows the exe link to the running file; a process whose link cannot be followed
        // is passed over.
        if (isPid &&
            ::stat(QFile::encodeName(QStringLiteral("/proc/") + entry + QStringLiteral("/exe"))
                       .constData(),
                   &running) == 0 &&
            running.st_dev == wanted.st_dev && running.st_ino == wanted.st_ino)
            return true;
    }
    return false;
}

} // namespace

bool SystemProbes::isProcessRunning(const QString &name)
{
    // Trimmed first, so a name made only of spaces counts as blank.
    const QString wanted = name.trimmed();
    if (wanted.isEmpty())
        return false;

    ProcessSpec spec;
    spec.program = QStringLiteral("ps");
    // The "command" column gives each full command line with its arguments, so a name can also
    // match an argument.
    spec.arguments = {QStringLiteral("-e"), QStringLiteral("-o"), QStringLiteral("command")};
    spec.timeoutMs = kProbeTimeoutMs;
    const ProcessResult result = ProcessRunner::run(spec);
    bool running = false;
    // Only a failed start or a timeout counts as failure; the listing is searched whatever ps
    // exits with.
    if (result.started && !result.timedOut)
        running = anyLineContains(result.outputText(), wanted);
    else
        qCWarning(daemonLogCategory) << "ps failed:" << result.errorString;

    // Reached on every path, a failed ps included.
    returnFreedHeap();
    return running;
}

bool SystemProbes::isExecutableRunning(const QString &path)
{
    const bool running = runsFile(path);
    // The idle test asks this once a period, and an idle daemon frees
    // nothing else that would give the heap back.
    returnFreedHeap();
    return running;
}

QString SystemProbes::getProcessExePath(uint pid)
{
    const QFileInfo link(QStringLiteral("/proc/%1/exe").arg(pid));
    if (!link.isSymLink())
        return QString();
    // The link itself still resolves when the executable was deleted (its
    // target then reads "<path> (deleted)"), so the target text is tested.
    const QString target = link.symLinkTarget();
    if (target.isEmpty() || !QFileInfo::exists(target))
        return QString();
    return target;
}

bool SystemProbes::isImmutableSystem()
{
    ProcessSpec spec;
    spec.program = QStringLiteral("velkor-immutable-ctl");
    // Where the tool is not installed, the failed start is logged at debug level and the system
    // counts as not immutable.
    spec.mayBeAbsent = true;
    spec.arguments = {QStringLiteral("--immutable-status")};
    spec.timeoutMs = kProbeTimeoutMs;
    const ProcessResult result = ProcessRunner::run(spec);
    if (!result.succeeded())
        return false;
    // simplified() drops the trailing newline, so "Immutable mode:true\n" matches, while
    // "Immutable mode: true" keeps its space and gives false.
    if (result.outputText().simplified() != QLatin1String("Immutable mode:true"))
        return false;
    qCDebug(daemonLogCategory) << "System is immutable";
    return true;
}

bool SystemProbes::isWaylandSession()
{
    // Either test is enough: a session type of "wayland", or a display name such as "wayland-0",
    // case ignored.
    return qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland") ||
           qEnvironmentVariable("WAYLAND_DISPLAY")
               .contains(QLatin1String("wayland"), Qt::CaseInsensitive);
}

QString SystemProbes::cpuArchitectureName()
{
    QString arch = QSysInfo::currentCpuArchitecture();
    // Qt's names become Debian's: "x86_64" gives "amd64" and "aarch64" gives "arm64"; a name such
    // as "riscv64" passes unchanged.
    if (arch.startsWith(QLatin1String("x86_")))
        arch.replace(0, 4, QStringLiteral("amd"));
    else if (arch.startsWith(QLatin1String("aarch")))
        arch.replace(0, 5, QStringLiteral("arm"));
    return arch;
}

QString SystemProbes::systemOsBuildVersion()
{
    // Only the distribution the store was made for has the file.
    if (!QFileInfo::exists(kOsVersionFile)) {
        qCDebug(daemonLogCategory).noquote() << kOsVersionFile << "absent: no build version";
        return QString();
    }
    const BDesktopEntry entry(kOsVersionFile);
    if (!desktopEntryReadable(entry, kOsVersionFile))
        return QString();
    const QString group = QStringLiteral("Version");
    const QString key = QStringLiteral("OsBuild");
    // The English/US locale is named "en_US", so this key is "OsBuild[en_US]".
    const QString localizedKey =
        QStringLiteral("%1[%2]").arg(key, QLocale(QLocale::English, QLocale::UnitedStates).name());
    const QString plain = entry.stringValue(key, group);
    // The en_US value wins when present, and the plain value is passed as its default.
    return entry.stringValue(localizedKey, group, plain);
}

QString SystemProbes::osEditionName()
{
    // The numbers the library returns are mapped to names here; any other number gives "Unknown".
    switch (Bexa::Core::BSysInfo::orvexEditionType()) {
    case 1:
        return QStringLiteral("Standard");
    case 2:
        return QStringLiteral("Business");
    case 3:
        return QStringLiteral("Server");
    case 4:
        return QStringLiteral("Home");
    case 10:
        return QStringLiteral("Education");
    default:
        return QStringLiteral("Unknown");
    }
}

QString SystemProbes::osProductTypeName()
{
    return Bexa::Core::BSysInfo::orvexProductTypeName(englishLocale());
}

QString SystemProbes::osMajorVersion()
{
    return Bexa::Core::BSysInfo::majorVersion();
}

QString SystemProbes::osMinorVersion()
{
    return Bexa::Core::BSysInfo::minorVersion();
}

QString SystemProbes::regionCode()
{
    // The territory comes from the local time zone, so the result follows the machine's zone
    // setting rather than its language.
    switch (QDateTime::currentDateTime().timeZone().territory()) {
    case QLocale::China:
    case QLocale::HongKong:
    case QLocale::Macao:
    case QLocale::Taiwan:
        return QStringLiteral("CN");
    default:
        return QStringLiteral("OTHER");
    }
}

uint SystemProbes::networkManagerState()
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.NetworkManager"),
        QStringLiteral("/org/freedesktop/NetworkManager"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QStringLiteral("org.freedesktop.NetworkManager") << QStringLiteral("State");
    // Blocks for at most 5 s; connection() falls back to the system bus when the side connection
    // cannot be made.
    const QDBusMessage reply = ServiceBus::connection().call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return 0;
    QVariant value = reply.arguments().constFirst();
    // Properties.Get answers with a variant, which is unwrapped here so that toUInt sees the
    // number inside.
    if (value.canConvert<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const uint state = value.toUInt(&ok);
    // An error reply, no arguments or a non-numeric value all give 0.
    return ok ? state : 0;
}

bool SystemProbes::isSslVerifyIgnored()
{
    return false;
}

void SystemProbes::setSslVerifyNone(QNetworkRequest &request)
{
    QSslConfiguration config = TlsTrust::configuration();
    // The trust settings always come from TlsTrust; only the peer verify mode depends on the flag.
    if (isSslVerifyIgnored())
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
    request.setSslConfiguration(config);
}

} // namespace AppStore
