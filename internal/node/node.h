// The local endpoint: one dual identity this machine acts as, with its state
// file and the key store that holds its private half. Created once, loaded
// every time a role needs it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/codec/time.h"
#include "internal/errors/errors.h"
#include "internal/identity/bundle.h"
#include "internal/keystore/keystore.h"
#include "internal/state/state.h"

namespace tarnvex::node {

// The key-store reference of an identity's private half: "identity-" and the
// bundle's keyset id.
std::string SecretRef(const identity::Bundle& bundle);

struct Local {
  state::Data Data;
  identity::Secrets Secrets;
  state::Store Store;
  std::shared_ptr<const keystore::Store> Keys;
};

// Creates a new endpoint: generates an identity (`validity` zero means the
// default, `now` zero the current time), stores its private half under
// SecretRef and writes the state file. Never replaces an existing state file
// or secret; on failure nothing it wrote is left behind. Callers serialize
// creation for one state directory.
Result<Local> Init(const std::string& state_path, std::shared_ptr<const keystore::Store> keys,
                   std::string_view subject, std::string_view role, std::string_view ns,
                   std::chrono::nanoseconds validity = {}, codec::Time now = {});
// The same, calling `before_store` with the secret's reference before the
// secret is stored (a failure there stores nothing): a caller that can be
// killed half-way notes what to remove.
Result<Local> Init(const std::string& state_path, std::shared_ptr<const keystore::Store> keys,
                   std::string_view subject, std::string_view role, std::string_view ns,
                   const std::function<Result<void>(std::string_view ref)>& before_store);

// Loads an existing endpoint. A missing state file gives the plain not-exist
// error (errno ENOENT).
Result<Local> Load(const std::string& state_path, std::shared_ptr<const keystore::Store> keys);

}  // namespace tarnvex::node
