/*
 * Asks the login manager for the active seat's user, one question at a time. The callback clears
 * m_asking and records whether this question was answered. Only an answered question changes told,
 * known and uid, so an unanswered one keeps the last known user. over runs after either outcome.
 */
#include "seat_user.h"

#include "dbus/caller_identity.h"

namespace AppStore {

void SeatUser::ask(const QDBusConnection &connection, QObject *context, const Over &over)
{
    // A second ask while one is out returns at once, without running its over.
    if (m_asking)
        return;
    m_asking = true;
    CallerIdentity::askActiveSeatUser(connection, context,
                                      [this, over](bool known, uid_t uid, bool answered) {
                                          m_asking = false;
                                          m_lastAnswered = answered;
                                          if (answered) {
                                              m_told = true;
                                              m_known = known;
                                              m_uid = uid;
                                          }
                                          if (over)
                                              over();
                                      });
}

} // namespace AppStore
