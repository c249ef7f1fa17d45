#include "task/apt_install_manager.h"

#include "common/common.h"
#include "database/appstoredb.h"
#include "service/thread_pool_manager.h"
#include "task/dpkg_lock_wait.h"
#include "task/interrupted_removal.h"
#include "utils/utils.h"

#include <QTimer>

// What an earlier run of the daemon left unfinished: history rows of
// installs still "installing" are settled once at start, before any intake,
// and so is a removal cut off with the daemon once dpkg is done with it.

namespace {

constexpr int kRemovalSettleRetryMs = 2000;
// As long as a package task waits for another run to let go of dpkg.
constexpr int kRemovalSettleTries = AppStore::DpkgLockWait::kDefaultLimitMs / kRemovalSettleRetryMs;

} // namespace

void AptInstallManager::syncLastInstallingTaskToPauseImply()
{
    settleInterruptedRemoval(kRemovalSettleTries);
    QList<DownloadStateBiData> records;
    AppstoreDb::instance()->getBiDataFromApplicationHistoryByOperations(records,
                                                                        OPERATION_INSTALLING);
    if (!records.isEmpty()) {
        const bool agreeSign = statisticsAgreed();
        for (const DownloadStateBiData &record : std::as_const(records))
            settleInterruptedInstall(record, agreeSign);
    }
    // What is still "installing" now was cut off for good.
    AppstoreDb::instance()->updatePackagesOperations({OPERATION_INSTALLING}, OPERATION_INTERRUPTED);
}

void AptInstallManager::settleInterruptedInstall(const DownloadStateBiData &record, bool agreeSign)
{
    DownloadStateBiData data = record;
    data.code = QString::number(AppStore::InstallFailed);
    data.type = STATISTICS_PAUSE;

    QList<QStringList> columns;
    AppstoreDb::instance()->seleteRecords(
        {QStringLiteral("result"), QStringLiteral("pkgInstallMode")},
        {{QStringLiteral("packageName"), record.package_name}}, columns,
        QStringLiteral("application_history"));
    const QString result = columns.value(0).value(0);
    bool modeOk = false;
    const int installMode = columns.value(1).value(0).toInt(&modeOk);

    // A package that a crash left unpacked or half-configured is not
    // installed, whatever version dpkg records for it.
    Apt_Task task;
    task.packageName = record.package_name;
    task.pkgInstallMode = modeOk ? installMode : 1;
    Package_Info info;
    if (readInstalledFacts(task, info) &&
        AppStore::Utils::compareVersion(info.version, record.package_version) >= 0) {
        AppstoreDb::instance()->updateRecords(
            {{QStringLiteral("packageName"), record.package_name}},
            {{QStringLiteral("operation"), OPERATION_INSTALL},
             {QStringLiteral("appSize"), QString::number(info.installedSize)}},
            QStringLiteral("application_history"));
        return;
    }
    if (result == HISTORY_RESULT_YES)
        data.type = STATISTICS_INTERRUPTED_AFTER_SUCCESS;
    AppstoreDb::instance()->updateApplicationHistoryResult(record.package_name, HISTORY_RESULT_NO);
    if (agreeSign)
        ThreadPoolManager::instance()->addUploadDownloadTask(data);
}

// The daemon's restart may come while the cut-off dpkg still removes the
// package: its end is waited for on the manager's thread, without blocking
// anyone.
void AptInstallManager::settleInterruptedRemoval(int triesLeft)
{
    if (InterruptedRemoval::settle(triesLeft <= 0))
        return;
    QTimer::singleShot(kRemovalSettleRetryMs, this,
                       [this, triesLeft] { settleInterruptedRemoval(triesLeft - 1); });
}
