// The key store: the few secrets of an endpoint, each under a short
// reference. A stored secret is never overwritten: writing a reference that
// already exists fails.
//
//   FileStore      one private file per secret in a directory that only the
//                  owning account and LocalSystem can open;
//   PlatformStore  the account's credential vault: one private file per
//                  credential target in the account's own 0700 folder (no
//                  encryption at rest: the protection is the account
//                  boundary). Root's and service accounts' folders are in
//                  "<platform root>/Credentials", made by root; an ordinary
//                  account's is in its home folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/crypto/secret.h"
#include "internal/errors/errors.h"

namespace tarnvex::keystore {

// "secret not found": Get and Delete of both stores when the reference names
// no stored secret. Test for it with errors::Is.
const errors::Error& ErrSecretNotFound();

// A valid reference is 1 to 128 bytes of A-Z, a-z, 0-9, "-", "." and "_".
Result<void> ValidateRef(std::string_view ref);

inline constexpr std::size_t kMaxFileSecret = 65536;
inline constexpr std::size_t kMaxPlatformBlob = 2560;  // base64 characters
inline constexpr std::string_view kCredentialService = "com.vossel9.trevlon.identity";
inline constexpr std::string_view kSecretFileSuffix = ".private.cbor";
// An ordinary account's vault folder, under its home folder.
inline constexpr std::string_view kUserVaultFolder = ".local/share/SolvenorVPN/Credentials";

class Store {
 public:
  virtual ~Store() = default;
  // Stores a new secret; fails when one is already stored under `ref`.
  virtual Result<void> Put(std::string_view ref, std::span<const std::uint8_t> value) const = 0;
  // The stored bytes, or ErrSecretNotFound, or another error.
  virtual Result<crypto::SecretBuffer> Get(std::string_view ref) const = 0;
  // Removes the secret, or returns ErrSecretNotFound, or another error.
  virtual Result<void> Delete(std::string_view ref) const = 0;
};

class FileStore final : public Store {
 public:
  FileStore() = default;
  explicit FileStore(std::string dir) : Dir(std::move(dir)) {}

  std::string Dir;

  Result<void> Put(std::string_view ref, std::span<const std::uint8_t> value) const override;
  Result<crypto::SecretBuffer> Get(std::string_view ref) const override;
  Result<void> Delete(std::string_view ref) const override;

  // The file of `ref`: "<Dir>/<ref>.private.cbor".
  Result<std::string> Path(std::string_view ref) const;
};

class PlatformStore final : public Store {
 public:
  Result<void> Put(std::string_view ref, std::span<const std::uint8_t> value) const override;
  Result<crypto::SecretBuffer> Get(std::string_view ref) const override;
  Result<void> Delete(std::string_view ref) const override;

  // "com.vossel9.trevlon.identity:<ref>"
  static std::string Target(std::string_view ref);
  // "<platform root>/Credentials": root-owned, writable by nobody else.
  static std::string VaultRoot();
  // The running account's vault folder: "<VaultRoot>/<account SID>" for root
  // and service accounts, "<home>/<kUserVaultFolder>" for other accounts.
  static Result<std::string> VaultDir();
  // Root only: makes "<VaultRoot>/<SID of uid>" a 0700 folder owned by
  // uid/gid. A folder of that name that is not already such (one another
  // account made first) is moved aside and never used.
  static Result<void> PrepareAccountVault(uid_t uid, gid_t gid);
  // Root only: removes from the vault of account `sid` the item temporaries
  // that no writer holds (those of writes cut short before their move);
  // nothing to do when that account has no vault.
  static Result<void> RemoveDeadTemporaries(std::string_view sid);
};

}  // namespace tarnvex::keystore
