#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QString>

#include <functional>

namespace AppStore {

// The setting row of appstore.db as bus callers see it: the columns they may
// name (its nodes), the row's values, kept once read, and what listeners are
// told of them. The daemon's one object of this class is the row's only
// writer, so what it keeps stays true; any caller may read a node in a loop.
// A node outside the table is neither read nor written: its name would
// otherwise reach the SQL text.
class SettingNodes
{
public:
    // Tells every listener the node's current value.
    using Announce = std::function<void(const QString &node, const QString &value)>;

    explicit SettingNodes(Announce announce);

    static bool isNode(const QString &name);

    // The node's value; emptyValue when it is empty, when the row cannot be
    // read, and for a node outside the table.
    QString value(const QString &node, const QString &emptyValue = QString());
    // value(), announced: every listener learns the value of a node that any
    // caller reads, but a burst of reads of one node announces its value
    // once a second.
    QString announcedValue(const QString &node);
    // Writes the value to the row, announcing nothing; false when the row did
    // not take it, and the value kept before is then forgotten.
    bool store(const QString &node, const QString &value);
    // store(), and a value the row took is announced at once. One it did not
    // take is not: the daemon and its listeners keep agreeing with the row.
    bool change(const QString &node, const QString &value);

private:
    struct Announced
    {
        QString value;
        QElapsedTimer at;
    };
    void announce(const QString &node, const QString &value, bool changed);

    Announce m_announce;
    QHash<QString, QString> m_values;
    QHash<QString, Announced> m_announced;
};

} // namespace AppStore
