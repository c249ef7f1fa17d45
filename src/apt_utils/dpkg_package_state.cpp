#include "apt_utils/dpkg_package_state.h"

#include "apt_utils/dpkg_query.h"

#include <QStringList>

namespace AppStore {

DpkgPackageState DpkgPackageState::read(const QString &packageName)
{
    DpkgPackageState state;
    const ProcessResult result = DpkgQuery::runForPackage(
        {QStringLiteral("-W"),
         QStringLiteral("-f=${db:Status-Eflag} ${db:Status-Status} ${Config-Version}\\n")},
        packageName);
    // dpkg-query ends with 1 for a package it does not know.
    if (result.started && !result.timedOut && !result.crashed && result.exitCode == 1) {
        state.m_known = true;
        state.m_status = QStringLiteral("not-installed");
        return state;
    }
    if (!result.succeeded())
        return state;
    // Of several architectures, the first instance speaks for the package.
    const QStringList fields =
        result.outputText().section(QLatin1Char('\n'), 0, 0).split(QLatin1Char(' '));
    if (fields.size() != 3)
        return state;
    state.m_known = true;
    state.m_flag = fields.at(0);
    state.m_status = fields.at(1);
    state.m_configVersion = fields.at(2);
    return state;
}

bool DpkgPackageState::isNotInstalled() const
{
    return m_status == QLatin1String("not-installed");
}

bool DpkgPackageState::isHalfInstalled() const
{
    return m_flag == QLatin1String("reinstreq") || m_status == QLatin1String("half-installed");
}

bool DpkgPackageState::needsReinstall() const
{
    return isHalfInstalled() || m_status == QLatin1String("unpacked");
}

bool DpkgPackageState::wasNeverInstalled() const
{
    if (!m_known)
        return false;
    if (DpkgQuery::isRemovedStatus(m_status))
        return true;
    // A package whose configuration dpkg has begun has all its files: a
    // store run retrying it is no first install, and one that fails leaves
    // it as it was rather than purging what someone else put there.
    return needsReinstall() && m_configVersion.isEmpty();
}

} // namespace AppStore
