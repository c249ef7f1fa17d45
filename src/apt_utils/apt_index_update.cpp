#include "apt_index_update.h"

#include "common/daemon_log.h"
#include "utils/package_name_validator.h"
#include "utils/process_runner.h"
#include "utils/proxy_system.h"
#include "utils/utils.h"

#include <QDateTime>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>

#include <atomic>

namespace AppStore {

namespace {

// An index update over a slow mirror can take long; one that runs past this
// is hung, and a hung update would keep the apt-update record at Running
// for good, which stops every later update and every download waiting on it.
constexpr int kDefaultUpdateTimeLimitMs = 30 * 60 * 1000;
constexpr int kListingTimeLimitMs = 120000;
constexpr int kProbeTimeLimitMs = 30000;
constexpr int kDbusTimeoutMs = 5000;

std::atomic<int> updateTimeLimitMs{kDefaultUpdateTimeLimitMs};

// Held while an update marks itself Running and while the clean-up tests the
// record and removes the lists, so that the clean-up never removes lists that
// an update has started to write.
QMutex listsMutex;

// The words of apt's that are read are its untranslated ones: the C locale,
// named, so that no locale variable of any origin can translate them.
QStringList parsedAptEnvironment()
{
    return {QStringLiteral("LANGUAGE=en_US"), QStringLiteral("LC_ALL=C")};
}

QStringList updateEnvironment()
{
    QString userName;
    return parsedAptEnvironment() + ProxySystem::proxyEnvironmentList(userName);
}

ProcessResult runAptGetUpdate(const QStringList &configuration)
{
    ProcessSpec spec;
    spec.program = QStringLiteral("apt-get");
    // From quiet level 2 on apt prints no line per fetch, and the verdict
    // reads them; an option after "-c" outranks every configuration file.
    spec.arguments = configuration + QStringList{QStringLiteral("-o"), QStringLiteral("quiet=1"),
                                                 QStringLiteral("update")};
    spec.environmentMode = ProcessSpec::Environment::Replace;
    spec.environment = updateEnvironment();
    spec.timeoutMs = updateTimeLimitMs.load();
    const ProcessResult result = ProcessRunner::run(spec);
    if (result.timedOut)
        qCWarning(daemonLogCategory)
            << "apt-get" << spec.arguments << "hung and was killed after" << spec.timeoutMs << "ms";
    return result;
}

// How the fetches of one "apt-get update" ended, read from apt's lines
// "Hit:N ...", "Get:N ...", "Ign:N ...", "Err:N ..." and the indented reason
// under an "Err:N". One item may have several lines, a retry or the next
// compression after a failed try, and a "Get:" comes before the data does:
// its last line tells how the item ended.
struct FetchOutcome
{
    // An item ended with "Hit" or "Get", other than a Release whose
    // Release.gpg ended with "Err".
    bool anyReached = false;
    // Source and reason of each item that ended with "Err".
    QMap<QString, QString> failed;
};

struct FetchItem
{
    QString word;
    QString source;
    QString reason;
};

// The signed index an item of apt's belongs to, as a "GPG error:" names it:
// a source signs it inline ("... InRelease") or beside it ("... Release"
// with "... Release.gpg"), whose item is the one that fails. A Release
// fetched good whose Release.gpg then failed was not read: apt keeps the old
// index, as of an InRelease that failed.
QString signedIndexOf(const QString &item)
{
    return item.endsWith(QLatin1String(" Release.gpg")) ? item.chopped(4) : item;
}

FetchOutcome readFetchOutcome(const QString &output)
{
    // A "Get:" line ends in the size fetched ("[481 B]").
    static const QRegularExpression itemLine(
        QStringLiteral("^(Hit|Get|Ign|Err):(\\d+) (.*?)(?: \\[[\\d.,]+ [kMG]?B\\])?$"));
    QHash<QString, FetchItem> items;
    const QStringList lines = output.split(u'\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch match = itemLine.match(lines.at(i));
        if (!match.hasMatch())
            continue;
        QStringList reason;
        while (i + 1 < lines.size() && lines.at(i + 1).startsWith(QLatin1String("  ")))
            reason.append(lines.at(++i).trimmed());
        items.insert(match.captured(2),
                     {match.captured(1), match.captured(3).trimmed(), reason.join(u' ')});
    }
    FetchOutcome outcome;
    QSet<QString> failedIndexes;
    for (const FetchItem &item : std::as_const(items)) {
        if (item.word == QLatin1String("Err")) {
            outcome.failed.insert(item.source, item.reason);
            failedIndexes.insert(signedIndexOf(item.source));
        }
    }
    for (const FetchItem &item : std::as_const(items)) {
        outcome.anyReached |=
            (item.word == QLatin1String("Hit") || item.word == QLatin1String("Get")) &&
            !failedIndexes.contains(item.source);
    }
    return outcome;
}

// Sources whose index failed its signature, each with apt's reason: apt
// writes "GPG error: SOURCE: REASON" for every verification that failed,
// whatever the key's fault was (invalid, unknown, expired, no signature).
QMap<QString, QString> readBadSignatures(const QString &errors)
{
    static const QRegularExpression gpgError(QStringLiteral("GPG error: (.+?): (.*)$"),
                                             QRegularExpression::MultilineOption);
    QMap<QString, QString> sources;
    for (auto it = gpgError.globalMatch(errors); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        sources.insert(match.captured(1), match.captured(2).trimmed());
    }
    return sources;
}

void logFailure(const QString &message, const ProcessResult &result)
{
    // Why the tool did not run at all, when it did not.
    const QString reason = result.started ? QString() : u' ' + result.errorString;
    qCWarning(daemonLogCategory).noquote() << message + reason << "\noutput:" << result.outputText()
                                           << "\nerror:" << result.errorText();
}

// A source left out for its signature is no host being down: its index
// stays frozen, its fixes are never offered, and the cause (a rotated key,
// a missing key ring, someone between us and the mirror) wants a person.
// The failed fetch of its index or signature is taken out of the
// unreachable ones.
void logBadSignatures(const QString &command, const ProcessResult &result,
                      QMap<QString, QString> &failed)
{
    const QMap<QString, QString> badSignatures = readBadSignatures(result.errorText());
    failed.removeIf([&badSignatures](const auto &item) {
        return badSignatures.contains(signedIndexOf(item.key()));
    });
    for (auto it = badSignatures.cbegin(); it != badSignatures.cend(); ++it) {
        qCWarning(daemonLogCategory).noquote()
            << command + QStringLiteral(": the signature of ") + it.key() +
                   QStringLiteral(" failed, its old index is kept: ") + it.value();
    }
}

// apt-get exits 0 when fetches failed for a reason it takes as passing (a
// refused connection, an unknown or silent host, a signature that failed)
// and keeps the old index of those sources: the others were read, and one
// vendor's host being down or key rotated must not hold back what every
// other source brings. Only an update that reached no source at all, as
// offline, is no update.
bool updateSucceeded(const ProcessResult &result, const QString &command)
{
    if (!result.succeeded()) {
        logFailure(command + QStringLiteral(" failed:"), result);
        return false;
    }
    FetchOutcome fetches = readFetchOutcome(result.outputText());
    const bool anyFailed = !fetches.failed.isEmpty();
    logBadSignatures(command, result, fetches.failed);
    if (anyFailed && !fetches.anyReached) {
        logFailure(command + QStringLiteral(" reached no source:"), result);
        return false;
    }
    QStringList unreachable;
    for (auto it = fetches.failed.cbegin(); it != fetches.failed.cend(); ++it)
        unreachable.append(it.key() + QStringLiteral(": ") + it.value());
    if (!unreachable.isEmpty())
        qCInfo(daemonLogCategory).noquote()
            << command + QStringLiteral(" left out sources it could not reach:\n") +
                   unreachable.join(u'\n');
    return true;
}

// The lists directory the private configuration names: "lists/" beside the
// configuration files in the daemon's state directory.
QString privateListsDir()
{
    return Utils::stateDir() + QStringLiteral("lists/");
}

// The package name at the start of an "apt list" line ("name/suite ...").
QString upgradableName(const QString &line)
{
    const QStringList fields = line.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (fields.isEmpty())
        return {};
    return fields.constFirst().split(QLatin1Char('/'), Qt::SkipEmptyParts).value(0);
}

} // namespace

bool AptIndexUpdate::AptUpdate()
{
    {
        QMutexLocker locker(&listsMutex);
        Utils::startAptUpdateTask();
    }
    const ProcessResult result =
        runAptGetUpdate({QStringLiteral("-c"), Utils::aptConfigFilePath()});

    // apt-get's own verdict, not a network manager's connectivity, which
    // says nothing of a local mirror.
    bool success = false;
    if (updateSucceeded(result, QStringLiteral("apt-get -c update"))) {
        qCInfo(daemonLogCategory) << "apt-get -c update succeeded";
        success = Utils::isImmutableSystem() ? AptUpdateForImmutable() : true;
    }
    Utils::AptUpdateFinish(QDateTime::currentDateTime(), success);
    return success;
}

bool AptIndexUpdate::AptUpdateForImmutable()
{
    const ProcessResult result = runAptGetUpdate({});
    if (!updateSucceeded(result, QStringLiteral("apt-get update")))
        return false;
    qCInfo(daemonLogCategory) << "run apt-get update for immutable succeeded";
    return true;
}

QPair<bool, QList<QString>> AptIndexUpdate::getAptUpgradableList()
{
    ProcessSpec spec;
    spec.program = QStringLiteral("apt");
    spec.arguments = {QStringLiteral("list"), QStringLiteral("--upgradable")};
    spec.environmentMode = ProcessSpec::Environment::Replace;
    spec.environment = parsedAptEnvironment() << QStringLiteral("DEBIAN_FRONTEND=teletype");
    spec.timeoutMs = kListingTimeLimitMs;
    const ProcessResult result = ProcessRunner::run(spec);
    if (!result.succeeded()) {
        logFailure(QStringLiteral("Parse apt list --upgradable failed:"), result);
        return {false, {}};
    }

    QStringList lines = result.outputText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.isEmpty())
        return {false, {}};
    lines.removeFirst(); // apt's "Listing..." header
    QList<QString> names;
    for (const QString &line : std::as_const(lines)) {
        const QString name = upgradableName(line);
        if (!name.isEmpty())
            names.append(name);
    }
    return {true, names};
}

