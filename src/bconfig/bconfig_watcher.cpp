/*
 * Holds one BConfig per (appId, name, subpath) key, created by addBConfig and owned by the
 * watcher, and relays each one's valueChanged as sigValueChanged carrying the full key and the
 * value read at that moment. The constructor registers the store's own configuration. Reads and
 * writes for any other key find nothing until addBConfig has accepted it: they log, then return an
 * invalid QVariant or do nothing.
 */
#include "bconfig_watcher.h"

#include "common/daemon_log.h"

#include <bconfig.h>

using Bexa::Core::BConfig;

namespace {

const QString kStoreAppId = QStringLiteral("velkor-app-store");
const QString kStoreConfigName = QStringLiteral("com.velkor.app-store");

// Key text for log lines only.
QString describe(const BConfigKey &key)
{
    return QStringLiteral("appId = %1, name = %2, subpath = %3")
        .arg(key.appId, key.name, key.subpath);
}

} // namespace

// The pointer is never deleted, so the destructor does not run for this object.
BConfigWatcher *BConfigWatcher::instance()
{
    // The first call comes from main() before anything else runs, and the
    // watcher is used from the main thread only: no lock needed.
    static BConfigWatcher *watcher = new BConfigWatcher();
    return watcher;
}

BConfigWatcher::BConfigWatcher(QObject *parent)
    : QObject(parent)
{
    // A false result is only logged inside addBConfig; construction goes on either way.
    addBConfig(kStoreAppId, kStoreConfigName, QString());
}

BConfigWatcher::~BConfigWatcher()
{
    // Connections are dropped before each delete, so no signal of a dying config reaches this
    // object.
    for (BConfig *config : std::as_const(m_configs)) {
        config->disconnect();
        delete config;
    }
}

bool BConfigWatcher::addBConfig(QString appId, const QString &name, const QString &subpath)
{
    const BConfigKey key{appId, name, subpath};
    // A key already present keeps its existing config and counts as success.
    if (m_configs.contains(key)) {
        return true;
    }
    // Parented to this watcher; the map holds the same pointer.
    BConfig *config = BConfig::create(appId, name, subpath, this);
    // Without the store's configuration the log rules come from the
    // environment alone: harmless.
    if (!config || !config->isValid()) {
        qCInfo(daemonLogCategory).noquote()
            << Q_FUNC_INFO << QStringLiteral("BConfig is invalid: %1").arg(describe(key))
            << "- harmless, its values keep their defaults";
        delete config;
        return false;
    }
    connect(config, &BConfig::valueChanged, this, &BConfigWatcher::slotValueChanged,
            Qt::UniqueConnection);
    m_configs.insert(key, config);
    return true;
}

void BConfigWatcher::removeBConfig(const QString &appId, const QString &name,
                                   const QString &subpath)
{
    // take yields nullptr for an unknown key, and deleting nullptr does nothing, so removing an
    // absent key is a no-op.
    delete m_configs.take(BConfigKey{appId, name, subpath});
}

BConfig *BConfigWatcher::find(const BConfigKey &key) const
{
    return m_configs.value(key, nullptr);
}

QVariant BConfigWatcher::getValueSync(QString appId, const QString &name, const QString &subpath,
                                      const QString &key)
{
    const BConfigKey configKey{appId, name, subpath};
    BConfig *config = find(configKey);
    // A read of a configuration refused when it was added: told then.
    if (!config) {
        qCDebug(daemonLogCategory).noquote()
            << Q_FUNC_INFO << QStringLiteral("find BConfig failed: %1").arg(describe(configKey));
        return QVariant();
    }
    // A key the configuration lacks yields an invalid QVariant, the same as a missing
    // configuration.
    return config->value(key, QVariant());
}

void BConfigWatcher::getValue(const QString &appId, const QString &name, const QString &subpath,
                              const QString &key)
{
    const QVariant value = getValueSync(appId, name, subpath, key);
    if (!value.isValid()) {
        Q_EMIT sigValueChanged(appId, name, subpath, key, value);
    }
}

void BConfigWatcher::setValue(QString appId, const QString &name, const QString &subpath,
                              const QString &key, const QVariant &value)
{
    const BConfigKey configKey{appId, name, subpath};
    BConfig *config = find(configKey);
    if (!config) {
        qCWarning(daemonLogCategory).noquote()
            << Q_FUNC_INFO << QStringLiteral("find BConfig failed: %1").arg(describe(configKey));
        return;
    }
    config->setValue(key, value);
}

void BConfigWatcher::slotValueChanged(const QString &key)
{
    auto *config = qobject_cast<BConfig *>(sender());
    if (!config) {
        qCWarning(daemonLogCategory).noquote() << Q_FUNC_INFO << "cast to BConfig failed";
        return;
    }
    // key() scans the map by value and falls back to a default-constructed key; the check below
    // rejects that fallback unless it truly maps to this sender.
    const BConfigKey configKey = m_configs.key(config, BConfigKey{});
    if (!m_configs.contains(configKey) || m_configs.value(configKey) != config) {
        qCWarning(daemonLogCategory).noquote() << Q_FUNC_INFO << "find BConfig failed";
        return;
    }
    // The value is read again from the config, since valueChanged carries only the key name.
    Q_EMIT sigValueChanged(configKey.appId, configKey.name, configKey.subpath, key,
                           config->value(key, QVariant()));
}
