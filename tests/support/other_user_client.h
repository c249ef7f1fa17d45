#pragma once

#include "utils/process_runner.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

#include <memory>

class PrivateSystemBus;

// The test client (TWK_TEST_CLIENT) run as a user other than root, who is
// at no seat, against a private bus opened to all users: a copy of the
// client, and the files its arguments name, in a folder any user may read.
class OtherUserClient
{
public:
    // With longPath, the copy's path is about 3,800 characters long, as any
    // user may make one.
    explicit OtherUserClient(const PrivateSystemBus &bus, bool longPath = false);

    bool isValid() const { return m_valid; }
    // The copy of the client.
    QString program() const { return m_client; }
    // A file of that folder, readable by all, with the given content.
    QString writeReadable(const QString &name, const QByteArray &content);
    // The client with its arguments ("--send", "3", method, values...) as uid.
    // Its time limit is timeoutMs times TWK_SLOWDOWN.
    AppStore::ProcessSpec spec(uid_t uid, const QStringList &arguments,
                               int timeoutMs = 120000) const;
    // Starts it without waiting; null when it did not start.
    std::unique_ptr<AppStore::ProcessRunner> start(uid_t uid, const QStringList &arguments) const;
    // Runs it to its end.
    AppStore::ProcessResult run(uid_t uid, const QStringList &arguments) const;
    // What a client with --watch printed of the signals it heard, in order:
    // each signal's name and the heads of its first two arguments.
    static QList<QPair<QString, QString>> heard(const AppStore::ProcessRunner &watcher);

private:
    const PrivateSystemBus &m_bus;
    QTemporaryDir m_dir;
    QString m_client;
    bool m_valid = false;
};
