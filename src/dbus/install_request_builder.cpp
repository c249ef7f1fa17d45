/*
 * Turns a store's brief app info into an install request, checks it, and builds the apt task and
 * the logged call for it. requestFor copies the common fields and picks a Kind from pkgInstallMode
 * and isSpecificPkg. refusal then vets the request's arguments and package name. task builds the
 * Apt_Task; for Channel requests, fillChannelPkgInfo adds the channel's link, size and checksum.
 * arguments and signature give the logged values and the method signature for each Kind, and their
 * counts and order match kind by kind.
 */
#include "install_request_builder.h"

#include "dbus/bus_bounds.h"
#include "utils/bus_argument_checks.h"
#include "utils/package_name_validator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace AppStore {

namespace {

using BusBounds::kMaxChannelPkgsBytes;

// rewrittenSourceId maps a request from kChildrenGuardId onto kStoreId. A kStoreId request pulls
// in kStoreClientPackage unless its id is kSilentUpgradeId.
const QString kChildrenGuardId = QStringLiteral("orvex-children-guard");
const QString kStoreId = QStringLiteral("velkor-app-store");
const QString kSilentUpgradeId = QStringLiteral("SilentUpgrade");
const QString kStoreClientPackage = QStringLiteral("tarnwick-client");

// channelKey hands back channelId only when it is plain text within this length; anything longer
// gives an empty key.
constexpr int kMaxChannelKeyLength = 64;

// A size sent as text; not a number gives 0.
qint64 sizeOf(const QString &text)
{
    // Spaces around the number are trimmed. So " 512 " gives 512, while "-3", "0" and "12kb" all
    // give 0.
    bool ok = false;
    const qint64 size = text.trimmed().toLongLong(&ok);
    return ok && size > 0 ? size : 0;
}

bool takesChannelLink(const StoreService::AppBriefInfo &info)
{
    // QMap::value gives a default entry for a missing channelId, whose empty link makes this
    // false, just as an entry without a link does.
    return info.pkgInstallMode == 1 && !info.channelPkgMap.value(info.channelId).pkgDlUrl.isEmpty();
}

bool isPackageNameOf(InstallRequestBuilder::Kind kind, const QString &name)
{
    // Kapla requests are named by an id that isValidKaplaId checks; every other kind by a package
    // name.
    if (kind == InstallRequestBuilder::Kind::Kapla)
        return PackageNameValidator::isValidKaplaId(name);
    return PackageNameValidator::isValidPackageName(name);
}

bool hasCommonArguments(const InstallRequestBuilder::Request &r)
{
    // packageMode is cast to unsigned so a negative value wraps high and fails, leaving 0 to 3.
    // task copies only 0 to 2 into the Apt_Task.
    return !r.id.isEmpty() && BusArgumentChecks::isPlainText(r.id, 256) &&
           !r.packageName.isEmpty() && !r.version.isEmpty() &&
           PackageNameValidator::isValidVersion(r.version) && !r.name.isEmpty() &&
           BusArgumentChecks::isPlainText(r.name) && BusArgumentChecks::isPlainText(r.iconUrl) &&
           static_cast<unsigned>(r.packageMode) <= 3u;
}

bool hasOwnArguments(const InstallRequestBuilder::Request &r)
{
    switch (r.kind) {
    case InstallRequestBuilder::Kind::Specific:
        // The store's link and checksum decide what root installs.
        return BusArgumentChecks::isDownloadUrl(r.packageUrl) &&
               BusArgumentChecks::isSha256(r.sha256) && !r.size.isEmpty() &&
               BusArgumentChecks::isPlainText(r.size, 32);
    case InstallRequestBuilder::Kind::Channel:
        // The bound is on UTF-8 bytes, not characters, so non-ASCII channel data reaches it
        // sooner.
        return !r.channelPkgs.isEmpty() && r.channelPkgs.toUtf8().size() <= kMaxChannelPkgsBytes &&
               !r.channelId.isEmpty() && BusArgumentChecks::isPlainText(r.channelId, 256);
    case InstallRequestBuilder::Kind::Kapla:
        return BusArgumentChecks::isPlainText(r.size, 32);
    case InstallRequestBuilder::Kind::Plain:
    case InstallRequestBuilder::Kind::Upgrade:
        return true;
    }
    // Reached only by a Kind value outside the enumerators.
    return false;
}

} // namespace

