// How many connections of each account a pipe server handles at once.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/windowsipc/pipe.h"

namespace tarnvex::windowsipc {

// The account at the other end of a connection; -1 when it cannot be told.
uid_t PeerUid(const Conn& conn);

// The connections a server handles at once, counted per account: each
// account other than root holds at most `per_account`, and root's own calls
// (installation, repair, upgrades) have `root` slots no other account can
// take. A connection that gets no slot is closed at once without a reply.
class ConnectionSlots {
 public:
  ConnectionSlots(int per_account, int root) : per_account_(per_account), root_(root) {}
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // A held slot, given back when it goes. The slots must outlive it.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), uid_(o.uid_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_ != nullptr) owner_->Release(uid_);
    }

   private:
    friend class ConnectionSlots;
    Slot(ConnectionSlots* owner, uid_t uid) : owner_(owner), uid_(uid) {}
    ConnectionSlots* owner_;
    uid_t uid_;
  };

  // A slot for a connection of `conn`'s account; nullopt when the account
  // holds all it may (or cannot be told).
  std::optional<Slot> Take(const Conn& conn);

 private:
  void Release(uid_t uid);
  const int per_account_, root_;
  std::mutex mu_;
  std::map<uid_t, int> held_;
};

}  // namespace tarnvex::windowsipc
