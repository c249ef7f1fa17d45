#pragma once

#include "common/app_brief_info.h"
#include "dbus/bus_call_context.h"
#include "dbus/bus_call_queue.h"
#include "dbus/bus_object_gate.h"
#include "dbus/call_coalescer.h"
#include "dbus/install_request_builder.h"
#include "dbus/setting_nodes.h"
#include "utils/lazy_singleton.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class AppUpgradeCheck;
class AptInstallManager;
class AptUpdateThread;
class ClearCacheDirThread;
class HardwareInfoSaver;
class HookCacheData;
class UpdateSrcDirThread;
class UploadHardware;

// The daemon's one object on the system bus ("/appstore"), and the owner of
// the long-lived workers. Only members declared scriptable are visible on the
// bus.
//
// Where a method judges its arguments follows who may call it:
// - a method open to all judges them before its call is taken into the
//   queue, so that a malformed call holds no work; its refusal is answered
//   through the queue all the same, in its sender's turn, within the bounds
//   of held calls and counted with what its user leaves unread;
// - a method that checks its caller judges them only once that caller is
//   admitted, in its work, on the thread the work runs on: a caller who may
//   not call is denied whatever it sent, and nothing it sent is parsed or
//   acted on (the open form of GetPackageLatestList with more names than
//   anybody may send is such a method);
// - a method that is not on the bus judges them at once.
class AppStoreInterface : public QObject, protected AppStore::BusCallContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.tarnwick.daemon.interface")
    Q_PROPERTY(bool AppUpgradeCheckStatus READ appUpgradeCheckStatus)
    Q_PROPERTY(QString Version READ version)
    Q_PROPERTY(bool IsKaplaSupported READ isKaplaSupported)

public:
    static AppStoreInterface *instance();
    ~AppStoreInterface() override;

    // Registers the object, then the service name; false (logged) when
    // either is refused, for instance because another daemon owns the name.
    // Calls that arrive meanwhile wait for the event loop.
    bool registerDBus();
    // Builds the engine and the long-lived workers, settles what a previous
    // run left "installing" and starts the package-cache cleaning. Only for
    // the daemon that owns the name: each of these acts on shared state.
    void startWorkers();
    // Instead of startWorkers: the calls this object forwards go to an engine
    // built elsewhere, and nothing is wired back from it; no other worker
    // runs. The object takes the engine over.
    void adoptInstallManager(AptInstallManager *manager);

    QString version() const;
    // Whether a local upgrade check runs.
    bool appUpgradeCheckStatus() const;
    // The kapla-support answer found earlier; asks nothing new.
    bool isKaplaSupported() const;

    // Stops the install manager and the maintenance threads; the quit
    // handler calls it on the main thread, since the interface object itself
    // is never destroyed.
    void stopWorkers();

    // Main thread, when the service manager asks the daemon to stop or its
    // bus has gone: no new work is taken, the calls still waiting for their
    // answer get an error, a running install or removal may end (at most
    // fifteen minutes), and then the application exits with exitStatus
    // through its quit handler. A second request changes nothing.
    void shutDown(int exitStatus = 0);

public Q_SLOTS:
    Q_SCRIPTABLE void AptUpdateSource(bool isStartup = false);
    void UpdateSourceDir();
    void ClearCacheDir();

    // ---- Install requests and task control (app_store_interface_installs.cpp) ----
public Q_SLOTS:
    Q_SCRIPTABLE void PausePartAptTasks(const QString &id, const QStringList &packageNames);
    Q_SCRIPTABLE void IntallPackage(const QString &id, const QString &packageInfo);
    // A silent upgrade asked for by the upgrade checks; not on the bus.
    void UpgradePackage(const QString &id, const QString &packageName, const QString &version,
                        const QString &name, int packageMode, const QString &icon_url);
    Q_SCRIPTABLE void RemovePackage(const QString &id, const QString &packageName,
                                    const QString &appName = QString());
    void StopInstallPackage(const QString &id, const QString &packageName);
    Q_SCRIPTABLE void PauseInstallPackage(const QString &id, const QString &packageName);
    Q_SCRIPTABLE void CancelInstall(const QString &id, const QString &packagename);
    Q_SCRIPTABLE void ConfigureInstallPackage(const QString &id, const QString &packageName,
                                              const QString &input);
    Q_SCRIPTABLE void getCacheUpdateInfo();
    Q_SCRIPTABLE void prepareToDeletePackage(const QString &id, const QString &packageName);
    Q_SCRIPTABLE void SlotPackageOperationFromHook(const QString &packageName,
                                                   const QString &version,
                                                   const QString &operation);
    // Adds the store's signing key when apt lacks it; blocks while apt-key runs.
    void AptInstallKey();

    // The dispatcher of a store record; also where a store lookup answers.
    void InstallPackage(const QString &id, const StoreService::AppBriefInfo &info);

