/*
 * Tests how the daemon's log levels follow the log_rules key of a JSON configuration kept in a
 * temporary BEXA_CONFIG_DIR, and tests BConfigWatcher on its own. initTestCase has to set that
 * directory, write the configuration and set QT_LOGGING_RULES before any LogRulesWatcher exists,
 * because the first test expects the variable to be gone once a watcher has been built. The file
 * is replaced with QSaveFile, and each test waits up to ten seconds for a change to be seen. The
 * later tests build their own watchers on the same app id and name, so they read and write the
 * same file.
 */
#include "bconfig/bconfig_watcher.h"
#include "common/daemon_log.h"
#include "log_rules_watcher.h"
#include "utils/process_runner.h"

#include <bconfig.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// The configuration key and the environment variable together decide which
// log lines the daemon writes; both paths are exercised against a real
// configuration file the stand-in configuration service reads.
class TestLogRules : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_configDir;

    // The folder is the app id and the file is the configuration name that addBConfig and
    // getValueSync are called with.
    QString storeConfigPath() const
    {
        return m_configDir.filePath(QStringLiteral("velkor-app-store/com.velkor.app-store.json"));
    }

    // QSaveFile writes to a temporary file and renames it on commit, so a watcher never reads a
    // half-written file; the parent folder is created first because QSaveFile does not create it.
    void writeStoreConfig(const QJsonObject &values)
    {
        QDir().mkpath(QFileInfo(storeConfigPath()).absolutePath());
        QSaveFile file(storeConfigPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(values).toJson());
        QVERIFY(file.commit());
    }

    static bool daemonDebugEnabled() { return daemonLogCategory().isDebugEnabled(); }
    static bool daemonInfoEnabled() { return daemonLogCategory().isInfoEnabled(); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_configDir.isValid());
        qputenv("BEXA_CONFIG_DIR", QFile::encodeName(m_configDir.path()));
        // The doubled semicolon leaves an empty rule between the rules, so empty entries have to
        // be tolerated.
        writeStoreConfig(
            {{QStringLiteral("log_rules"), QStringLiteral("twk.test.config.debug=false;;")}});
        qputenv("QT_LOGGING_RULES",
                "com.velkor.app-store.system-daemon.debug=false;;twk.test.env.debug=false;");
    }

    // At start, both sources apply: the variable turns off daemon debug and twk.test.env debug,
    // the configuration turns off twk.test.config debug, and daemon info stays on.
    void startupRulesComeFromEnvironmentAndConfiguration()
    {
        LogRulesWatcher watcher;

        QVERIFY(!qEnvironmentVariableIsSet("QT_LOGGING_RULES"));
        QVERIFY(!daemonDebugEnabled());
        QVERIFY(daemonInfoEnabled());
        QLoggingCategory env("twk.test.env");
        QLoggingCategory config("twk.test.config");
        QVERIFY(!env.isDebugEnabled());
        QVERIFY(!config.isDebugEnabled());

        // Children started by the daemon must not inherit the variable.
        AppStore::ProcessSpec spec;
        spec.program = QStringLiteral("env");
        const AppStore::ProcessResult result = AppStore::ProcessRunner::run(spec);
        QVERIFY(result.succeeded());
        QVERIFY(!result.outputText().contains(QStringLiteral("QT_LOGGING_RULES")));

        // From the first change on, the configuration alone decides.
        writeStoreConfig({{QStringLiteral("log_rules"),
                           QStringLiteral("com.velkor.app-store.system-daemon.info=false")}});
        // Once the configuration changes, only its rule holds: daemon info is off, and the debug
        // output the variable had disabled comes back.
        QTRY_VERIFY_WITH_TIMEOUT(!daemonInfoEnabled(), 10000);
        QVERIFY(daemonDebugEnabled());
        QVERIFY(env.isDebugEnabled());

        // Another key of the same configuration leaves the rules alone.
        QSignalSpy changes(BConfigWatcher::instance(), &BConfigWatcher::sigValueChanged);
        writeStoreConfig({{QStringLiteral("log_rules"),
                           QStringLiteral("com.velkor.app-store.system-daemon.info=false")},
                          {QStringLiteral("other"), 1}});
        // Argument 3 of sigValueChanged is the key, here the other key, while the daemon's rules
        // stay as they were.
        QTRY_VERIFY_WITH_TIMEOUT(!changes.isEmpty(), 10000);
        QCOMPARE(changes.first().at(3).toString(), QStringLiteral("other"));
        QVERIFY(!daemonInfoEnabled());

        // An empty value drops every rule.
        writeStoreConfig({{QStringLiteral("log_rules"), QString()}, {QStringLiteral("other"), 1}});
        // With no rules left, both daemon info and daemon debug are on again.
        QTRY_VERIFY_WITH_TIMEOUT(daemonInfoEnabled(), 10000);
        QVERIFY(daemonDebugEnabled());
    }

    void watcherKeepsOneObjectPerConfiguration()
    {
        // Adding the same app id and name twice succeeds both times but keeps a single BConfig
        // child.
        BConfigWatcher watcher;
        const QString app = QStringLiteral("velkor-app-store");
        const QString name = QStringLiteral("com.velkor.app-store");
        QVERIFY(watcher.addBConfig(app, name, QString()));
        QVERIFY(watcher.addBConfig(app, name, QString()));
        QCOMPARE(watcher.findChildren<Bexa::Core::BConfig *>(QString(), Qt::FindDirectChildrenOnly)
                     .size(),
                 1);
    }

    void unknownConfigurationIsRefusedAndReportedOnRead()
    {
        BConfigWatcher watcher;
        // An unknown configuration makes addBConfig return false and log an info line naming app
        // id, name and empty subpath.
        QTest::ignoreMessage(
            QtInfoMsg,
            QRegularExpression(QStringLiteral(
                "BConfig is invalid: appId = nosuch-app, name = nosuch, subpath =  - harmless")));
        QVERIFY(
            !watcher.addBConfig(QStringLiteral("nosuch-app"), QStringLiteral("nosuch"), QString()));
        // Reading from it logs a debug line carrying the function's full signature and returns an
        // invalid QVariant.
        QTest::ignoreMessage(
            QtDebugMsg,
            QRegularExpression(QStringLiteral(
                "^QVariant BConfigWatcher::getValueSync\\(QString, const QString&, const "
                "QString&, const QString&\\) find BConfig failed: appId = nosuch-app, name = "
                "nosuch, subpath = $")));
        QVERIFY(!watcher
                     .getValueSync(QStringLiteral("nosuch-app"), QStringLiteral("nosuch"),
                                   QString(), QStringLiteral("log_rules"))
                     .isValid());
    }

    void setValueReachesTheStoreAndIsAnnounced()
    {
        BConfigWatcher watcher;
        QSignalSpy changes(&watcher, &BConfigWatcher::sigValueChanged);
        const QString app = QStringLiteral("velkor-app-store");
        const QString name = QStringLiteral("com.velkor.app-store");
        // The change is announced with the app id as argument 0, the key as 3 and the value as 4,
        // and a synchronous read returns the new value.
        watcher.setValue(app, name, QString(), QStringLiteral("answer"), 42);
        QTRY_VERIFY_WITH_TIMEOUT(!changes.isEmpty(), 10000);
        const QList<QVariant> change = changes.first();
        QCOMPARE(change.at(0).toString(), app);
        QCOMPARE(change.at(3).toString(), QStringLiteral("answer"));
        QCOMPARE(change.at(4).toInt(), 42);
        QCOMPARE(watcher.getValueSync(app, name, QString(), QStringLiteral("answer")).toInt(), 42);
    }
};

QTEST_GUILESS_MAIN(TestLogRules)
#include "tst_log_rules.moc"
