/*
 * Drives the download task's standard-error parser and its progress tick directly, with no process
 * running, and checks CachedArchive::isReadInPlace against apt-get's standard output. Each parsing
 * case feeds lines to onReadyReadAllStandardError, then calls onCheckProgressSlot once, so a case
 * expects one progress signal or none. The kept totalSize and downloadedSize are read back through
 * getTask(). The in-place cases build a three-line apt-get output around one fetch line and ask
 * only whether the archive is read where it lies.
 */
#include "task/aptdownloadtask.h"
#include "task/cached_archive.h"

#include <QSignalSpy>
#include <QTest>

#include <limits>

// The standard-error parser and the progress timer of the download task, and
// the reading of its standard output, fed directly with what apt-get (or
// something posing as it) may print.
class TestAptDownloadProgress : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each data row runs through the slot after it with a new task.
    void parsesToolOutput_data();
    void parsesToolOutput();
    void absurdTotalIsUnknown_data();
    void absurdTotalIsUnknown();
    void readsWhereTheArchiveLies_data();
    void readsWhereTheArchiveLies();
};

void TestAptDownloadProgress::parsesToolOutput_data()
{
    QTest::addColumn<QStringList>("lines");
    // The totalSize the task keeps after all lines, in bytes; 0 where no total was taken.
    QTest::addColumn<qlonglong>("total");
    QTest::addColumn<qlonglong>("reported"); // -1: no progress signal

    // apt's size units are decimal.
    QTest::newRow("one file, 40 %")
        << QStringList{QStringLiteral("[40] Bytes: 0 / 1 k # Files: 0 / 1")} << 1000LL << 500LL;
    // Grouped digits parse as one number: 3,021 k is 3,021,000 bytes, and half of it is 1,510,500.
    QTest::newRow("three files, grouped digits")
        << QStringList{QStringLiteral("[50.0] Bytes: 0 / 3,021 k # Files: 0 / 3")} << 3021000LL
        << 1510500LL;
    // The first line's 2 M, which is 2,000,000 bytes, stays although the third line says 5 M, and
    // 10 % of it gives 200,000. The error line in between does not stop the parsing.
    QTest::newRow("first total wins, last percentage")
        << QStringList{QStringLiteral("[0.000] Bytes: 0  / 2 M # Files: 0 / 2"),
                       QStringLiteral("E: something went wrong"),
                       QStringLiteral("[10] Bytes: 0  / 5 M # Files: 0 / 2")}
        << 2000000LL << 200000LL;
    // A total of 0 is not final: the next line's 800 B replaces it, and 5 % of 800 is 40.
    QTest::newRow("zero total keeps parsing")
        << QStringList{QStringLiteral("[5] Bytes: 0 / 0 k # Files: 0 / 2"),
                       QStringLiteral("[5] Bytes: 0 / 800 B # Files: 0 / 2")}
        << 800LL << 40LL;
    // 250 % draws no signal on the tick, while the 1 k total is still kept.
    QTest::newRow("percentage beyond 100 is complete")
        << QStringList{QStringLiteral("[250] Bytes: 0 / 1 k # Files: 0 / 2")} << 1000LL << -1LL;
    // NaN, the overflowing 1e400 and a negative percentage each report 0 rather than no signal.
    QTest::newRow("not-a-number percentage")
        << QStringList{QStringLiteral("[nan] Bytes: 0 / 1 k # Files: 0 / 2")} << 1000LL << 0LL;
    QTest::newRow("infinite percentage")
        << QStringList{QStringLiteral("[1e400] Bytes: 0 / 1 k # Files: 0 / 2")} << 1000LL << 0LL;
    QTest::newRow("negative percentage")
        << QStringList{QStringLiteral("[-30] Bytes: 0 / 1 k # Files: 0 / 2")} << 1000LL << 0LL;
    // A negative size is not taken as a total, so the tick has nothing to report.
    QTest::newRow("negative total refused")
        << QStringList{QStringLiteral("[20] Bytes: 0 / -7 k # Files: 0 / 2")} << 0LL << -1LL;
    // A total beyond the range of qlonglong, or written as nan or inf, is refused in each unit.
    QTest::newRow("absurd total refused")
        << QStringList{QStringLiteral("[20] Bytes: 0 / 9e30 G # Files: 0 / 2"),
                       QStringLiteral("[20] Bytes: 0 / nan k # Files: 0 / 2"),
                       QStringLiteral("[20] Bytes: 0 / inf M # Files: 0 / 2")}
        << 0LL << -1LL;
    // Cut-off brackets and separators, missing numbers and a replacement character must neither
    // set a total nor raise a signal.
    QTest::newRow("fragments") << QStringList{QStringLiteral("["),
                                              QStringLiteral("[]"),
                                              QStringLiteral("[#"),
                                              QStringLiteral("[/#/"),
                                              QStringLiteral("[#/#/#"),
                                              QStringLiteral("[12] # Files: /"),
                                              QStringLiteral("]]]"),
                                              QStringLiteral("[x] Bytes / # Files"),
                                              QStringLiteral("[] Bytes: / # Files: 1 /"),
                                              QString(QChar(0xFFFD)) + QStringLiteral("[")}
                               << 0LL << -1LL;
    // The first line has no Bytes part and sets nothing; the second gives a total of 4,000, and 25
    // % of that is 1,000.
    QTest::newRow("fragments then a real line")
        << QStringList{QStringLiteral("[12] # Files: 1 / x"),
                       QStringLiteral("[25] Bytes: 1 k / 4 k # Files: 0 / 2")}
        << 4000LL << 1000LL;
}