Q_SIGNALS:
    Q_SCRIPTABLE void sigStartInstall(QString id, QString packageName);
    Q_SCRIPTABLE void sigIntallProgress(QString id, QString packageName, int state, int total,
                                        int progress, QString statusMsg);
    Q_SCRIPTABLE void sigIntallProgress(QString id, QString packageName, int state, qlonglong total,
                                        qlonglong progress, QString statusMsg);
    Q_SCRIPTABLE void sigStartPurge(QString id, QString packagename);
    Q_SCRIPTABLE void sigRemoveProgress(QString id, QString packageName, bool sucess);
    Q_SCRIPTABLE void sigPauseFinished(QString id, QString packagename);
    Q_SCRIPTABLE void sigCancelInstall(QString id, QString packagename);
    // Never emitted, only published: the hardware facts hold serial numbers,
    // so each caller of GetCpuAndBoardInfo gets them in a signal addressed to
    // it alone (sendHardwareFacts).
    Q_SCRIPTABLE void sigGetCpuAndBoardInfoFinished(QStringList resList);
    Q_SCRIPTABLE void sigGetIsQSMotherBoard(int isQSMotherboard);
    Q_SCRIPTABLE void sigSystemNotificationSent(QString noticeJsonStr);
    // Packages dpkg installed or removed outside the store.
    Q_SCRIPTABLE void sigInstallPackageFromHook(QString packageName, QString version, QString size,
                                                QStringList desktopFileList, QString channelId);
    Q_SCRIPTABLE void sigRemovePackageFromHook(QString packageName);
    // Upgrades found by the upgrade checks.
    Q_SCRIPTABLE void sigAppstoreUpgradeNotify(QString info);
    Q_SCRIPTABLE void sigLocalAppsUpgradeNotify(QStringList infos);

    // Not on the bus: for the hook cache. The store is about to install (0)
    // or remove (1) the package, so dpkg's reports of it are its own; sent
    // before the engine gets the task, which may end at once.
    void sigInsertHookData(QString packageName, int operation);
    // Not on the bus: a checked report of the system's dpkg hook.
    void sigDpkgHookOpt(QString packageName, QString version, QString operation);

private Q_SLOTS:
    void slotInstallPackageFailed(const QString &sourceId, const QString &packageName);

private:
    void submitInstallRequest(const AppStore::InstallRequestBuilder::Request &request);
    // The start of an install request, once the engine has judged it: news
    // of no task when it made none.
    void announceStart(const QString &id, const QString &packageName, const QString &requester,
                       bool taken);
    void handleDownloadFailed(bool notify, Apt_Task &task);
    void emitInstallProgress(const QString &id, const QString &packageName, int state,
                             qlonglong total, qlonglong progress, const QString &statusMsg);
    // The task of a control request for one package: the caller's id
    // rewritten, nothing else set.
    static Apt_Task controlTask(const QString &id, const QString &packageName);
    // Hands a request to the engine: a bus caller's on the engine's own
    // thread, after what was queued there before it; an in-process
    // caller's before the call returns.
    void toEngine(const std::function<void(AptInstallManager &)> &request);
    // A checked request worked on the engine's thread after the control
    // requests sent before it; finish runs here before the reply leaves.
    void afterControlRequests(const std::function<void()> &work,
                              const std::function<void()> &finish = {});

    // ---- end of install requests and task control ----

    // ---- Queries (app_store_interface_queries.cpp) ----
public Q_SLOTS:
    Q_SCRIPTABLE QStringList GetPackageDesktopFile(const QString &packageName);
    Q_SCRIPTABLE QString GetLocalPackageInfo(const QString &packageName);
    Q_SCRIPTABLE QStringList GetLocalPackageList();
    Q_SCRIPTABLE QStringList GetHistoryInstalledPackageList();
    Q_SCRIPTABLE QStringList GetAptOperationList();
    Q_SCRIPTABLE QString GetPackageAptOperationInfo(const QString &packageName);
    Q_SCRIPTABLE void ClearHistoryInstalledPackageList();
    Q_SCRIPTABLE void ClearPartHistoryInstalledPackageList(const QString &id,
                                                           const QStringList &packageNames);
    Q_SCRIPTABLE QStringList GetPackageLatestList(const QStringList &packageNames,
                                                  bool isNeedCheckDB = false);
    Q_SCRIPTABLE QStringList GetLocalOnTheShelvesAppInfo();
    Q_SCRIPTABLE void OperateLocalOnTheShelvesAppDb(int operate,
                                                    const QStringList &needOperateAppList);
    Q_SCRIPTABLE bool getTabInfoIsEmpty(const QString &uri);

Q_SIGNALS:
    Q_SCRIPTABLE void sigLocalOnTheShelvesAppChanged(QStringList infoList);
    // ---- end of queries ----

    // ---- Settings and facts (app_store_interface_settings.cpp) ----
