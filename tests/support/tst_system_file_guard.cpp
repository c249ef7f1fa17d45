#include "system_file_guard.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using AppStore::ProcessResult;
using AppStore::ProcessRunner;

namespace {

// A guarded test killed half way (TWK_GUARD_AND_DIE: "hold" or "die", then the
// paths): one that dies first writes each path, or a file in it, and lets its
// guard see that.
[[noreturn]] void guardAndDie(QStringList paths)
{
    const bool hold = paths.takeFirst() == QLatin1String("hold");
    const SystemFileGuard guard(paths);
    for (const QString &path : paths) {
        if (!hold)
            TestEnv::writeFile(QFileInfo(path).isDir() ? path + QStringLiteral("/changed") : path,
                               "changed\n");
    }
    QThread::sleep(hold ? 600 : 2);
    std::raise(SIGKILL);
    std::abort();
}

AppStore::ProcessSpec guarded(const char *what, const QStringList &paths)
{
    AppStore::ProcessSpec child;
    child.program = QCoreApplication::applicationFilePath();
    child.environmentMode = AppStore::ProcessSpec::Environment::Extend;
    child.environment = {QStringLiteral("TWK_GUARD_AND_DIE=") + QLatin1String(what) + u':' +
                         paths.join(u':')};
    child.timeoutMs = 600000;
    return child;
}

// A function of .ci/run's aside folder, run as .ci/run runs it.
ProcessResult aside(const QString &function)
{
    return TestEnv::runTool(QStringLiteral("bash"),
                            {QStringLiteral("-c"), QStringLiteral("source \"$0\" && \"$1\""),
                             TestEnv::sourceDir() + QStringLiteral("/scripts/lib/ci-aside.sh"),
                             function});
}

// .ci/run's frame as .ci/run runs it, in a process group of its own, its
// lock at lock and suites its suites.
AppStore::ProcessSpec ciRun(const QString &lock, const QStringList &suites)
{
    AppStore::ProcessSpec run;
    run.program = QStringLiteral("setsid");
    run.arguments =
        QStringList{QStringLiteral("bash"), QStringLiteral("-c"),
                    QStringLiteral("set -euo pipefail && source \"$0\" && "
                                   "TWK_SYSTEM_TESTS_LOCK=$1 && shift && "
                                   "twk_ci_run true \"$@\""),
                    TestEnv::sourceDir() + QStringLiteral("/scripts/lib/ci-run.sh"), lock} +
        suites;
    run.timeoutMs = 120000;
    return run;
}

// What a user runs in a folder ($0) to make root put a file of theirs at a
// path of root's ($1), through a guards' record and an aside manifest.
const char kPlant[] = R"(target=$1
cd "$0" || exit 1
plant() {
    mkdir -m 700 "$1" "$1/1-1-1" && : >"$1/1-1-1/lock" && echo theirs >"$1/1-1-1/0" &&
        printf '0 %s\n' "$target" >"$1/1-1-1/manifest" && echo theirs >"$1/0" &&
        printf 'id x\nmoved 0 %s\n' "$target" >"$1/manifest"
}
)";

} // namespace

class TestSystemFileGuard : public QObject
{
    Q_OBJECT

    // Root's alone but for the sticky folder that stands for /var/tmp.
    QTemporaryDir m_scratch;
    std::unique_ptr<QTemporaryDir> m_records;
    QString m_machine;
    QString m_db;