bool InstallRequestBuilder::requestFor(const QString &id, const StoreService::AppBriefInfo &info,
                                       Request &request)
{
    // Reset first, so fields of an earlier request never carry over into this one.
    request = Request();
    request.id = id;
    request.packageName = info.package_name;
    request.version = info.package_version;
    request.name = info.name;
    request.packageMode = info.package_mode;
    request.iconUrl = info.icon_url;
    request.appType = info.category_id;
    request.size = QString::number(info.file_size);

    // Mode 2 is Kapla whatever isSpecificPkg says. In mode 1 a channel link wins over
    // isSpecificPkg == 1, then 1 gives Specific and 2 gives Kapla. Any other mode is refused.
    if (info.pkgInstallMode == 2) {
        request.kind = Kind::Kapla;
        return true;
    }
    if (info.pkgInstallMode != 1)
        return false;
    if (takesChannelLink(info)) {
        request.kind = Kind::Channel;
        request.channelPkgs = info.channelPkgs;
        request.channelId = info.channelId;
    } else if (info.isSpecificPkg == 1) {
        request.kind = Kind::Specific;
        request.packageUrl = info.app_package_url;
        request.sha256 = info.sha256;
    } else if (info.isSpecificPkg == 2) {
        request.kind = Kind::Kapla;
    } else {
        request.kind = Kind::Plain;
    }
    return true;
}

bool InstallRequestBuilder::namesDownload(const StoreService::AppBriefInfo &info)
{
    // True when isSpecificPkg is 1, whatever pkgInstallMode is, or when takesChannelLink holds.
    return info.isSpecificPkg == 1 || takesChannelLink(info);
}

QString InstallRequestBuilder::channelKey(const StoreService::AppBriefInfo &info)
{
    return BusArgumentChecks::isPlainText(info.channelId, kMaxChannelKeyLength) ? info.channelId
                                                                                : QString();
}

QString InstallRequestBuilder::refusal(const Request &request)
{
    // An empty result means accepted. The name check runs only once the arguments pass, so a
    // request bad in both reports "Params Invalid".
    if (!hasCommonArguments(request) || !hasOwnArguments(request))
        return QStringLiteral("Params Invalid");
    if (!isPackageNameOf(request.kind, request.packageName))
        return QStringLiteral("Invalid PackageName:");
    return QString();
}

Apt_Task InstallRequestBuilder::task(const Request &request)
{
    Apt_Task task;
    task.taskType = 0;
    task.isStarted = 0;
    task.sourceId = rewrittenSourceId(request.id);
    task.packageName = request.packageName;
    task.version = request.version;
    task.appName = request.name;
    task.iconUrl = request.iconUrl;
    // Upgrade gets operation 3 and no appType; every other kind gets operation 1. A Channel task's
    // link, size and checksum come from fillChannelPkgInfo, not from here.
    if (request.kind == Kind::Upgrade) {
        task.operation = 3;
    } else {
        task.operation = 1;
        task.appType = QString::number(request.appType);
    }
    if (request.packageMode >= 0 && request.packageMode <= 2)
        task.packageMode = request.packageMode;
    if (request.packageName == kStoreId && request.id != kSilentUpgradeId)
        task.extraPackages.append(kStoreClientPackage);

    switch (request.kind) {
    case Kind::Kapla:
        task.pkgInstallMode = 2;
        task.totalSize = sizeOf(request.size);
        break;
    case Kind::Specific:
        task.isSpecificPkg = 1;
        task.downloadLink = request.packageUrl;
        task.sha256 = request.sha256;
        task.totalSize = sizeOf(request.size);
        break;
    case Kind::Plain:
    case Kind::Channel:
    case Kind::Upgrade:
        break;
    }
    return task;
}

