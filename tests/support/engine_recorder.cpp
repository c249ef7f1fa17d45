/*
 * Records the install manager's signals into the public lists, so a test can check them
 * afterwards. attach() connects each signal to a lambda whose context is the recorder, so the
 * lambdas run on the recorder's thread. finalOf() and hasProgress() search the recorded progress,
 * and waitForFinal() polls finalOf() through TestEnv::waitFor.
 */
#include "engine_recorder.h"

#include "task/apt_install_manager.h"
#include "test_env.h"

#include <algorithm>

void EngineRecorder::attach(AptInstallManager *manager)
{
    connect(manager, &AptInstallManager::sigIntallProgress, this,
            [this](QString id, QString package, int state, qlonglong total, qlonglong done,
                   QString status) {
                // Kept in arrival order; the done count lands in the struct's progress field.
                progress.append({id, package, state, total, done, status});
            });
    connect(manager, &AptInstallManager::sigSendSystemNotification, this,
            [this](QString notice) { notifications.append(notice); });
    connect(manager, &AptInstallManager::sigRemoveHookCacheData, this,
            [this](QStringList names) { hookReleases.append(names); });
    connect(manager, &AptInstallManager::sigStartPurge, this,
            [this](QString, QString package) { purgeStarts.append(package); });
    connect(manager, &AptInstallManager::sigPurgeFinished, this,
            [this](QString, QString package, bool ok) {
                // purgeResults and purgeEnds grow together, one entry for each finished removal.
                purgeResults.append(ok);
                purgeEnds.append(package +
                                 (ok ? QStringLiteral(" ok") : QStringLiteral(" failed")));
            });
}

EngineProgress EngineRecorder::finalOf(const QString &package) const
{
    for (const EngineProgress &p : progress) {
        // The first message whose status holds the completion marker wins, even when others follow
        // it.
        if (p.package == package && p.status.contains(QLatin1String("[Session Complete...]")))
            return p;
    }
    // With no final message: an empty id, state -1 and zero counts.
    return {QString(), package, -1, 0, 0, QString()};
}

bool EngineRecorder::hasProgress(const QString &package, int state) const
{
    return std::any_of(progress.cbegin(), progress.cend(), [&](const EngineProgress &p) {
        return p.package == package && p.state == state;
    });
}

bool EngineRecorder::waitForFinal(const QString &package, int timeoutMs) const
{
    // A final message with a state other than 1 keeps the wait going until the timeout.
    return TestEnv::waitFor([&] { return finalOf(package).state == 1; }, timeoutMs);
}
