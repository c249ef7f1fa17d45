/*
 * Runs kapla-cli with "--json" placed before the given arguments, giving a single-id query 30
 * seconds and the full listing two minutes, then turns the standard output of a successful run
 * into a JSON object.
 */
#include "kapla_cli.h"

#include "common/daemon_log.h"
#include "common/json_value_reader.h"
#include "utils/package_name_validator.h"

#include <QJsonDocument>

namespace AppStore {

namespace {

const QString kProgram = QStringLiteral("kapla-cli");
constexpr int kProbeTimeoutMs = 30000;
constexpr int kListingTimeoutMs = 120000;

ProcessResult runKapla(const QStringList &arguments, int timeoutMs)
{
    ProcessSpec spec;
    spec.program = kProgram;
    spec.mayBeAbsent = true;
    spec.arguments = QStringList{QStringLiteral("--json")} + arguments;
    spec.timeoutMs = timeoutMs;
    return ProcessRunner::run(spec);
}

} // namespace

ProcessResult KaplaCli::query(const QString &verb, const QString &id)
{
    // An id the validator rejects is never passed to the program; the returned result carries only
    // an error string.
    if (!PackageNameValidator::isValidKaplaId(id)) {
        qCWarning(daemonLogCategory) << "refusing to ask kapla-cli about" << id;
        ProcessResult refused;
        refused.errorString = QStringLiteral("not an application id");
        return refused;
    }
    return runKapla({verb, id}, kProbeTimeoutMs);
}

ProcessResult KaplaCli::list()
{
    return runKapla({QStringLiteral("list")}, kListingTimeoutMs);
}

bool KaplaCli::objectOf(const ProcessResult &result, QJsonObject &object, QJsonParseError *error)
{
    if (!result.succeeded())
        return false;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(result.standardOutput, &parseError);
    // Filled only once the run succeeded; a failed run returns before error is touched.
    if (error)
        *error = parseError;
    // Valid JSON that is an array or scalar still fails here.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return false;
    object = document.object();
    return true;
}

qint64 KaplaCli::sizeInKiB(const QJsonValue &size)
{
    // Integer division truncates: 2047 gives 1, 1023 gives 0.
    return JsonValueReader::toInt64(size) / 1024;
}

} // namespace AppStore
