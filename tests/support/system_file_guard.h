#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <mutex>
#include <thread>

// Keeps a copy of system files and folders (/etc/apt/sources.list, ...) and
// puts them back exactly as they were when the guard goes: contents, modes,
// owners, links; what the test created is removed, what was absent is absent
// again, with the folders above it that were absent too.
//
// The copies and a manifest of them stay in a record folder under
// recordsDir() while the guard lives, so that a test killed before its guard
// went (at its time-out, by a crash) still has them put back: the test
// suite's fixtures run restore-guarded-files.sh, which takes only the records
// of guards whose process has ended. Beside them the guard keeps what each
// path is now (its files' types, modes, owners, sizes and modification
// times), looked at again every fraction of a second while it lives: the
// restore puts nothing back over a path that changed after that, as a person
// or a daemon may have made something of worth there since the test ended.
// A change the test made in its very last moment counts as such a change:
// the restore then refuses, and a person decides. cp -a keeps all of those
// but the inode, so that a nested guard's copy put back still counts as what
// the test left. The record also names the aside manifest of .ci/run's
// machine folders when there is one, so that it goes back only while they
// are aside under that manifest.
class SystemFileGuard
{
public:
    explicit SystemFileGuard(const QStringList &absolutePaths);
    ~SystemFileGuard();
    SystemFileGuard(const SystemFileGuard &) = delete;
    SystemFileGuard &operator=(const SystemFileGuard &) = delete;

    // TWK_GUARD_RECORDS, or a folder that survives the test and a restart
    // in which only root makes entries.
    static QString recordsDir();

    // false when the backup failed; the guard then restores nothing.
    bool isValid() const { return m_valid; }
    // Its record goes once everything is back; a record kept is retried by
    // the suite's fixture.
    bool restore();
    QString errorString() const { return m_error; }

private:
    struct Entry
    {
        QString path;
        QString backup; // empty when the path did not exist
    };

    void guardAbsent(const QString &path);
    bool createRecord();
    bool writeAsideTag();
    bool writeManifest();
    bool noteWhatIsThere();
    void watch();
    void stopWatching();
    bool writeNew(const QString &name, const QByteArray &contents);
    void removeRecord();
    bool copyTree(const QString &from, const QString &to);
    bool fail(const QString &message);

    QString m_record;
    int m_lockFd = -1;
    QList<Entry> m_entries;
    // What noteWhatIsThere() last wrote for each entry; the watch's alone
    // while it runs.
    QList<QByteArray> m_seen;
    std::thread m_watch;
    std::mutex m_watchMutex;
    std::condition_variable m_watchWake;
    bool m_stopWatching = false;
    bool m_valid = false;
    bool m_restored = false;
    QString m_error;
};
