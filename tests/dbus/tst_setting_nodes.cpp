/*
 * Runs a SettingNodes object against a real database file in a temporary folder, checking what it
 * announces and what it stores. The shared AppstoreDb is pointed at that file once. Before every
 * case the setting table is reset to one row with both nodes at '0'. Each data row is a list of
 * steps played against a SettingNodes whose listener records each announcement as node=value. The
 * case then compares those records with the expected list, and reads one node back both from the
 * object and straight from the file through a second handle.
 */
#include "appstoredb_test_file.h"

#include "database/appstoredb.h"
#include "dbus/setting_nodes.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

using AppStore::SettingNodes;

// What listeners are told of the setting row, and what is kept of it, on a
// real database file.
class TestSettingNodes : public QObject
{
    Q_OBJECT

private:
    // Holds the database file for the whole run; the folder and the file go when the test object
    // is destroyed.
    QTemporaryDir m_dir;
    // A second handle on the same file. It resets rows and reads stored values without going
    // through the object under test.
    std::unique_ptr<AppstoreDbTestFile> m_file;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The order matters: the path is set before instance() and addAllNewColumn() run, and
        // m_file opens databasePath() only afterwards, so all three name the same file.
        AppstoreDb::setDatabasePath(m_dir.filePath(QStringLiteral("appstore.db")));
        AppstoreDb::instance()->addAllNewColumn();
        m_file = std::make_unique<AppstoreDbTestFile>(AppstoreDb::databasePath());
    }

    void init()
    {
        // The delete then insert gives every case exactly one row with both nodes at '0'; the
        // "lose row" step deletes that row again partway through a case.
        QVERIFY(m_file->exec(QStringLiteral("DELETE FROM setting")));
        QVERIFY(m_file->exec(QStringLiteral("INSERT INTO setting (onNotice, keepArchives) "
                                            "VALUES ('0', '0')")));
    }

    // Steps: "read NODE", "change NODE VALUE", "wait" (past a second), "lose
    // row" (the row takes no value any more). Then what was announced, and
    // NODE=VALUE as the object and the file give it.
    void announcesAndKeeps_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("announced");
        QTest::addColumn<QString>("kept");
        // Three reads within one second give a single announcement, so the expected list is just
        // ["onNotice=0"].
        QTest::newRow("a burst of reads announces once")
            << QStringList{"read onNotice", "read onNotice", "read onNotice"}
            << QStringList{"onNotice=0"} << QStringLiteral("onNotice=0");
        // "wait" sleeps 1100 ms, so the second read falls outside the first one's second and is
        // announced again.
        QTest::newRow("a read a second later announces again")
            << QStringList{"read onNotice", "wait", "read onNotice"}
            << QStringList{"onNotice=0", "onNotice=0"} << QStringLiteral("onNotice=0");
        // Changes are not merged: two identical changes to 1 give two announcements. The read that
        // follows within the same second adds none, so three entries are expected.
        QTest::newRow("a change goes out at once, each time")
            << QStringList{"read onNotice", "change onNotice 1", "change onNotice 1",
                           "read onNotice"}
            << QStringList{"onNotice=0", "onNotice=1", "onNotice=1"}
            << QStringLiteral("onNotice=1");
        // Once the row is gone, the change to 2 has nowhere to land. Nothing is announced for it,
        // and both the object and a SELECT on the empty table give an empty string.
        QTest::newRow("a value not stored is neither announced nor kept")
            << QStringList{"read keepArchives", "lose row", "change keepArchives 2"}
            << QStringList{"keepArchives=0"} << QStringLiteral("keepArchives=");
        // Node names must match the column exactly: OnNotice is not onNotice. Neither the read nor
        // the changes announce anything, and onNotice stays at the '0' that init() wrote.
        QTest::newRow("a node outside the table is refused")
            << QStringList{"read OnNotice", "change OnNotice 1", "change nothing 1"}
            << QStringList() << QStringLiteral("onNotice=0");
    }
    void announcesAndKeeps()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, announced);
        QFETCH(QString, kept);
        QStringList heard;
        // Declared after heard, so nodes is destroyed first and the captured reference never
        // outlives the list.
        SettingNodes nodes([&heard](const QString &node, const QString &value) {
            heard.append(node + QLatin1Char('=') + value);
        });
        for (const QString &step : std::as_const(steps)) {
            // Steps are split on single spaces, so names and values cannot hold spaces. Any first
            // word other than read, change or wait is treated as "lose row".
            const QStringList words = step.split(QLatin1Char(' '));
            if (words.first() == QLatin1String("read"))
                nodes.announcedValue(words.at(1));
            else if (words.first() == QLatin1String("change"))
                nodes.change(words.at(1), words.at(2));
            else if (words.first() == QLatin1String("wait"))
                QTest::qSleep(1100);
            else
                QVERIFY(m_file->exec(QStringLiteral("DELETE FROM setting")));
        }
        QCOMPARE(heard, announced);
        // kept is cut at its first '='. For example, "keepArchives=" gives node keepArchives and
        // an empty value, which is then expected from both readers.
        const QString node = kept.section(QLatin1Char('='), 0, 0);
        const QString value = kept.section(QLatin1Char('='), 1);
        QCOMPARE(nodes.value(node), value);
        // The node name is pasted into the SQL as a column name, so this check sees only what
        // reached the file, apart from anything the object holds in memory.
        QCOMPARE(m_file->value(QStringLiteral("SELECT ") + node + QStringLiteral(" FROM setting")),
                 value);
    }
};

QTEST_GUILESS_MAIN(TestSettingNodes)
#include "tst_setting_nodes.moc"
