/*
 * Creates and loads the local endpoint, whose state file and private half live in separate stores
 * joined by the reference kept in the state. Both Init overloads run InitWith, which refuses
 * existing state, checks the folder, generates an identity, stores its secrets and saves the state
 * last. Load goes the other way: state, then the secret it names, then a check that the two belong
 * together. Both paths hand back the same Local, which keeps the store and a share of the key
 * store.
 */
#include "internal/node/node.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/identity/proof.h"

namespace tarnvex::node {

using errors::Fail;

// Init saves this result in the state, and Load looks the secret up by that saved text instead of
// deriving it again.
std::string SecretRef(const identity::Bundle& bundle) {
  return "identity-" + bundle.keyset_id;
}

namespace {

Result<Local> InitWith(const std::string& state_path, std::shared_ptr<const keystore::Store> keys,
                       std::string_view subject, std::string_view role, std::string_view ns,
                       std::chrono::nanoseconds validity, codec::Time now,
                       const std::function<Result<void>(std::string_view ref)>& before_store) {
  struct stat st {};
  if (::stat(state_path.c_str(), &st) == 0) {
    return Fail(errors::New("state already exists; refusing to replace identity"));
  }
  // Only ENOENT proves that there is no state yet; after any other stat failure a file may exist,
  // so creation stops.
  if (errno != ENOENT) return Fail(errors::PathError("stat", state_path, errno));
  // Checked before the identity is generated, so that a refused folder leaves no secret in the key
  // store.
  TV_CHECK(state::Store{state_path}.CheckFolder());

  identity::GeneratedIdentity id = TV_TRY(identity::Generate(subject, role, ns, validity, now));
  const std::string ref = SecretRef(id.bundle);
  crypto::SecretBuffer encoded = TV_TRY(identity::EncodeSecrets(id.secrets));
  if (before_store) TV_CHECK(before_store(ref));
  // The secret goes in before the state that names it, so a saved state file does not point at a
  // secret still to be written.
  TV_CHECK(keys->Put(ref, encoded.span()));

  state::Data data;
  data.schema_version = state::kSchemaVersion;
  data.local = id.bundle;
  data.secret_ref = ref;
  // Engages the member, so a new endpoint records an empty set of pairings instead of an absent
  // one.
  data.pairings.emplace();
  state::Store store{state_path};
  // Undoes the Put above and removes what the save may have left. The results of both removals are
  // ignored, so that the caller gets the error of the save itself.
  if (auto saved = store.Save(data); !saved) {
    (void)keys->Delete(ref);
    ::unlink(state_path.c_str());
    return Fail(saved.error());
  }
  return Local{std::move(data), std::move(id.secrets), std::move(store), std::move(keys)};
}

}  // namespace

Result<Local> Init(const std::string& state_path, std::shared_ptr<const keystore::Store> keys,
                   std::string_view subject, std::string_view role, std::string_view ns,
                   std::chrono::nanoseconds validity, codec::Time now) {
  return InitWith(state_path, std::move(keys), subject, role, ns, validity, now, {});
}

Result<Local> Init(const std::string& state_path, std::shared_ptr<const keystore::Store> keys,
                   std::string_view subject, std::string_view role, std::string_view ns,
                   const std::function<Result<void>(std::string_view ref)>& before_store) {
  return InitWith(state_path, std::move(keys), subject, role, ns, {}, {}, before_store);
}

Result<Local> Load(const std::string& state_path, std::shared_ptr<const keystore::Store> keys) {
  state::Store store{state_path};
  // The error is passed on unwrapped, so callers can still test it for ENOENT.
  state::Data data = TV_TRY(store.Load());
  auto secret = keys->Get(data.secret_ref);
  if (!secret) return Fail(errors::Wrap("load identity secret", secret.error()));
  auto secrets = identity::DecodeSecrets(secret->span());
  if (!secrets) return Fail(errors::Wrap("decode identity secret", secrets.error()));
  // A secret can decode well and still belong to another identity; without this step the endpoint
  // would hold keys that do not fit its bundle.
  if (auto r = identity::ValidateSecretsForBundle(data.local, *secrets); !r) {
    return Fail(errors::Wrap("local identity key mismatch", r.error()));
  }
  return Local{std::move(data), std::move(*secrets), std::move(store), std::move(keys)};
}

}  // namespace tarnvex::node