public Q_SLOTS:
    Q_SCRIPTABLE void CheckAppUpgrade();
    Q_SCRIPTABLE QString GetConfigByNodeName(const QString &nodeName);
    Q_SCRIPTABLE void SetConfigByNodeName(const QString &nodeName, const QString &parameters);
    Q_SCRIPTABLE QStringList GetCpuAndBoardInfo();
    Q_SCRIPTABLE void saveHardWareInfo();
    Q_SCRIPTABLE int IsQSMainBoard();
    Q_SCRIPTABLE void WakeUpDaemon();
    Q_SCRIPTABLE QString setNiceAndPriority(int priority, int scheduler);
    Q_SCRIPTABLE QString getNiceAndPriority();
    void reportMode(const QString &mode);
    void reportManualInfo(const QString &type, const QString &ip, const QString &port);
    Q_SCRIPTABLE void getLocalUpgradeCheckStatus();
    Q_SCRIPTABLE QString GetAgreeState();
    Q_SCRIPTABLE QString GetAgreeVersion();
    Q_SCRIPTABLE void setAgreeVersion(const QString &version);
    Q_SCRIPTABLE void setAgreeSign(const QString &state);
    Q_SCRIPTABLE void GetWineAutoStart();
    Q_SCRIPTABLE void SetWineAutoStart(const QString &packageName, bool operate);
    Q_SCRIPTABLE void SetSystemProxy(const QString &userName, const QString &environment);

Q_SIGNALS:
    Q_SCRIPTABLE void sigConfigNodeStatusChanged(QString nodeName, QString currentStatus);
    Q_SCRIPTABLE void sigSaveAllHardWareFileFinished();
    Q_SCRIPTABLE void sigGetLocalUpgradeCheckStatus(bool isLocalUpgradeCheckRunning);
    Q_SCRIPTABLE void WineAutoStartChanged(QStringList pkgNames);

private:
    bool isLocalUpgradeCheckRunning() const;
    void applySetting(const QString &nodeName, bool on);

    // The storer's facts go to the connections that asked for them since the
    // last answer, and to no one else.
    void sendHardwareFacts(const QStringList &facts);

    std::unique_ptr<HardwareInfoSaver> m_hardwareInfoSaver;
    // Announces through sigConfigNodeStatusChanged.
    AppStore::SettingNodes m_settingNodes;
    QSet<QString> m_hardwareFactsCallers;
    // The open calls that broadcast or start work: a flood of them runs each
    // once a second.
    AppStore::CallCoalescer m_upgradeCheckStatus;
    AppStore::CallCoalescer m_upgradableCache;
    AppStore::CallCoalescer m_motherBoard;
    AppStore::CallCoalescer m_wineAutoStart;
    // ---- end of settings and facts ----

private:
    AppStoreInterface();
    friend class AppStore::LazySingleton<AppStoreInterface>;

    void initDatabase();
    void wireHookCache();
    template<typename Emitter, typename... Args, typename Handle>
    void takeWithCause(Emitter *emitter, void (Emitter::*signal)(Args...), Handle handle);
    void wireRequestRoads();
    void wireUpgradeCheck();
    void stopUpgradeCheck();
    // The hardware log saver and the wine autostart watcher, wired to their
    // bus signals.
    void startSettingsWorkers();
    void stopSettingsWorkers();
    // A refusal of the method being worked, logged within its caller's
    // budget.
    void logRefused(const char *method, const QStringList &arguments) const;
    // The call of a method open to all refused for its arguments: logged and
    // answered with answer, as the queue answers every call.
    template<typename Result>
    Result refuseArguments(const char *method, const QStringList &arguments,
                           const Result &answer = Result())
    {
        return m_calls.now<Result>(*this, [this, method, arguments, answer] {
            logRefused(method, arguments);
            return answer;
        });
    }

    AptInstallManager *m_aptInstallManager = nullptr;
    bool m_shuttingDown = false;
    // Made by startWorkers; null in a daemon that does not own the name.
    AppUpgradeCheck *m_appUpgradeCheck = nullptr;
    // The calls that wait for their caller's check, for their sender's
    // earlier calls, or for a tool, the network or another thread.
    AppStore::BusCallQueue m_calls;
    // Every call that reaches the object, or any other path, passes it.
    std::unique_ptr<AppStore::BusObjectGate> m_gate;
    std::unique_ptr<AptUpdateThread> m_aptUpdateThread;
    std::unique_ptr<UpdateSrcDirThread> m_updateSrcDirThread;
    std::unique_ptr<ClearCacheDirThread> m_clearCacheDirThread;
    std::unique_ptr<UploadHardware> m_uploadHardware;
    std::unique_ptr<HookCacheData> m_hookCacheData;
};
