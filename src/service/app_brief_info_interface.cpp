/*
 * Serves brief-info lookups for one application. getAppBriefInfo hands back a rising number at
 * once and queues the request onto the object's thread, together with the caller's log budget.
 * There, slotGetAppBriefInfo appends the request to pending and, unless a lookup is already under
 * way, works through the list in order. Each lookup keeps only the Service record named as asked,
 * sets the channel from the local apt record and the user's pick, and ends in exactly one of the
 * two signals.
 */
#include "app_brief_info_interface.h"

#include "service.h"

#include "apt_utils/aptcache.h"
#include "common/daemon_log.h"
#include "common/package_info.h"
#include "utils/caller_log_budget.h"
#include "utils/worker_thread.h"

#include <QMetaType>
#include <QThread>
#include <QVector>

AppBriefInfoInterface *AppBriefInfoInterface::instance()
{
    return AppStore::LazySingleton<AppBriefInfoInterface>::instance();
}

AppBriefInfoInterface *AppBriefInfoInterface::existingInstance()
{
    return AppStore::LazySingleton<AppBriefInfoInterface>::existingInstance();
}

AppBriefInfoInterface::AppBriefInfoInterface()
    : QObject(nullptr)
{
    qRegisterMetaType<StoreService::AppBriefInfo>("StoreService::AppBriefInfo");
    startThread();
}

AppBriefInfoInterface::~AppBriefInfoInterface()
{
    if (thread)
        thread->deleteLater();
    thread = nullptr;
}

void AppBriefInfoInterface::startThread()
{
    if (!thread)
        thread = AppStore::startWorkerThread(this, "AppBriefInfo");
}

void AppBriefInfoInterface::stopThread()
{
    AppStore::stopWorkerThread(thread);
}

quint64 AppBriefInfoInterface::getAppBriefInfo(const QString &id, const QString &packageName,
                                               const QString &channelKey)
{
    // The atomic increment gives each caller, on any thread, its own number: the first request
    // gets 1, the next 2.
    const quint64 count = ++requestCounter;
    // The lookup, its lines and its answer are the asker's.
    QMetaObject::invokeMethod(
        this,
        [this, count, id, packageName, channelKey,
         requester = AppStore::CallerLogBudget::current()] {
            const AppStore::CallerLogBudget::Scope scope(requester);
            slotGetAppBriefInfo(count, id, packageName, channelKey);
        },
        Qt::QueuedConnection);
    return count;
}

void AppBriefInfoInterface::slotGetAppBriefInfo(qulonglong replyCount, QString id,
                                                QString packageName, QString channelKey)
{
    // Answers are told apart by id, not by this number; their order comes from pending.
    Q_UNUSED(replyCount)
    pending.append({id, packageName, channelKey, AppStore::CallerLogBudget::current()});
    // When busy is set, this call runs inside a lookup's nested event loop: the outer loop below
    // takes this request up next.
    if (busy)
        return;
    busy = true;
    while (!pending.isEmpty()) {
        const Request request = pending.takeFirst();
        // Each request gets its own scope, so the lines its lookup logs count against its own
        // caller.
        const AppStore::CallerLogBudget::Scope scope(request.requester);
        lookUp(request);
    }
    busy = false;
}

void AppBriefInfoInterface::lookUp(const Request &request)
{
    QVector<StoreService::AppBriefInfo> infos;
    if (!Service::instance()->getLocalPackagesInfo({request.packageName}, infos)) {
        Q_EMIT sigGetAppBriefInfoFailed(request.id, request.packageName);
        return;
    }
    // Only the record of the package asked for: a reply that names another
    // package must not decide what is installed under this name.
    const auto record = std::find_if(infos.cbegin(), infos.cend(), [&](const auto &info) {
        return info.package_name == request.packageName;
    });
    if (record == infos.cend()) {
        qCWarning(daemonLogCategory) << "The store has no record of" << request.packageName;
        Q_EMIT sigGetAppBriefInfoFailed(request.id, request.packageName);
        return;
    }
    StoreService::AppBriefInfo info = *record;
    Package_Info local;
    // This overrides the store's channel only when the apt cache yields a local record.
    if (AptCache::getLocalPackageInfo(request.packageName, local, 0))
        info.channelId = local.channel;
    // The user's pick comes last, so it outranks the local channel whenever the store has a file
    // under it.
    takeChannelChoice(info, request.channelKey);
    Q_EMIT sigGetAppBriefInfoFinished(request.id, info);
}

void AppBriefInfoInterface::takeChannelChoice(StoreService::AppBriefInfo &info,
                                              const QString &channelKey)
{
    // The user's pick only selects among the store's own entries: link,
    // checksum and size stay the store's. A channel the store offers no file
    // under leaves the store's own choice.
    if (!channelKey.isEmpty() && !info.channelPkgMap.value(channelKey).pkgDlUrl.isEmpty())
        info.channelId = channelKey;
}
