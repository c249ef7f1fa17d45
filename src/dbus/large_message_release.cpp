#include "large_message_release.h"

#include "bus_bounds.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QStringList>
#include <QThreadPool>

#include <memory>

namespace AppStore {

namespace {

// One thread is enough: the bus thread makes such messages more slowly than
// they are freed. It ends once idle, and the application waits for it.
QThreadPool *releasePool()
{
    static QThreadPool *pool = [] {
        auto *threads = new QThreadPool(QCoreApplication::instance());
        threads->setMaxThreadCount(1);
        return threads;
    }();
    return pool;
}

// The values Qt made of an argument: a list of texts is one each, also
// inside a variant, however deep; other arrays and structures stay one
// buffer (QDBusArgument).
qsizetype valuesIn(const QVariant &argument)
{
    if (argument.metaType() == QMetaType::fromType<QStringList>())
        return argument.toStringList().size();
    if (argument.metaType() == QMetaType::fromType<QDBusVariant>())
        return valuesIn(qvariant_cast<QDBusVariant>(argument).variant());
    return 1;
}

} // namespace

bool LargeMessageRelease::isLarge(const QDBusMessage &message)
{
    qsizetype values = 0;
    const QVariantList arguments = message.arguments();
    for (const QVariant &argument : arguments)
        values += valuesIn(argument);
    return values > BusBounds::kValuesFreedOnMainThread;
}

void LargeMessageRelease::releaseLater(const QDBusMessage &message)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    // Queued behind the delivering event, which is deleted once handled.
    QMetaObject::invokeMethod(
        app,
        [held = std::make_shared<QDBusMessage>(message)] {
            // Swapped out, so that this thread holds no reference to it.
            auto *kept = new QDBusMessage;
            kept->swap(*held);
            releasePool()->start([kept] { delete kept; });
        },
        Qt::QueuedConnection);
}

} // namespace AppStore
