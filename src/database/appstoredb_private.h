#pragma once

#include "database/appstoredb.h"
#include "database/sqlite_thread_connections.h"

#include <QMutex>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

// What the files holding AppstoreDb's operations share: the connection and
// the one lock, and the making of the history table.

struct AppstoreDb::Private
{
    explicit Private(const QString &path)
        : connections(path)
    {}

    // Not recursive: no operation calls another one while it holds the lock.
    QMutex mutex;
    SqliteThreadConnections connections;
    // False when the file lies where another user could put a link in its
    // place: every operation then fails on a connection that is not open.
    bool usable = true;
    // Set once the first start's making of the tables has been tried, and
    // whether every table, the settings row and the later columns are in the
    // file since. A file left without them (a full disk at start) is made
    // whole by the next operation that finds room, in this run.
    bool schemaTried = false;
    bool schemaWhole = false;
    bool schemaFailureLogged = false;

    // The calling thread's connection, the schema made first where it is not
    // whole. The caller holds the lock.
    QSqlDatabase connection();
};

// Makes the history table and its indexes where missing, as the first start
// and the emptying of the history both do; the first step that fails is
// logged under the caller's name and ends the others.
bool createHistoryTable(QSqlQuery &query, const char *caller, bool logFailure = true);