bool InstallRequestBuilder::parseChannelPkgsJson(const QString &text,
                                                 QMap<QString, StoreService::_ChannelPkg> *out)
{
    // Entries already in out are kept. A later element with the same pkgChannel replaces an
    // earlier one, and an empty array still counts as success.
    if (text.isEmpty())
        return false;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isArray())
        return false;
    const QJsonArray array = document.array();
    for (const QJsonValue &element : array) {
        if (!element.isObject())
            continue;
        StoreService::_ChannelPkg pkg;
        pkg.parseJsonObject(element.toObject());
        out->insert(pkg.pkgChannel, pkg);
    }
    return true;
}

bool InstallRequestBuilder::fillChannelPkgInfo(Apt_Task &task, const QString &channelId,
                                               const QString &channelPkgs)
{
    QMap<QString, StoreService::_ChannelPkg> map;
    // On any false return the task is left untouched.
    if (!parseChannelPkgsJson(channelPkgs, &map) || !map.contains(channelId))
        return false;
    const StoreService::_ChannelPkg pkg = map.value(channelId);
    // The channel data name the file root installs: the link must be a web
    // address and the checksum one the download can be held to.
    if (pkg.pkgVer.isEmpty() || !PackageNameValidator::isValidVersion(pkg.pkgVer) ||
        !BusArgumentChecks::isDownloadUrl(pkg.pkgDlUrl) ||
        !BusArgumentChecks::isSha256(pkg.pkgSha256))
        return false;
    task.channelPkgMap = map;
    task.downloadLink = pkg.pkgDlUrl;
    // A negative pkgSize is stored as 0.
    task.totalSize = pkg.pkgSize > 0 ? pkg.pkgSize : 0;
    task.sha256 = pkg.pkgSha256;
    task.channelId = channelId;
    task.channelData = channelPkgs;
    return true;
}

QString InstallRequestBuilder::rewrittenSourceId(const QString &id)
{
    return id == kChildrenGuardId ? kStoreId : id;
}

QString InstallRequestBuilder::startSignalId(const Request &request)
{
    // Specific and Channel requests keep the caller's id; the others report the rewritten source
    // id, as task uses.
    if (request.kind == Kind::Specific || request.kind == Kind::Channel)
        return request.id;
    return rewrittenSourceId(request.id);
}

QStringList InstallRequestBuilder::arguments(const Request &r)
{
    QStringList list{r.id,     r.packageName, r.version, r.name, QString::number(r.packageMode),
                     r.iconUrl};
    switch (r.kind) {
    case Kind::Kapla:
        list << r.size;
        break;
    case Kind::Specific:
        list << r.packageUrl << r.sha256 << r.size;
        break;
    case Kind::Channel:
        list << r.channelPkgs << r.channelId;
        break;
    case Kind::Plain:
    case Kind::Upgrade:
        break;
    }
    if (r.kind != Kind::Upgrade)
        list << QString::number(r.appType);
    // Every value, numbers included, passes through loggable before it is logged.
    for (QString &text : list)
        text = AppStore::BusArgumentChecks::loggable(text);
    return list;
}

const char *InstallRequestBuilder::signature(Kind kind)
{
    // Each signature lists the argument types in the order arguments appends them: six common
    // values, then the kind's own, then appType except for Upgrade.
    switch (kind) {
    case Kind::Plain:
        return "void AppStoreInterface::InstallPackage(QString, QString, QString, QString, int, "
               "QString, int)";
    case Kind::Kapla:
        return "void AppStoreInterface::InstallPackage(QString, QString, QString, QString, int, "
               "QString, QString, int)";
    case Kind::Specific:
        return "void AppStoreInterface::InstallPackage(QString, QString, QString, QString, int, "
               "QString, QString, QString, QString, int)";
    case Kind::Channel:
        return "void AppStoreInterface::InstallPackage(QString, QString, QString, QString, int, "
               "QString, QString, QString, int)";
    case Kind::Upgrade:
        return "void AppStoreInterface::UpgradePackage(QString, QString, QString, QString, int, "
               "QString)";
    }
    return "";
}

} // namespace AppStore
