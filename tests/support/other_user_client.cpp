/*
 * Prepares a copy of the test client in a temporary folder that any user can read and enter, then
 * builds setpriv command lines that run the copy as another uid, with no supplementary groups and
 * the private bus's address in its environment. run waits for the client to end, start returns at
 * once, and heard parses what a watching client printed.
 */
#include "other_user_client.h"

#include "private_system_bus.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace {

// Read, write and execute for the owner, read and execute for group and others, so other uids can
// enter and read but never write.
constexpr auto kReadableByAll = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                QFile::ExeOther;

} // namespace

OtherUserClient::OtherUserClient(const PrivateSystemBus &bus, bool longPath)
    : m_bus(bus)
{
    QString folder = m_dir.path();
    // With longPath, fifteen nested folders of 250 copies of one letter ('a' to 'o') each add 251
    // characters, about 3,765 in all.
    for (int i = 0; longPath && i < 15; ++i)
        folder += u'/' + QString(250, QChar(u'a' + i));
    m_client = folder + QStringLiteral("/client");
    // The && chain stops at the first failure and leaves m_valid false; the copied binary comes
    // from the TWK_TEST_CLIENT variable.
    m_valid = m_dir.isValid() && QFile::setPermissions(m_dir.path(), kReadableByAll) &&
              QDir().mkpath(folder) &&
              QFile::copy(qEnvironmentVariable("TWK_TEST_CLIENT"), m_client) &&
              QFile::setPermissions(m_client, kReadableByAll);
}

QString OtherUserClient::writeReadable(const QString &name, const QByteArray &content)
{
    const QString path = m_dir.filePath(name);
    if (!TestEnv::writeFile(path, content))
        return {};
    return path;
}

AppStore::ProcessSpec OtherUserClient::spec(uid_t uid, const QStringList &arguments,
                                            int timeoutMs) const
{
    AppStore::ProcessSpec spec;
    spec.program = QStringLiteral("setpriv");
    // setpriv sets the real and effective uid and gid to the same number; "--" keeps the client's
    // own arguments from being read as setpriv options.
    spec.arguments =
        QStringList{QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
                    QStringLiteral("--clear-groups"), QStringLiteral("--"), m_client} +
        arguments;
    spec.environmentMode = AppStore::ProcessSpec::Environment::Extend;
    spec.environment = m_bus.environment();
    // A loaded machine starts and runs the client slower.
    spec.timeoutMs = timeoutMs * TestEnv::slowdown();
    return spec;
}

std::unique_ptr<AppStore::ProcessRunner> OtherUserClient::start(uid_t uid,
                                                                const QStringList &arguments) const
{
    auto client = std::make_unique<AppStore::ProcessRunner>();
    return client->start(spec(uid, arguments)) ? std::move(client) : nullptr;
}

AppStore::ProcessResult OtherUserClient::run(uid_t uid, const QStringList &arguments) const
{
    AppStore::ProcessRunner client;
    if (!client.start(spec(uid, arguments)))
        return client.result();
    return client.waitForFinished();
}

QList<QPair<QString, QString>> OtherUserClient::heard(const AppStore::ProcessRunner &watcher)
{
    // Each signal prints as two lines, "signal NAME" then "of HEADS"; MultilineOption lets ^ and $
    // match at each line's ends.
    static const QRegularExpression heardLine(QStringLiteral("^signal (\\S+)\nof (.*)$"),
                                              QRegularExpression::MultilineOption);
    QList<QPair<QString, QString>> signalsHeard;
    QRegularExpressionMatchIterator lines = heardLine.globalMatch(watcher.result().outputText());
    while (lines.hasNext()) {
        const QRegularExpressionMatch line = lines.next();
        signalsHeard.append({line.captured(1), line.captured(2)});
    }
    return signalsHeard;
}
