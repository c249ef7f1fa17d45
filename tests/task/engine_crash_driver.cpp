// Runs the install manager on one package so that a test can kill this
// process in the middle of the install, as a crash of the daemon would, or
// send it SIGTERM, as the service manager's stop does.
//
// engine_crash_driver <appstore.db> <cache.db> <state dir> <apt etc dir>
//                     <cache dir> <package> <login> [remove]
//
// Prints "pid <pid> pgid <pgid>" at once, "installing" when the install
// stage has begun and "finished" if the install ends before anyone killed
// this process; with "remove", "removing" and "finished" for the package's
// removal. On SIGTERM it stops as the daemon does and prints "stopped" once
// the manager is ready to end; then it ends through the daemon's own stop.
// Every folder and the apt configuration are prepared by the test, which
// owns them.

#include "common/apt_task.h"
#include "database/appstoredb.h"
#include "database/cachedatabase.h"
#include "engine_test_setup.h"
#include "systemdaemonapplication.h"
#include "task/apt_install_manager.h"
#include "utils/proxy_system.h"
#include "utils/termination_signal_notifier.h"
#include "utils/utils.h"

#include <QDir>

#include <cstdio>
#include <unistd.h>

namespace {

// Far above the test's slow maintainer script, far below its own time-outs.
constexpr int kShutdownWaitMs = 5 * 60 * 1000;

void say(const QByteArray &line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    SystemDaemonApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool removal = args.size() == 9 && args.at(8) == QLatin1String("remove");
    if (args.size() != 8 && !removal) {
        std::fputs("usage: engine_crash_driver <appstore.db> <cache.db> <state dir> "
                   "<apt etc dir> <cache dir> <package> <login> [remove]\n",
                   stderr);
        return 2;
    }
    say("pid " + QByteArray::number(qint64(::getpid())) + " pgid " +
        QByteArray::number(qint64(::getpgrp())));

    AppstoreDb::setDatabasePath(args.at(1));
    CacheDatabase::setDatabasePath(args.at(2));
    AppstoreDb::instance();
    AppStore::Utils::setRoots(args.at(3), args.at(4), args.at(5));
    // The stop saves the proxy settings, in the test's folder.
    ProxySystem::setSettingsFilePath(QDir(args.at(3)).filePath(QStringLiteral("proxy.conf")));

    Apt_Task task = EngineTestSetup::storeTask(args.at(6), args.at(7));
    if (removal) {
        task.taskType = 1;
        task.version.clear();
    }

    auto *manager = new AptInstallManager;
    bool installing = false;
    QObject::connect(
        manager, &AptInstallManager::sigIntallProgress, &app,
        [&installing](QString, QString, int state, qlonglong, qlonglong, QString status) {
            if (state == 1 && !installing) {
                installing = true;
                say("installing");
            }
            if (status.contains(QLatin1String("[Session Complete...]")))
                say("finished");
        });
    TerminationSignalNotifier termination;
    QObject::connect(&termination, &TerminationSignalNotifier::terminationRequested, manager,
                     [manager] { manager->beginShutdown(kShutdownWaitMs); });
    QObject::connect(manager, &AptInstallManager::sigShutdownReady, &app, [] {
        say("stopped");
        QCoreApplication::quit();
    });
    QObject::connect(manager, &AptInstallManager::sigStartPurge, &app, [] { say("removing"); });
    QObject::connect(manager, &AptInstallManager::sigPurgeFinished, &app, [] { say("finished"); });
    if (removal)
        manager->addPurgeTask(task);
    else
        QMetaObject::invokeMethod(manager, "addDownloadPoolTask", Qt::QueuedConnection,
                                  Q_ARG(Apt_Task &, task));
    // Runs until killed or stopped; the test bounds the wait.
    const int status = app.exec();
    manager->stopThread();
    delete manager;
    return SystemDaemonApplication::finishProcess(status);
}
