#include "dbus/large_message_release.h"
#include "dbus/unread_replies.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QTest>

// Which answers of the bus to a look at what it holds stop the looks for
// good: only those that say it will not tell, not those of a busy bus. Which
// messages hold too many values to be freed on the main thread.
class TestUnreadReplies : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void lookStopsOnlyWhereTheBusWillNotTell()
    {
        const auto stops = [](QDBusError::ErrorType type) {
            return AppStore::UnreadReplies::saysUnavailable(
                QDBusMessage::createError(type, QStringLiteral("an answer")));
        };
        QVERIFY(!stops(QDBusError::NoReply));
        QVERIFY(!stops(QDBusError::Disconnected));
        QVERIFY(stops(QDBusError::UnknownInterface));
        QVERIFY(stops(QDBusError::AccessDenied));
    }

    void textsCountAlsoInsideVariants()
    {
        const auto inVariant = [](const QVariant &value) {
            return QVariant::fromValue(QDBusVariant(value));
        };
        QDBusMessage message = QDBusMessage::createSignal(
            QStringLiteral("/p"), QStringLiteral("com.tarnwick.test"), QStringLiteral("m"));
        message << inVariant(inVariant(QStringList(5000, QStringLiteral("x"))));
        QVERIFY(AppStore::LargeMessageRelease::isLarge(message));
        message.setArguments({inVariant(QStringList(10, QStringLiteral("x")))});
        QVERIFY(!AppStore::LargeMessageRelease::isLarge(message));
    }
};

QTEST_GUILESS_MAIN(TestUnreadReplies)
#include "tst_unread_replies.moc"
