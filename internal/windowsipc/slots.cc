/*
 * Caps concurrent connections by counting them per kernel-reported peer uid in one mutex-guarded
 * map, which Take raises and a dying Slot lowers through Release.
 */
#include "internal/windowsipc/slots.h"

#include <sys/socket.h>

namespace tarnvex::windowsipc {

uid_t PeerUid(const Conn& conn) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (!conn.Valid() || ::getsockopt(conn.Fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return static_cast<uid_t>(-1);
  }
  return cred.uid;
}

std::optional<ConnectionSlots::Slot> ConnectionSlots::Take(const Conn& conn) {
  const uid_t uid = PeerUid(conn);
  if (uid == static_cast<uid_t>(-1)) return std::nullopt;
  std::lock_guard guard(mu_);
  // A new account starts at zero; with per_account_ 2, its third Take finds 2 held and fails.
  int& held = held_[uid];
  if (held >= (uid == 0 ? root_ : per_account_)) return std::nullopt;
  ++held;
  return Slot(this, uid);
}

void ConnectionSlots::Release(uid_t uid) {
  std::lock_guard guard(mu_);
  auto it = held_.find(uid);
  // Dropping the entry at zero keeps departed accounts from piling up in the map.
  if (it != held_.end() && --it->second <= 0) held_.erase(it);
}

}  // namespace tarnvex::windowsipc
