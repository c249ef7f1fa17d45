#pragma once

#include <QString>

namespace AppStore {

// How dpkg holds one package now, as far as a store run must know it: a run
// of dpkg cut off in its middle (a crash, a power cut, a kill of the tools)
// leaves the package half done, and neither apt's plain install nor its
// removal takes such a package as it is.
class DpkgPackageState
{
public:
    // Asks dpkg-query. A package dpkg does not know reads as not installed;
    // one it could not tell about (a refused name, a database it cannot
    // read) as unknown.
    static DpkgPackageState read(const QString &packageName);

    bool isKnown() const { return m_known; }
    bool isNotInstalled() const;
    // Unpacked in part and to be reinstalled: its files, and the list of
    // them, may be missing, and dpkg refuses its removal without force.
    bool isHalfInstalled() const;
    // An install must unpack it again: half installed, or unpacked and not
    // configured since.
    bool needsReinstall() const;
    // dpkg never had it fully installed: unknown to it, removed, or left
    // half unpacked, or unpacked, before any version of it was ever
    // configured.
    bool wasNeverInstalled() const;

private:
    bool m_known = false;
    QString m_flag;          // ${db:Status-Eflag}: "ok" or "reinstreq"
    QString m_status;        // ${db:Status-Status}
    QString m_configVersion; // ${Config-Version}: the last configured one, when not installed
};

} // namespace AppStore
