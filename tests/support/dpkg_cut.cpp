/*
 * Cuts a dpkg run off inside a maintainer script through a handshake over two marker files in a
 * temporary folder. The script from script() waits while "armed" exists, and it first creates
 * "waiting" to show it got there. cut() arms, starts the command and waits for that mark. It then
 * stops and kills every process in the tree it collected, and disarms.
 */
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
        .arg(path("armed"), path("waiting"));
}

bool DpkgCut::cut(const AppStore::ProcessSpec &command)
{
    // A mark left from an earlier cut would end the wait at once.
    QFile::remove(path("waiting"));
    TestEnv::writeFile(path("armed"), QByteArray());
    AppStore::ProcessRunner runner;
    const bool waiting =
        runner.start(command) &&
        TestEnv::waitFor([this] { return QFile::exists(path("waiting")); }, 120000);
    // The tree grows from the runner's pid by adding, pass after pass, any process whose parent is
    // already in it, until a pass adds nothing; a runner that already finished gives 0, and no
    // search is made.
    QList<qint64> tree{runner.isRunning() ? runner.processId() : 0};
    for (bool grown = tree.first() > 1; grown;) {
        grown = false;
        for (const qint64 pid : TestEnv::processIds()) {
            if (!tree.contains(pid) && tree.contains(AppStore::SmallUtils::parentProcessId(pid))) {
                tree.append(pid);
                grown = true;
            }
        }
    }
    // Every process is stopped before any is killed, so none of them runs on after another one
    // dies.
    for (const int sig : {SIGSTOP, SIGKILL}) {
        for (const qint64 pid : std::as_const(tree)) {
            if (pid > 1)
                ::kill(pid_t(pid), sig);
        }
    }
    runner.waitForFinished();
    // Disarming lets a script run later go straight through.
    QFile::remove(path("armed"));
    // False when the command did not start or the script was not reached within two minutes; the
    // processes are signalled either way.
    return waiting;
}
