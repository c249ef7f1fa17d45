/*
 * Tests how download-status records reach the statistics service and what happens when they
 * cannot. A record given to uploadDownloadStatusTask sends a GET to the statistics path, and for a
 * type 43 record with code 500 it also sends a POST to the log path. A send that fails is kept as
 * a report_bi row, and ThreadPoolManager replays those rows later. A local HTTPS server answers
 * each route with a chosen status or stall and logs every request, and the tests compare that log
 * with the row count in a temporary database. initTestCase must run first, and
 * stoppingStoresTheReport must run last because it stops the statistics thread.
 */
#include "appstoredb_test_file.h"
#include "local_https_server.h"
#include "store_test_setup.h"
#include "test_env.h"

#include "database/appstoredb.h"
#include "service/service.h"
#include "service/statistics_report.h"
#include "service/store_request_texts.h"
#include "service/thread_pool_manager.h"
#include "service/uploaddownloadstatustask.h"
#include "utils/tls_trust.h"
#include "utils/utils.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

using Route = LocalHttpsServer::Route;

namespace {

const QString kStatsPath = QStringLiteral("/upload/downstat");
const QString kLogPath = QStringLiteral("/bi-log/downloadBiLog");

// Builds a record whose session_id comes from the package, so the User-Agent check can find it.
// Its non-ASCII content must arrive byte for byte in the POST body.
DownloadStateBiData record(const QString &package, const QString &type, const QString &code)
{
    DownloadStateBiData data;
    data.package_name = package;
    data.type = type;
    data.code = code;
    data.session_id = QStringLiteral("s-") + package;
    data.package_version = QStringLiteral("1.0");
    data.content = QStringLiteral("failed: ünïcödé ✓");
    return data;
}

// A stall longer than the 1500 ms service timeout makes the client give up, so the report counts
// as failed even though the server answers 200 later.
Route status(int code, int stallSeconds = 0)
{
    Route route;
    route.status = code;
    route.stallSeconds = stallSeconds;
    return route;
}

} // namespace

class TestStatistics : public QObject
{
    Q_OBJECT

private:
    // Matches by prefix, so requests whose path carries a query string still count.
    QList<LocalHttpsServer::Request> requestsFor(const QString &path) const
    {
        QList<LocalHttpsServer::Request> matching;
        const QList<LocalHttpsServer::Request> log = m_server.requestLog();
        for (const LocalHttpsServer::Request &request : log) {
            if (request.path.startsWith(path))
                matching.append(request);
        }
        return matching;
    }

    // Reads the count through a separate handle on the same database file, so the check does not
    // depend on AppstoreDb's own queries.
    int rows() { return AppstoreDbTestFile(AppstoreDb::databasePath()).count("report_bi"); }

    // Stores a row in the form the reporting code uses. In replayPass, type 2 rows replay as POST
    // with the stored body and type 1 rows replay as GET.
    void storeRow(int type, const QString &url, const QString &header, const QString &body)
    {
        NetRetryData row;
        row.type = QString::number(type);
        row.reportData =
            StatisticsReport::buildRetryReportData(type, url, header, body, QStringLiteral("pkg"));
        QVERIFY(AppstoreDb::instance()->insertReportBiInfo(row));
    }

    // The spy exists before the slot is queued, so a pass that finishes quickly is still seen. The
    // queued call runs onReportBiTask on the manager's own thread.
    void replayAndWait()
    {
        QSignalSpy finished(ThreadPoolManager::instance(), &ThreadPoolManager::netRetryTaskFinish);
        QMetaObject::invokeMethod(ThreadPoolManager::instance(), "onReportBiTask",
                                  Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 30000);
    }

