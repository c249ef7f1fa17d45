#include "common/daemon_log.h"
#include "dbus/app_store_interface.h"
#include "dbus/bus_loss_notifier.h"
#include "log_rules_watcher.h"
#include "systemdaemonapplication.h"
#include "utils/kapla_gate.h"
#include "utils/private_lists_gate.h"
#include "utils/proxy_system.h"
#include "utils/termination_signal_notifier.h"
#include "utils/utils.h"

#include <QCommandLineParser>
#include <QDBusConnection>

#include <malloc.h>

int main(int argc, char *argv[])
{
    // A stop asked for at any moment of the start-up is a stop in order, once
    // the event loop runs; before any thread exists, so that all of them
    // inherit the hold.
    TerminationSignalNotifier::holdBack();
    // A dozen mostly idle worker threads would each get an arena of their own
    // and keep its freed pages; two arenas are plenty for this little heap.
    ::mallopt(M_ARENA_MAX, 2);
    // Time-stamped from the first line on, the configuration's among them.
    SystemDaemonApplication::initConsoleLog();
    // Before anything else, so that the filter rules hold for the first line.
    LogRulesWatcher logRulesWatcher;
    SystemDaemonApplication app(argc, argv);

    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addVersionOption();
    parser.process(app);

    if (AppStore::Utils::getCurrentUser().uid != 0) {
        qCWarning(daemonLogCategory) << "Please run as root";
        return 1;
    }

    SystemDaemonApplication::initLog();
    AppStore::Utils::setNiceAndPriority(10, 0);
    AppStore::KaplaGate::refreshAside();

    // A second daemon must leave the running one's log, database and package
    // cache alone, so everything that touches them waits for the name.
    if (!AppStoreInterface::instance()->registerDBus()) {
        return 3;
    }
    SystemDaemonApplication::initLogFile();
    AppStoreInterface::instance()->startWorkers();

    AppStore::Utils::updateSourceDir();
    AppStore::Utils::checkCustomCacheDir();
    AppStore::Utils::aptConfigVersion(true);
    AppStore::PrivateListsGate::runAside([] { AppStore::Utils::enableSystemdService(); });
    ProxySystem::loadProxy();
    // What the start-up steps allocated and freed goes back to the system.
    ::malloc_trim(0);

    // systemctl stop, the shut-down of the machine, Ctrl-C of a daemon run by
    // hand: an install in its unpack is let finish instead of being killed
    // with the daemon.
    TerminationSignalNotifier termination;
    QObject::connect(&termination, &TerminationSignalNotifier::terminationRequested, &app,
                     [] { AppStoreInterface::instance()->shutDown(); });
    // Its bus gone, the daemon can be reached by no one: it stops the same
    // way, with a status that tells why.
    BusLossNotifier busLoss(QDBusConnection::systemBus());
    QObject::connect(&busLoss, &BusLossNotifier::connectionLost, &app, [] {
        AppStoreInterface::instance()->shutDown(SystemDaemonApplication::kBusLostStatus);
    });

    return SystemDaemonApplication::finishProcess(app.exec());
}