    QString scratch(const char *name) const { return m_scratch.filePath(QLatin1String(name)); }
    // Whole ones, with their manifest.
    int records() const
    {
        const QDir folder(m_records->path());
        const QStringList names = folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        return int(std::count_if(names.cbegin(), names.cend(), [&folder](const QString &name) {
            return folder.exists(name + QStringLiteral("/manifest"));
        }));
    }
    ProcessResult restore() const
    {
        return TestEnv::runTool(TestEnv::supportDir() + QStringLiteral("/restore-guarded-files.sh"),
                                {});
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(QFile::setPermissions(m_scratch.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                            QFile::ExeOwner | QFile::ExeOther));
        QVERIFY(
            QDir().mkdir(scratch("root"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        m_machine = scratch("root/state");
        m_db = m_machine + QStringLiteral("/appstore.db");
        qputenv("TWK_CI_MACHINE_STATE", m_machine.toUtf8());
    }

    void init()
    {
        m_records = std::make_unique<QTemporaryDir>();
        qputenv("TWK_GUARD_RECORDS", m_records->path().toUtf8());
        qputenv("TWK_CI_ASIDE", scratch("root/aside").toUtf8());
    }

    void restoresFilesFoldersAndAbsence()
    {
        QTemporaryDir root;
        const QString list = root.filePath(QStringLiteral("sources.list"));
        const QString parts = root.filePath(QStringLiteral("sources.list.d"));
        const QString absent = root.filePath(QStringLiteral("absent.list"));
        const QString absentFolder = root.filePath(QStringLiteral("absent"));
        const QString deep = absentFolder + QStringLiteral("/deeper/absent.list");
        QVERIFY(TestEnv::writeFile(list, "deb original ./\n"));
        QVERIFY(QFile::setPermissions(list, QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(QDir().mkpath(parts));
        QVERIFY(TestEnv::writeFile(parts + QStringLiteral("/kept.list"), "kept\n"));
        QVERIFY(QFile::link(QStringLiteral("kept.list"), parts + QStringLiteral("/link.list")));

        {
            SystemFileGuard guard({list, parts, absent, deep});
            QVERIFY2(guard.isValid(), qPrintable(guard.errorString()));
            QVERIFY(TestEnv::writeFile(list, "deb changed ./\n"));
            QVERIFY(QFile::setPermissions(list,
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
            QVERIFY(QFile::remove(parts + QStringLiteral("/kept.list")));
            QVERIFY(QFile::remove(parts + QStringLiteral("/link.list")));
            QVERIFY(TestEnv::writeFile(parts + QStringLiteral("/added.list"), "added\n"));
            QVERIFY(TestEnv::writeFile(absent, "created\n"));
            QVERIFY(TestEnv::writeFile(deep, "created\n"));
        }

        QCOMPARE(TestEnv::readFile(list), QByteArray("deb original ./\n"));
        QVERIFY(!QFile::permissions(list).testFlag(QFile::ReadOther));
        QCOMPARE(QDir(parts).entryList(QDir::Files | QDir::System),
                 QStringList({QStringLiteral("kept.list"), QStringLiteral("link.list")}));
        QCOMPARE(QFile::symLinkTarget(parts + QStringLiteral("/link.list")),
                 parts + QStringLiteral("/kept.list"));
        QVERIFY(!QFile::exists(absent));
        QVERIFY(!QFileInfo::exists(absentFolder));
        QVERIFY(QDir(m_records->path()).isEmpty());
    }

    // The suite's restore puts back what a killed test's guard saved, also
    // where the folder it was in has gone since, and leaves the record of a
    // guard that still lives alone.
    void killedTestIsPutBack()
    {
        QTemporaryDir root;
        const QString folder = root.filePath(QStringLiteral("gone"));
        const QString list = folder + QStringLiteral("/sources.list");
        const QString absent = root.filePath(QStringLiteral("absent.list"));
        const QString living = root.filePath(QStringLiteral("living.list"));
        QVERIFY(TestEnv::writeFile(list, "deb original ./\n"));
        const SystemFileGuard guard({living});
        QVERIFY(TestEnv::writeFile(living, "changed\n"));
        ProcessRunner::run(guarded("die", {list, absent}));
        QCOMPARE(TestEnv::readFile(absent), QByteArray("changed\n"));
        QVERIFY(QDir(folder).removeRecursively());

        const ProcessResult restored = restore();
        QVERIFY2(restored.succeeded(), qPrintable(restored.errorText()));
        QCOMPARE(TestEnv::readFile(list), QByteArray("deb original ./\n"));
        QVERIFY(!QFile::exists(absent));
        QCOMPARE(TestEnv::readFile(living), QByteArray("changed\n"));
        QCOMPARE(records(), 1);
    }

    void changedSinceIsLeft_data()
    {
        QTest::addColumn<bool>("existed");
        QTest::newRow("saved copy") << true;
        QTest::newRow("created by the test") << false;
    }

    // A week of a user's history written after the killed test: neither its
    // saved copy nor the removal of what the test created goes over it.
    void changedSinceIsLeft()
    {
        QFETCH(bool, existed);
        const QString path = scratch(existed ? "root/kept.db" : "root/made.db");
        if (existed)
            QVERIFY(TestEnv::writeFile(path, "before the test\n"));
        ProcessRunner::run(guarded("die", {path}));
        QVERIFY(TestEnv::writeFile(path, "the user's newer history\n"));

        const ProcessResult restored = restore();
        QVERIFY(!restored.succeeded());
        QVERIFY2(restored.errorText().contains(path + QStringLiteral(" changed")),
                 qPrintable(restored.errorText()));
        QCOMPARE(TestEnv::readFile(path), QByteArray("the user's newer history\n"));
        QCOMPARE(records(), 1);
    }

    void anotherUsersFolderIsRefused_data()
    {
        QTest::addColumn<int>("openMode");
        QTest::addColumn<QString>("hostile");
        QTest::addColumn<bool>("chownToRoot");
        const QString made = QStringLiteral("plant records && plant aside");
        QTest::newRow("made first by another user") << 01777 << made << false;
        QTest::newRow("another user's link") << 01777
                                             << QStringLiteral("plant own && ln -s own records && "
                                                               "ln -s own aside")
                                             << false;
        QTest::newRow("root's in a folder open to all") << 0777 << made << true;
    }

    // Folders another user made first, or can swap, where root would take
    // the records and keep the machine's folders: uid 65534 plants a record
    // and an aside manifest that put a file of theirs at a path of root's.
    void anotherUsersFolderIsRefused()
    {
        QFETCH(int, openMode);
        QFETCH(QString, hostile);
        QFETCH(bool, chownToRoot);
        const QString open = scratch("open");
        QVERIFY(QDir(open).removeRecursively() && QDir().mkdir(open));
        QVERIFY(::chmod(QFile::encodeName(open).constData(), mode_t(openMode)) == 0);
        const QString target = scratch("root/cron-job");
        QVERIFY(
            TestEnv::runTool(QStringLiteral("setpriv"),
                             {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                              QStringLiteral("--clear-groups"), QStringLiteral("bash"),
                              QStringLiteral("-c"), QLatin1String(kPlant) + hostile, open, target})
                .succeeded());
        if (chownToRoot)
            QVERIFY(TestEnv::runTool(QStringLiteral("chown"),
                                     {QStringLiteral("-R"), QStringLiteral("0:0"), open})
                        .succeeded());
        QVERIFY(TestEnv::writeFile(m_db, "machine's\n"));
        qputenv("TWK_GUARD_RECORDS", (open + QStringLiteral("/records")).toUtf8());
        const SystemFileGuard guard({scratch("root/guarded")});
        const bool valid = guard.isValid();
        const ProcessResult restored = restore();
        qputenv("TWK_CI_ASIDE", (open + QStringLiteral("/aside")).toUtf8());
        const ProcessResult putBack = aside(QStringLiteral("twk_put_back"));
        const ProcessResult movedAside = aside(QStringLiteral("twk_move_aside"));
        QVERIFY(!valid && !restored.succeeded() && !putBack.succeeded() && !movedAside.succeeded());
        QVERIFY(restored.errorText().contains(open) && putBack.errorText().contains(open) &&
                movedAside.errorText().contains(open));
        QVERIFY(!QFileInfo::exists(target));
        QCOMPARE(TestEnv::readFile(m_db), QByteArray("machine's\n"));
    }

    // What a user's daemon wrote after a stopped run: .ci/run's put-back
    // leaves it and keeps the machine's own.
    void putBackLeavesWhatIsThere()
    {
        QVERIFY(TestEnv::writeFile(m_db, "machine's\n"));
        QVERIFY(aside(QStringLiteral("twk_move_aside")).succeeded());
        QVERIFY(TestEnv::writeFile(m_db, "newer\n"));

        const ProcessResult refused = aside(QStringLiteral("twk_put_back"));
        QVERIFY(!refused.succeeded());
        QVERIFY2(refused.errorText().contains(m_machine + QStringLiteral(" is there")) &&
                     refused.errorText().contains(scratch("root/aside/0")),
                 qPrintable(refused.errorText()));
        QCOMPARE(TestEnv::readFile(m_db), QByteArray("newer\n"));
        QCOMPARE(TestEnv::readFile(scratch("root/aside/0/appstore.db")), QByteArray("machine's\n"));
        QVERIFY(QDir(m_machine).removeRecursively());
    }

    // A record made while the machine's folders were aside, left by a guard
    // that lived on past .ci/run's end: once they are back, it is not put
    // back into them.
    void asideRecordLeavesFoldersPutBack()
    {
        const QString added = m_machine + QStringLiteral("/hardware.json");
        QVERIFY(aside(QStringLiteral("twk_put_back")).succeeded());
        QVERIFY(TestEnv::writeFile(m_db, "machine's\n"));
        QVERIFY(aside(QStringLiteral("twk_move_aside")).succeeded());
        QVERIFY(TestEnv::writeFile(added, "the test's\n"));
        ProcessRunner living;
        QVERIFY(living.start(guarded("hold", {added})));
        QVERIFY(TestEnv::waitFor([this] { return records() == 1; }, 30000));
        QVERIFY(QDir(m_machine).removeRecursively());
        QVERIFY(restore().succeeded());
        QVERIFY(aside(QStringLiteral("twk_put_back")).succeeded());
        QVERIFY(TestEnv::signalChild(living, SIGKILL));
        living.waitForFinished();

        QVERIFY(!restore().succeeded());
        QVERIFY(!QFileInfo::exists(added));
        QCOMPARE(TestEnv::readFile(m_db), QByteArray("machine's\n"));
    }

    void ciRunPutsBackWhateverComes_data()
    {
        QTest::addColumn<int>("sig");
        QTest::newRow("the suites end") << 0;
        QTest::newRow("SIGTERM to the run while its end waits for the lock") << SIGTERM;
        QTest::newRow("Ctrl-C meanwhile") << SIGINT;
    }

    // The suites make their own state, then one of their tests guards a
    // folder of it and is killed. A second run meanwhile takes nothing.
    // The end puts that record back while the machine's folders are still
    // aside, removes what the suites left and puts the machine's own back,
    // whatever signal comes while it waits for the lock.
    void ciRunPutsBackWhateverComes()
    {
        QFETCH(int, sig);
        const QString lock = scratch("root/lock");
        const QString go = scratch("root/go");
        const QString cache = m_machine + QStringLiteral("/cache");
        QFile::remove(go);
        QVERIFY(TestEnv::writeFile(m_db, "machine's\n"));
        ProcessRunner run;
        bool waits = false;
        connect(&run, &ProcessRunner::standardErrorLine, this,
                [&waits](const QString &line) { waits |= line.contains(u"waiting for"); });
        QVERIFY(run.start(
            ciRun(lock, {QStringLiteral("bash"), QStringLiteral("-c"),
                         QStringLiteral("mkdir -p \"$1/cache\" && echo suites > \"$1/cache/db\" && "
                                        "until [ -e \"$2\" ]; do sleep 0.05; done && "
                                        "TWK_GUARD_AND_DIE=die:$1/cache \"$0\"; true"),
                         QCoreApplication::applicationFilePath(), m_machine, go})));
        QVERIFY(TestEnv::waitFor([&cache] { return QFile::exists(cache + "/db"); }, 30000));

        const ProcessResult second = ProcessRunner::run(ciRun(lock, {QStringLiteral("true")}));
        QVERIFY2(!second.succeeded() && second.errorText().contains(u"goes on"),
                 qPrintable(second.errorText()));
        QCOMPARE(TestEnv::readFile(cache + "/db"), QByteArray("suites\n"));
        const int held = sig ? ::open(QFile::encodeName(lock).constData(), O_RDWR | O_CLOEXEC) : -1;
        QVERIFY(!sig || ::flock(held, LOCK_EX) == 0);
        QVERIFY(TestEnv::writeFile(go, {}));
        if (sig) {
            QVERIFY(TestEnv::waitFor([&waits] { return waits; }, 60000));
            QVERIFY(run.processId() > 1 && ::kill(pid_t(-run.processId()), sig) == 0);
            ::close(held);
        }

        const ProcessResult result = run.waitForFinished();
        QCOMPARE(result.exitCode, sig ? 128 + sig : 0);
        QVERIFY(!sig || result.errorText().contains(u"noted"));
        QCOMPARE(TestEnv::readFile(m_db), QByteArray("machine's\n"));
        QVERIFY(!QFileInfo::exists(cache));
        QVERIFY(!QFileInfo::exists(scratch("root/aside")));
        QCOMPARE(records(), 0);
    }

    void refusesRelativePaths()
    {
        SystemFileGuard guard({QStringLiteral("etc/apt")});
        QVERIFY(!guard.isValid());
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString paths = qEnvironmentVariable("TWK_GUARD_AND_DIE");
    if (!paths.isEmpty())
        guardAndDie(paths.split(u':'));
    TestSystemFileGuard test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_system_file_guard.moc"
