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
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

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

QStringList updateEnvironment()
{
    QString userName;
    return QStringList{QStringLiteral("LANGUAGE=en_US")} +
           ProxySystem::proxyEnvironmentList(userName);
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
// "Hit:N ...", "Get:N ...", "Ign:N ...", "Err:N ..." (English: the
// environment has no locale but LANGUAGE=en_US). One item may have several
// lines, a retry or the next compression after a failed try, and a "Get:"
// comes before the data does: its last line tells how the item ended.
struct FetchOutcome
{
    bool anyReached = false; // an item ended with "Hit" or "Get"
    bool anyFailed = false;  // an item ended with "Err"
};

FetchOutcome readFetchOutcome(const QString &output)
{
    static const QRegularExpression itemLine(QStringLiteral("^(Hit|Get|Ign|Err):(\\d+) "),
                                             QRegularExpression::MultilineOption);
    QHash<QString, QString> lastWord;
    for (auto it = itemLine.globalMatch(output); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        lastWord.insert(match.captured(2), match.captured(1));
    }
    FetchOutcome outcome;
    for (const QString &word : std::as_const(lastWord)) {
        outcome.anyReached |= word == QLatin1String("Hit") || word == QLatin1String("Get");
        outcome.anyFailed |= word == QLatin1String("Err");
    }
    return outcome;
}

void logFailure(const QString &message, const ProcessResult &result)
{
    // Why the tool did not run at all, when it did not.
    const QString reason = result.started ? QString() : u' ' + result.errorString;
    qCWarning(daemonLogCategory).noquote() << message + reason << "\noutput:" << result.outputText()
                                           << "\nerror:" << result.errorText();
}

// apt-get exits 0 when fetches failed for a reason it takes as passing (a
// refused connection, an unknown or silent host) and keeps the old index of
// those sources: the others were read, and one vendor's host being down must
// not hold back what every other source brings. Only an update that reached
// no source at all, as offline, is no update. Output apt printed in words
// other than its English ones tells nothing, and apt's exit status stands.
bool updateSucceeded(const ProcessResult &result, const QString &command)
{
    if (!result.succeeded()) {
        logFailure(command + QStringLiteral(" failed:"), result);
        return false;
    }
    const FetchOutcome fetches = readFetchOutcome(result.outputText());
    if (fetches.anyFailed && !fetches.anyReached) {
        logFailure(command + QStringLiteral(" reached no source:"), result);
        return false;
    }
    if (fetches.anyFailed)
        qCInfo(daemonLogCategory).noquote() << command << "left out sources it could not reach:\n"
                                            << result.errorText();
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
    spec.environment = {QStringLiteral("LANGUAGE=en_US"),
                        QStringLiteral("DEBIAN_FRONTEND=teletype")};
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
