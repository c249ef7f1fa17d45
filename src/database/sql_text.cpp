/*
 * Helpers that build and run SQL statements on a Qt SQL connection. Values are bound as text,
 * caller-given identifiers are checked or quoted, and a table's columns are read from the schema.
 * Work can be wrapped in a single transaction, and an UPDATE can write only the columns whose new
 * value is not blank.
 */
#include "database/sql_text.h"

#include "common/daemon_log.h"

#include <QRegularExpression>
#include <QSqlError>

QVariant boundText(const QString &text)
{
    return text.isNull() ? QVariant(QString(QLatin1String(""))) : QVariant(text);
}

QVariantList boundTexts(const QStringList &texts)
{
    QVariantList values;
    values.reserve(texts.size());
    for (const QString &text : texts) {
        values.append(boundText(text));
    }
    return values;
}

QString quotedIdentifier(const QString &name)
{
    QString escaped = name;
    // Each embedded double quote is doubled, so a"b becomes "a""b" and cannot end the quoted name
    // early.
    escaped.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

bool isPlainIdentifier(const QString &name)
{
    // ASCII letters, digits and underscores, not starting with a digit: "my_table" passes, while
    // "2col" and "a-b" are refused.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    return pattern.match(name).hasMatch();
}

QStringList tableColumns(const QSqlDatabase &db, const QString &table)
{
    QStringList columns;
    if (!isPlainIdentifier(table) ||
        table.startsWith(QLatin1String("sqlite_"), Qt::CaseInsensitive)) {
        return columns;
    }
    // A failed prepare or exec leaves the list empty, the same result as an unknown table.
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT name FROM pragma_table_info(?)"));
    query.addBindValue(table);
    if (query.exec()) {
        while (query.next()) {
            columns.append(query.value(0).toString());
        }
    }
    return columns;
}

QString realColumn(const QStringList &columns, const QString &name)
{
    for (const QString &column : columns) {
        if (column.compare(name, Qt::CaseInsensitive) == 0) {
            return column;
        }
    }
    return QString();
}

bool inTransaction(QSqlDatabase &db, const std::function<bool()> &work)
{
    if (!db.transaction()) {
        return false;
    }
    // If work returns false, commit is never tried; a failed commit is also rolled back.
    if (work() && db.commit()) {
        return true;
    }
    db.rollback();
    return false;
}

UpdateOutcome updateNonBlankColumns(QSqlQuery &query, const QString &table,
                                    const QList<ColumnText> &pairs, QLatin1String keyColumn,
                                    const QString &key)
{
    QStringList assignments;
    QStringList kept;
    for (const ColumnText &pair : pairs) {
        // Blank means empty after trimming, so "  " leaves the column alone, but a non-blank value
        // is written untrimmed.
        if (!pair.value->trimmed().isEmpty()) {
            assignments.append(pair.column + QLatin1String(" = ?"));
            kept.append(*pair.value);
        }
    }
    if (kept.isEmpty()) {
        return UpdateOutcome::NothingToWrite;
    }
    qCDebug(daemonLogCategory) << "updateStr" << kept;
    // With pairs name="x" and icon="", this builds "UPDATE t set name = ? WHERE id = ?". The binds
    // follow in the same order: the kept values, then the key last.
    query.prepare(QStringLiteral("UPDATE ") + table + QStringLiteral(" set ") +
                  assignments.join(QStringLiteral(", ")) + QStringLiteral(" WHERE ") + keyColumn +
                  QStringLiteral(" = ?"));
    for (const QString &value : std::as_const(kept)) {
        query.addBindValue(value);
    }
    query.addBindValue(boundText(key));
    return query.exec() ? UpdateOutcome::Done : UpdateOutcome::Failed;
}

bool execLogged(QSqlQuery &query, const char *caller, const char *failure)
{
    if (query.exec()) {
        return true;
    }
    qCCritical(daemonLogCategory).noquote() << caller << failure << query.lastError().text();
    return false;
}
