#pragma once

#include <QCoreApplication>

// The daemon's application object: its identity, and the orderly stop of the
// long-lived workers when the event loop ends. A program that stands in for
// the daemon runs on one too, so that it ends as the daemon does.
class SystemDaemonApplication : public QCoreApplication
{
    Q_OBJECT
public:
    // The exit status once the daemon's bus connection has closed (sysexits'
    // EX_TEMPFAIL: a start later may work). Under systemd the unit's restart
    // rule then brings the daemon back once the bus is.
    static constexpr int kBusLostStatus = 75;

    SystemDaemonApplication(int &argc, char **argv);

    // What main returns once the event loop has: status, unless a thread
    // outlived its stop's bound, in which case the process ends here.
    static int finishProcess(int status);

    // Standard error, before the application object exists.
    static void initConsoleLog();
    // The journal besides: enough to report a refused start.
    static void initLog();
    // Rotates the log file and appends to the new one; only once the
    // daemon owns its bus name.
    static void initLogFile();

private Q_SLOTS:
    void slotAboutToQuit();
};
