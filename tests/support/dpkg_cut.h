#pragma once

#include "utils/process_runner.h"

#include <QString>
#include <QTemporaryDir>

// A run of dpkg cut off inside a maintainer script, as a power cut or the
// package tools killed with a crashed daemon leave it: the package half done
// and dpkg's journal unfinished.
class DpkgCut
{
public:
    // A maintainer script for a test package: it waits while a cut is under
    // way, and does nothing otherwise.
    QString script() const;
    // Runs command and, once the script waits, kills it and every process it
    // started, each stopped first; whether it was cut there.
    bool cut(const AppStore::ProcessSpec &command);

private:
    QString path(const char *name) const { return m_dir.filePath(QLatin1String(name)); }

    QTemporaryDir m_dir;
};
