/*
 * Checks callers' bus arguments: an id must be non-empty, bounded plain text, and a package list
 * keeps only validated names and logs the rest once per call.
 */
#include "app_store_interface_shared.h"

#include "utils/bus_argument_checks.h"
#include "utils/package_name_validator.h"

namespace AppStore::InterfaceShared {

bool isIdArgument(const QString &id)
{
    return !id.isEmpty() && BusArgumentChecks::isPlainText(id, 256);
}

bool isPackageArgument(const QString &name)
{
    return PackageNameValidator::isValidPackageName(name) ||
           PackageNameValidator::isValidKaplaId(name);
}

QStringList packageArguments(const char *method, const QStringList &names, const QString &sender)
{
    QStringList usable;
    QStringList leftOut;
    // Each name goes to exactly one list, so input order and duplicates are kept.
    for (const QString &name : names)
        (isPackageArgument(name) ? usable : leftOut).append(name);
    BusArgumentChecks::logLeftOut(method, leftOut, sender);
    return usable;
}

} // namespace AppStore::InterfaceShared