    void clearRows()
    {
        AppstoreDbTestFile(AppstoreDb::databasePath())
            .exec(QStringLiteral("DELETE FROM report_bi"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
        AppstoreDb::setDatabasePath(m_dir.filePath(QStringLiteral("appstore.db")));
        QVERIFY(StoreTestSetup::pointAt(m_server, m_dir.path()));
        // A timeout of 1.5 s lies between the 1 s stall that must succeed in oneReplayAtATime and
        // the 2 s stall that must fail in poolOfThree.
        Service::instance()->setTimeout(1500);

        // The manager is first asked for on a pool thread, which has no event
        // loop: its replay timer must still fire.
        QThreadPool::globalInstance()->start([] { ThreadPoolManager::instance(); });
        // The manager is created on the pool thread before any spy connects, so this checks that
        // its timer fires even though it was first created on a thread without an event loop.
        QThreadPool::globalInstance()->waitForDone();
        QSignalSpy finished(ThreadPoolManager::instance(), &ThreadPoolManager::netRetryTaskFinish);
        // A 200 ms interval lets the first pass come quickly. The hour set afterwards keeps timed
        // passes from running during later cases, so only replayAndWait or a success starts one.
        ThreadPoolManager::instance()->setReplayInterval(200);
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 10000);
        ThreadPoolManager::instance()->setReplayInterval(3600 * 1000);
    }

    // Each case starts with both reporting routes answering 200 and an empty report_bi table.
    void init()
    {
        m_server.clearRoutes();
        m_server.setRoute(kStatsPath, status(200));
        m_server.setRoute(kLogPath, status(200));
        clearRows();
    }

    // Which requests a record makes, and what its User-Agent says.
    void reports_data()
    {
        QTest::addColumn<QString>("package");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("middle"); // between session_id and code
        QTest::addColumn<bool>("logPost");
        // Type 41 adds down_type before code: "dpkg" is installed and gives down_type/1, while
        // "twk-none" is not installed and gives down_type/0. Other types put a single space there.
        QTest::newRow("41 installed") << "dpkg"
                                      << "41"
                                      << "0"
                                      << " down_type/1 " << false;
        QTest::newRow("41 not installed") << "twk-none"
                                          << "41"
                                          << "200"
                                          << " down_type/0 " << false;
        QTest::newRow("other type") << "dpkg"
                                    << "42"
                                    << "510"
                                    << " " << false;
        QTest::newRow("empty code") << "dpkg"
                                    << "43"
                                    << ""
                                    << " " << false;
        QTest::newRow("not a number") << "dpkg"
                                      << "43"
                                      << "x"
                                      << " " << false;
        // Of the type 43 rows, only code 500 adds the log POST. An empty code or "x" sends just
        // the GET.
        QTest::newRow("failure code") << "dpkg"
                                      << "43"
                                      << "500"
                                      << " " << true;
    }

    void reports()
    {
        QFETCH(QString, package);
        QFETCH(QString, type);
        QFETCH(QString, code);
        QFETCH(QString, middle);
        QFETCH(bool, logPost);
        const int before = m_server.requestLog().size();
        // The task runs on the test thread and lives on the stack, which is why it must not delete
        // itself.
        uploadDownloadStatusTask task(record(package, type, code));
        task.setAutoDelete(false);
        task.run();

        // Only requests made by this task are compared. Store queries under /store-dist-app are
        // skipped.
        const QList<LocalHttpsServer::Request> log = m_server.requestLog().mid(before);
        QStringList sent;
        for (const LocalHttpsServer::Request &request : log) {
            if (!request.path.startsWith(QLatin1String("/store-dist-app")))
                sent.append(request.method + u' ' + request.path);
        }
        QStringList expected{QStringLiteral("GET ") + kStatsPath};
        if (logPost)
            expected.append(QStringLiteral("POST ") + kLogPath);
        QCOMPARE(sent, expected);
        const QList<LocalHttpsServer::Request> gets = requestsFor(kStatsPath);
        const QString agent = gets.last().headers.value(QStringLiteral("User-Agent"));
        QVERIFY2(agent.startsWith(QStringLiteral("type/") + type + QStringLiteral(" device_id/")),
                 qPrintable(agent));
        QVERIFY2(agent.endsWith(QStringLiteral("session_id/s-") + package + middle +
                                QStringLiteral("code/") + code),
                 qPrintable(agent));
        const QList<LocalHttpsServer::Request> posts = requestsFor(kLogPath);
        if (logPost) {
            QCOMPARE(posts.last().method, QStringLiteral("POST"));
            // The log POST carries a type header of 9 and re-indented JSON that keeps the UTF-8
            // content.
            QCOMPARE(posts.last().headers.value(QStringLiteral("type")), QStringLiteral("9"));
            QCOMPARE(posts.last().body,
                     QByteArray("{\n    \"content\": \"failed: ünïcödé ✓\"\n}\n"));
        }
        // A report that was delivered leaves no row behind.
        QCOMPARE(rows(), 0);
    }

    // With the service down every report is kept; back up, each is
    // delivered once and its row goes.
    void nothingLostOrSentTwice()
    {
        m_server.setRoute(kStatsPath, status(503));
        m_server.setRoute(kLogPath, status(503));
        for (int i = 0; i < 5; ++i)
            ThreadPoolManager::instance()->addUploadDownloadTask(
                record(QStringLiteral("p%1").arg(i), QStringLiteral("42"), QStringLiteral("500")));
        // Each of the 5 type 43 code 500 records fails both its GET and its POST, so 5 × 2 = 10
        // rows remain.
        QTRY_COMPARE_WITH_TIMEOUT(rows(), 10, 30000);

        m_server.setRoute(kStatsPath, status(200));
        m_server.setRoute(kLogPath, status(200));
        const int getsBefore = requestsFor(kStatsPath).size();
        const int postsBefore = requestsFor(kLogPath).size();
        replayAndWait();
        QCOMPARE(rows(), 0);
        // Each row is sent exactly once: 5 more GETs and 5 more POSTs, and no rows left.
        QCOMPARE(requestsFor(kStatsPath).size() - getsBefore, 5);
        const QList<LocalHttpsServer::Request> posts = requestsFor(kLogPath);
        QCOMPARE(posts.size() - postsBefore, 5);
        // The body of the first sending arrives byte for byte.
        QCOMPARE(posts.last().body, QByteArray("{\n    \"content\": \"failed: ünïcödé ✓\"\n}\n"));
    }

    // A pass stops at the first row that fails again; rows that cannot be
    // sent at all are dropped; each row is sent as it was stored.
    void replayPass()
    {
        const QString base = StoreTestSetup::baseUrl(m_server) + u'/';
        m_server.setRoute(QStringLiteral("/fails"), status(503));
        // Rows are replayed in the order they were stored: ok-post, ok-get, "[]", fails, later.
        storeRow(2, base + QStringLiteral("ok-post"), QStringLiteral("type/43 code/500"),
                 QStringLiteral("{\"content\":\"ü\"}"));
        // Stored as a failed store query stores it: no request kind of its own.
        AppstoreDb::instance()->insertReportBiInfo(
            {0, QStringLiteral("1"),
             buildRetryReportData(base + QStringLiteral("ok-get"),
                                  QStringLiteral("type/40 os/x code/"))});
        // This row has no URL to send to; the pass drops it and moves on.
        AppstoreDb::instance()->insertReportBiInfo({0, QStringLiteral("1"), QStringLiteral("[]")});
        storeRow(1, base + QStringLiteral("fails"), QStringLiteral("type/42"), QString());
        storeRow(1, base + QStringLiteral("later"), QStringLiteral("type/42"), QString());
        m_server.setRoute(QStringLiteral("/ok-post"), status(200));
        m_server.setRoute(QStringLiteral("/ok-get"), status(200));
        m_server.setRoute(QStringLiteral("/later"), status(200));
        AppstoreDbTestFile file(AppstoreDb::databasePath());
        const QString stampedBefore = file.value(QStringLiteral("SELECT updateTime FROM report_bi "
                                                                "WHERE reportData LIKE '%fails%'"));
        // Without this wait, a new stamp in the same second could equal the old one and the check
        // at the end would prove nothing.
        QTest::qWait(1100); // the stamp has a resolution of a second

        replayAndWait();
        const QList<LocalHttpsServer::Request> log = m_server.requestLog();
        QStringList sent;
        for (const LocalHttpsServer::Request &request : log) {
            if (!request.path.startsWith(QLatin1String("/store-dist-app")))
                sent.append(request.method + u' ' + request.path);
        }
        // After the "[]" row, the last three requests show that the pass stopped at /fails and
        // never asked for /later.
        QCOMPARE(sent.mid(sent.size() - 3),
                 QStringList({QStringLiteral("POST /ok-post"), QStringLiteral("GET /ok-get"),
                              QStringLiteral("GET /fails")}));
        QCOMPARE(requestsFor(QStringLiteral("/ok-post")).last().body,
                 QStringLiteral("{\"content\":\"ü\"}").toUtf8());
        // Each row from a fresh record, its stored values kept.
        const QString agent = requestsFor(QStringLiteral("/ok-get"))
                                  .last()
                                  .headers.value(QStringLiteral("User-Agent"));
        // The replayed GET keeps the stored header values, including the empty code at the end.
        QVERIFY2(agent.startsWith(QStringLiteral("type/40 ")) &&
                     agent.contains(QStringLiteral(" os/x ")) &&
                     agent.endsWith(QStringLiteral(" code/")),
                 qPrintable(agent));
        // Two rows remain: fails, with a new updateTime, and later, which was not tried. The ok
        // rows and the "[]" row are gone.
        QCOMPARE(rows(), 2);
        QVERIFY(file.value(QStringLiteral("SELECT updateTime FROM report_bi WHERE reportData "
                                          "LIKE '%fails%'")) != stampedBefore);
        QVERIFY(requestsFor(QStringLiteral("/later")).isEmpty());
    }

    // Three reports run at once; the fourth waits for a free thread: it
    // reaches the store only after a first one failed and kept its row.
    void poolOfThree()
    {
        // A 2 s stall is longer than the 1.5 s timeout, so every GET fails.
        m_server.setRoute(kStatsPath, status(200, 2));
        QSignalSpy results(ThreadPoolManager::instance(),
                           &ThreadPoolManager::uploadDownloadTaskResult);
        const int before = requestsFor(kStatsPath).size();
        for (int i = 0; i < 4; ++i)
            ThreadPoolManager::instance()->addUploadDownloadTask(
                record(QStringLiteral("q%1").arg(i), QStringLiteral("42"), QStringLiteral("0")));
        QTRY_VERIFY_WITH_TIMEOUT(requestsFor(kStatsPath).size() == before + 4, 30000);
        // When the fourth request arrives, at least one row already exists. This shows the fourth
        // started only after an earlier report had failed and freed a thread.
        QVERIFY(rows() >= 1);
        // The stall outlasts the wait limit: every report failed and stays.
        QTRY_COMPARE_WITH_TIMEOUT(rows(), 4, 30000);
        QCOMPARE(results.size(), 0);
    }

    // A report that gets through while rows wait starts one replay; its
    // second success, during that replay, starts none.
    void oneReplayAtATime()
    {
        // A 1 s stall is still inside the timeout, so the replayed row succeeds, but it keeps the
        // pass running while the record's POST also succeeds.
        m_server.setRoute(QStringLiteral("/slow"), status(200, 1));
        storeRow(1, StoreTestSetup::baseUrl(m_server) + QStringLiteral("/slow"),
                 QStringLiteral("type/42"), QString());
        QSignalSpy passes(ThreadPoolManager::instance(), &ThreadPoolManager::netRetryTaskFinish);
        // Type 43 with code 500 gives two successes, a GET and then a POST.
        ThreadPoolManager::instance()->addUploadDownloadTask(
            record(QStringLiteral("dpkg"), QStringLiteral("43"), QStringLiteral("500")));
        QTRY_VERIFY_WITH_TIMEOUT(!passes.isEmpty(), 15000);
        QTest::qWait(1500);
        // The second success came during the pass, so no second pass was started.
        QCOMPARE(passes.size(), 1);
        QCOMPARE(requestsFor(QStringLiteral("/slow")).size(), 1);
    }

    // While the daemon stops, a report is stored for the replay, not sent.
    // (Stops the statistics thread: the last case.)
    void stoppingStoresTheReport()
    {
        // stopThread is not undone, so every case after this would see a stopped manager.
        ThreadPoolManager::instance()->stopThread();
        const int sent = requestsFor(kStatsPath).size() + requestsFor(kLogPath).size();
        uploadDownloadStatusTask task(
            record(QStringLiteral("dpkg"), QStringLiteral("43"), QStringLiteral("500")));
        task.setAutoDelete(false);
        task.run();
        QCOMPARE(requestsFor(kStatsPath).size() + requestsFor(kLogPath).size(), sent);
        // Both the GET and the POST of this record are stored instead of being sent, giving 2
        // rows.
        QCOMPARE(rows(), 2);
    }

private:
    QTemporaryDir m_dir;
    LocalHttpsServer m_server;
};

// The tests run without a GUI application object, with only a core event loop for the spies,
// timers and queued calls.
QTEST_GUILESS_MAIN(TestStatistics)
#include "tst_statistics.moc"
