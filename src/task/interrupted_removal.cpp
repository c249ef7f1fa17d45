/*
 * Keeps one key-value note naming the package whose removal is in work, and settles that note
 * after a restart. begin writes or replaces the note. end blanks it only while it still names that
 * package. settle reads the note and, unless evenWhileBusy is set, backs off while another process
 * holds dpkg. It then asks apt whether the package is present and clears the note.
 */
#include "task/interrupted_removal.h"

#include "apt_utils/aptcache.h"
#include "common/daemon_log.h"
#include "common/operation_codes.h"
#include "database/appstoredb.h"
#include "task/dpkg_lock_wait.h"

namespace {

const QString kNoteKey = QStringLiteral("removingPackage");
const QString kKeyValueTable = QStringLiteral("key_value_info");
constexpr int kDebianMode = 1;

// Rows of an install the client asked for after the removal was cut off.
bool isNewRequestRow(const QString &operation)
{
    return operation == OPERATION_INSTALLING || operation == OPERATION_PAUSE ||
           operation == OPERATION_DOWNLOAD_ERROR;
}

} // namespace

void InterruptedRemoval::begin(const QString &packageName)
{
    AppstoreDb *db = AppstoreDb::instance();
    QString noted;
    // An existing key is updated rather than inserted again, so a second begin overwrites the
    // first name.
    if (db->selectKeyValueInfo(kNoteKey, noted))
        db->updateKeyValueInfo(kNoteKey, packageName);
    else
        db->insertKeyValueInfo(kNoteKey, packageName);
}

// Only its own note: a settling late after a start must not drop the note of
// a removal begun since.
void InterruptedRemoval::end(const QString &packageName)
{
    // The value is matched too: end("a") after begin("b") leaves the note for "b" in place.
    AppstoreDb::instance()->updateRecords(
        {{QStringLiteral("key"), kNoteKey}, {QStringLiteral("value"), packageName}},
        {{QStringLiteral("value"), QString()}}, kKeyValueTable);
}

bool InterruptedRemoval::settle(bool evenWhileBusy)
{
    AppstoreDb *db = AppstoreDb::instance();
    QString package;
    // A missing or blanked note means no removal was cut off, and true tells the caller to stop
    // retrying.
    if (!db->selectKeyValueInfo(kNoteKey, package) || package.isEmpty())
        return true;
    if (!evenWhileBusy && AppStore::DpkgLockWait::isHeldByOther())
        return false;
    using Presence = AppStore::PackageDetails::Presence;
    const Presence presence = AptCache::presence(package, kDebianMode);
    // Returns true with the note kept, so the retries stop and the next start asks again.
    if (presence == Presence::Unknown) {
        qCWarning(daemonLogCategory) << "cannot tell whether the removal of" << package
                                     << "cut off before went through; asking at the next start";
        return true;
    }
    const bool removed = presence == Presence::Absent;
    const auto row = db->selectApplicationHistoryRow(package);
    // A package that is gone but whose row shows a new install request keeps that row, yet its
    // note is still cleared below.
    if (removed && !(row && isNewRequestRow(row->operation))) {
        db->updateApplicationHistoryOperationByRemove(package);
        db->updateInstallStatus(package, QStringLiteral("1"));
    }
    qCInfo(daemonLogCategory) << "the removal of" << package << "cut off before"
                              << (removed ? "went through" : "left it installed");
    end(package);
    return true;
}