void TestAptDownloadProgress::parsesToolOutput()
{
    QFETCH(QStringList, lines);
    QFETCH(qlonglong, total);
    QFETCH(qlonglong, reported);

    Apt_Task record;
    record.packageName = QStringLiteral("twk-test-parse");
    AptDownloadTask task(record);
    QSignalSpy progress(&task, &AptDownloadTask::sigDownloadProgress);
    for (const QString &line : std::as_const(lines))
        task.onReadyReadAllStandardError(line);
    // One tick of the progress timer turns what was parsed into the signal.
    task.onCheckProgressSlot();

    QCOMPARE(task.getTask().totalSize, total);
    // Whatever the lines said, the downloaded amount never exceeds the kept total.
    QVERIFY(task.getTask().downloadedSize <= total);
    if (reported < 0) {
        QCOMPARE(progress.count(), 0);
        return;
    }
    QCOMPARE(progress.count(), 1);
    // Arguments 2 and 3 of sigDownloadProgress are the total and the current amount.
    QCOMPARE(progress.first().at(2).toLongLong(), total);
    QCOMPARE(progress.first().at(3).toLongLong(), reported);
}

// A total from anywhere else (apt-cache's "Size:", the caller) that no
// archive can have is taken as unknown before any arithmetic.
void TestAptDownloadProgress::absurdTotalIsUnknown_data()
{
    QTest::addColumn<qlonglong>("total");
    QTest::addColumn<QString>("line");
    // A total within 808 of 2^63: even a finished line must not yield a signal.
    QTest::newRow("index size near 2^63, done")
        << 9223372036854775000LL << QStringLiteral("[100] Bytes: 0 / 0 k");
    // A line with only a percentage and no Bytes part.
    QTest::newRow("largest total, one file at 90 %")
        << std::numeric_limits<qlonglong>::max() << QStringLiteral("[90]");
    QTest::newRow("negative total") << -5000LL << QStringLiteral("[50]");
}

void TestAptDownloadProgress::absurdTotalIsUnknown()
{
    QFETCH(qlonglong, total);
    QFETCH(QString, line);

    Apt_Task record;
    record.packageName = QStringLiteral("twk-test-parse");
    // Preset as a caller or apt-cache would supply it, before the task exists.
    record.totalSize = total;
    AptDownloadTask task(record);
    QSignalSpy progress(&task, &AptDownloadTask::sigDownloadProgress);
    task.onReadyReadAllStandardError(line);
    task.onCheckProgressSlot();

    // No signal, and nothing counted as downloaded.
    QCOMPARE(progress.count(), 0);
    QCOMPARE(task.getTask().downloadedSize, 0LL);
}

// Only the fetch of the task's own package and version tells, as apt 2.6
// prints it from a flat repository and from the standard layout, where the
// package's architecture follows its name; a source's folder or disc label
// may hold blanks, and even the package's name.
void TestAptDownloadProgress::readsWhereTheArchiveLies_data()
{
    // One fetch line, placed between the summary line and the completion line below.
    QTest::addColumn<QString>("fetch");
    QTest::addColumn<bool>("inPlace");
    // An http source is fetched into the cache, so its archive is not read in place.
    QTest::newRow("web source")
        << QStringLiteral("Get:1 http://127.0.0.1:18753 stable/main amd64 twk-test-p all 1.0 "
                          "[648 B]")
        << false;
    // In a flat repository, './' stands where the suite and component would, and no architecture
    // follows the name.
    QTest::newRow("folder with blanks, flat")
        << QStringLiteral("Get:2 file:/srv/my repo ./ twk-test-p 1.0 [3,001 kB]") << true;
    QTest::newRow("folder with blanks, standard layout")
        << QStringLiteral("Get:1 file:/tmp/my repo stable/main amd64 twk-test-p all 1.0 [644 B]")
        << true;
    // The architecture after the name may differ from the machine's.
    QTest::newRow("foreign architecture")
        << QStringLiteral("Get:1 file:/r stable/main amd64 twk-test-p i386 1.0 [644 B]") << true;
    // The disc label holds blanks and digits before the suite.
    QTest::newRow("disc") << QStringLiteral(
                                 "Get:1 cdrom://Twk Disc 12 _Bookworm_ - amd64 Binary-1 20240210 "
                                 "bookworm/main amd64 twk-test-p amd64 1.0 [644 B]")
                          << true;
    QTest::newRow("another package")
        << QStringLiteral("Get:1 file:/r ./ twk-test-q 1.0 [1 B]") << false;
    // 1.01 must not match 1.0 by its prefix.
    QTest::newRow("another version")
        << QStringLiteral("Get:1 file:/r stable/main amd64 twk-test-p all 1.01 [1 B]") << false;
    // The label holds "twk-test-p 1.0", but the package fetched is twk-test-q, so the answer is
    // false.
    QTest::newRow("another package, the name in the disc label")
        << QStringLiteral("Get:1 cdrom://Disc twk-test-p 1.0 bookworm/main amd64 twk-test-q all "
                          "1.0 [1 B]")
        << false;
}

void TestAptDownloadProgress::readsWhereTheArchiveLies()
{
    QFETCH(QString, fetch);
    QFETCH(bool, inPlace);
    Apt_Task task;
    task.packageName = QStringLiteral("twk-test-p");
    task.version = QStringLiteral("1.0");
    // Only the middle line names a fetch; the other two are apt-get's summary and closing lines.
    const QString output = QStringLiteral("Need to get 0 B/948 B of archives.\n") + fetch +
                           QStringLiteral("\nDownload complete and in download only mode\n");
    QCOMPARE(AppStore::CachedArchive::isReadInPlace(task, output), inPlace);
}

QTEST_GUILESS_MAIN(TestAptDownloadProgress)
#include "tst_apt_download_progress.moc"
