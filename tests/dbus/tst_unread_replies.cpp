#include "dbus/unread_replies.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QTest>

// Which answers of the bus to a look at what it holds stop the looks for
// good: only those that say it will not tell, not those of a busy bus.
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
};

QTEST_GUILESS_MAIN(TestUnreadReplies)
#include "tst_unread_replies.moc"