void AptIndexUpdate::clearCustomSourceListsCache()
{
    QMutexLocker locker(&listsMutex);
    if (Utils::aptUpdateStatus().state != 2)
        return;
    QDir(privateListsDir()).removeRecursively();
}

bool AptIndexUpdate::isCandidateVersionAtLeast(const QString &packageName, const QString &version)
{
    if (!PackageNameValidator::isValidArchQualifiedName(packageName))
        return false;
    ProcessSpec spec;
    spec.program = QStringLiteral("apt-cache");
    spec.arguments = {QStringLiteral("-c"), Utils::aptConfigFilePath(), QStringLiteral("show"),
                      packageName};
    spec.timeoutMs = kProbeTimeLimitMs;
    const ProcessResult result = ProcessRunner::run(spec);
    if (!result.succeeded())
        return false;

    // The first line that names a version, as a text search would find it.
    QString line;
    const QStringList lines = result.outputText().split(QLatin1Char('\n'));
    for (const QString &candidate : lines) {
        if (candidate.contains(QLatin1String("Version"))) {
            line = candidate;
            break;
        }
    }
    if (line.isEmpty() || !line.startsWith(QLatin1String("Version:")))
        return false;
    const QString candidateVersion = line.remove(QStringLiteral("Version: "));
    if (version.isEmpty())
        return true;
    return Utils::compareVersion(candidateVersion, version) >= 0;
}

void AptIndexUpdate::setUpdateTimeLimit(int milliseconds)
{
    updateTimeLimitMs.store(milliseconds > 0 ? milliseconds : kDefaultUpdateTimeLimitMs);
}

} // namespace AppStore
