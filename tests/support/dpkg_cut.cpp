#include "dpkg_cut.h"

#include "test_env.h"
#include "utils/small_utils.h"

#include <QFile>

#include <csignal>
#include <sys/types.h>

// Five minutes at most, far past any wait of a test.
QString DpkgCut::script() const
{
    return QStringLiteral("#!/bin/sh\nif [ -e '%1' ]; then\n    touch '%2'\n    i=0\n"
                          "    while [ -e '%1' ] && [ $i -lt 1500 ]; do sleep 0.2; i=$((i + 1)); "
                          "done\nfi\nexit 0\n")
        .arg(armPath(), markPath());
}

void DpkgCut::arm()
{
    QFile::remove(markPath());
    TestEnv::writeFile(armPath(), QByteArray());
}

void DpkgCut::disarm()
{
    QFile::remove(armPath());
}

bool DpkgCut::isInScript() const
{
    return QFile::exists(markPath());
}

bool DpkgCut::cut(const AppStore::ProcessSpec &command)
{
    arm();
    AppStore::ProcessRunner runner;
    const bool inScript =
        runner.start(command) && TestEnv::waitFor([this] { return isInScript(); }, 120000);
    if (runner.isRunning())
        killTree(runner.processId());
    runner.waitForFinished();
    disarm();
    return inScript;
}

void DpkgCut::killTree(qint64 pid)
{
    QList<qint64> tree{pid};
    for (bool grown = true; grown;) {
        grown = false;
        for (const qint64 candidate : TestEnv::processIds()) {
            if (!tree.contains(candidate) &&
                tree.contains(AppStore::SmallUtils::parentProcessId(candidate))) {
                tree.append(candidate);
                grown = true;
            }
        }
    }
    for (const int sig : {SIGSTOP, SIGKILL}) {
        for (const qint64 member : std::as_const(tree)) {
            if (member > 1)
                ::kill(pid_t(member), sig);
        }
    }
}
