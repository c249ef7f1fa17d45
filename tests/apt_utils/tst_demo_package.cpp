#include "apt_utils/package_protection.h"
#include "dpkg_admin_dir.h"
#include "test_env.h"

#include <QDirIterator>
#include <QTemporaryDir>
#include <QTest>

#include <sched.h>
#include <sys/mount.h>

// The sample package of scripts/run --demo, built by the script it uses, is
// an application as the daemon's removal rule reads one, so that the demo's
// "RemovePackage" removes it. Nothing is installed: dpkg-query reads the
// package's files from a private database, and they lie unpacked in a
// folder mounted over /usr/share in a mount namespace of this thread alone.
class TestDemoPackage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void removalRuleTakesItForAnApplication()
    {
        const QString package = QStringLiteral("twk-demo-hello");
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("root"));
        QVERIFY(
            TestEnv::runTool(TestEnv::sourceDir() + "/scripts/lib/build-demo-package", {dir.path()})
                .succeeded());
        QVERIFY(TestEnv::runTool(
                    QStringLiteral("dpkg-deb"),
                    {QStringLiteral("-x"), dir.filePath("repo/" + package + "_1.0_all.deb"), root})
                    .succeeded());
        QStringList files;
        for (QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                             QDirIterator::Subdirectories);
             it.hasNext();)
            files.append(it.next().mid(root.size()));
        DpkgAdminDir dpkg;
        QVERIFY(dpkg.write(package, QStringLiteral("1.0")));
        QVERIFY(dpkg.writeFileList(package, files));
        dpkg.activate();

        QCOMPARE(::unshare(CLONE_NEWNS), 0);
        QCOMPARE(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        QCOMPARE(::mount(QFile::encodeName(root + "/usr/share").constData(), "/usr/share", nullptr,
                         MS_BIND, nullptr),
                 0);
        QVERIFY(AppStore::PackageProtection::isApplication(package));
    }
};

QTEST_GUILESS_MAIN(TestDemoPackage)
#include "tst_demo_package.moc"
