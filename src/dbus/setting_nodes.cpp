#include "setting_nodes.h"

#include "database/appstoredb.h"
#include "dbus/bus_bounds.h"

#include <QStringList>

#include <utility>

namespace AppStore {

namespace {

using BusBounds::kRepeatAnnouncementMs;

// The columns of the setting row: the only node names there are.
const QStringList kNodes = {
    QStringLiteral("createDesktop"),     QStringLiteral("freeDownload"),
    QStringLiteral("onNotice"),          QStringLiteral("serviceVersion"),
    QStringLiteral("privacyVersion"),    QStringLiteral("agreeSign"),
    QStringLiteral("upgradeNoticeTime"), QStringLiteral("keepArchives"),
    QStringLiteral("installFilter"),
};

} // namespace

SettingNodes::SettingNodes(Announce announce)
    : m_announce(std::move(announce))
{}

bool SettingNodes::isNode(const QString &name)
{
    return kNodes.contains(name);
}

QString SettingNodes::value(const QString &node, const QString &emptyValue)
{
    if (!isNode(node))
        return emptyValue;
    auto known = m_values.constFind(node);
    if (known == m_values.cend()) {
        QString value;
        if (!AppstoreDb::instance()->selectSettingByColumnName(node, value))
            return emptyValue;
        known = m_values.insert(node, value);
    }
    return known->isEmpty() ? emptyValue : *known;
}

QString SettingNodes::announcedValue(const QString &node)
{
    if (!isNode(node))
        return QString();
    const QString current = value(node);
    announce(node, current, false);
    return current;
}

bool SettingNodes::store(const QString &node, const QString &value)
{
    if (!isNode(node))
        return false;
    QString stored = value;
    if (!AppstoreDb::instance()->updateSettingByColumnName(node, stored)) {
        m_values.remove(node);
        return false;
    }
    m_values.insert(node, value);
    return true;
}

bool SettingNodes::change(const QString &node, const QString &value)
{
    if (!store(node, value))
        return false;
    announce(node, value, true);
    return true;
}

void SettingNodes::announce(const QString &node, const QString &value, bool changed)
{
    // A reader in a loop would otherwise flood every listener with a value
    // they already have; a change goes out at once.
    Announced &last = m_announced[node];
    const bool repeat = !changed && last.value == value && last.at.isValid() &&
                        !last.at.hasExpired(kRepeatAnnouncementMs);
    if (repeat)
        return;
    last.value = value;
    last.at.start();
    m_announce(node, value);
}

} // namespace AppStore
