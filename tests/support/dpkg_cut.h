#pragma once

#include "utils/process_runner.h"

#include <QString>
#include <QTemporaryDir>

// A run of dpkg cut off inside a maintainer script, as a power cut or a kill
// of the package tools with a crashed daemon leaves it: the package half done
// and dpkg's journal unfinished. The script (script(), put in any of a test
// package's maintainer scripts) waits while the cut is armed and ends once
// it is disarmed, so that whatever runs it afterwards is quick.
class DpkgCut
{
public:
    DpkgCut() = default;

    QString script() const;
    void arm();
    void disarm();
    // Whether an armed script has begun to wait.
    bool isInScript() const;
    // Starts command armed and, once the script waits, kills it and every
    // process it started; whether it was cut there.
    bool cut(const AppStore::ProcessSpec &command);
    // Kills pid and what it started, each stopped first so that none can
    // start another meanwhile.
    static void killTree(qint64 pid);

private:
    QString armPath() const { return m_dir.filePath(QStringLiteral("armed")); }
    QString markPath() const { return m_dir.filePath(QStringLiteral("in-script")); }

    QTemporaryDir m_dir;
};
