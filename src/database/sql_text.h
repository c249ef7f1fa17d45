#pragma once

#include <QLatin1String>
#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

// How the store database puts its statements together and runs them: values
// travel as bound text, and a table or column name a caller gives enters a
// statement only once it is found in the file's schema, quoted.

// Every stored value is text: a null string would be bound as SQL NULL, which
// the NOT NULL columns refuse, so it goes in as the empty text.
QVariant boundText(const QString &text);
QVariantList boundTexts(const QStringList &texts);

QString quotedIdentifier(const QString &name);
bool isPlainIdentifier(const QString &name);

// The columns of one of the store's own tables as the file has them; empty
// for a name that is no such table (SQLite's internal tables included).
QStringList tableColumns(const QSqlDatabase &db, const QString &table);

// The stored spelling of a column (names compare without letter case, as in
// SQLite); empty when the table has no such column.
QString realColumn(const QStringList &columns, const QString &name);

// Runs work inside one transaction: committed when it succeeds, rolled back
// otherwise, so a failure leaves the file as it was.
bool inTransaction(QSqlDatabase &db, const std::function<bool()> &work);

// Runs the prepared statement; a failure is logged under the caller's name.
bool execLogged(QSqlQuery &query, const char *caller, const char *failure);

struct ColumnText
{
    QLatin1String column;
    const QString *value;
};

enum class UpdateOutcome { Done, NothingToWrite, Failed };

// Writes the pairs whose value is not blank into every row whose keyColumn
// equals key; blank values leave their columns as stored.
UpdateOutcome updateNonBlankColumns(QSqlQuery &query, const QString &table,
                                    const QList<ColumnText> &pairs, QLatin1String keyColumn,
                                    const QString &key);
