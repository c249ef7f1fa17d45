#pragma once

#include <QString>
#include <QStringList>

// What more than one room of AppStoreInterface uses; no other class does.
namespace AppStore::InterfaceShared {

// Where the object is on the bus, and the interface its members belong to.
inline const QString kObjectPath = QStringLiteral("/appstore");
inline const QString kInterfaceName = QStringLiteral("com.tarnwick.daemon.interface");

// A request's source id: not empty, plain, bounded.
bool isIdArgument(const QString &id);
// A Debian package or a kapla application; neither may start with "-", so
// no value reaches a tool as one of its options.
bool isPackageArgument(const QString &name);
// The list's usable names; the others are left out with one warning.
QStringList packageArguments(const char *method, const QStringList &names, const QString &sender);

} // namespace AppStore::InterfaceShared
