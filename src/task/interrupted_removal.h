#pragma once

#include <QString>

// A store removal in work, noted in the store database before its apt-get
// starts and dropped when the removal ends. dpkg goes on with a removal whose
// daemon died, and nobody records its end: a note found later names such a
// removal, which is then settled by what dpkg holds. The install pool runs
// one removal at a time, so one note is enough.
class InterruptedRemoval
{
public:
    InterruptedRemoval() = delete;

    static void begin(const QString &packageName);
    static void end(const QString &packageName);
    // Settles a noted removal: a package dpkg no longer has gets the rows a
    // removal's own end writes (history "2", install state "1"); one it
    // still has keeps its rows. A row that a request taken since has written
    // is that request's. false, with nothing done, while another process
    // holds dpkg, which may be the cut-off run still removing the package:
    // ask again later; evenWhileBusy settles by what dpkg holds even then.
    static bool settle(bool evenWhileBusy);
};
