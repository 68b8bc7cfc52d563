// Audit log: a file of JSON lines in which every entry carries a sequence
// number, the hash of the entry before it, its own hash and an Ed25519
// signature, so that any removal, insertion, reordering or change of an
// entry is detected. When the live file would pass 16 MiB it is closed off as
// a numbered segment under a signed rotation head.
//
// Files of a log at path P: P (live), P.lock (the cross-process lock, never
// written), P.segment-00000000000000000001 ..., P.rotation.json.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codec/record.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hash.h"
#include "internal/errors/errors.h"

namespace tarnvex::keystore {
class Store;
}  // namespace tarnvex::keystore

namespace tarnvex::audit {

inline constexpr std::int64_t kMaxLogBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxEntryBytes = 16384;
inline constexpr std::size_t kMaxFieldBytes = 128;

// The value handed to Record.
struct Event {
  std::string Type;
  std::string SessionID;
  std::string RequestID;
  std::string ActorSubject;
  std::string ActorInstance;
  std::string AgentSubject;
  std::string AgentInstance;
  std::string Result;
  std::string ReasonCode;
  std::string PolicyVersion;
  std::string AuthorizationKind;
  std::string AuthorizationID;
  std::string IssuerSubject;
  std::string IssuerInstance;
  std::int64_t Bytes = 0;
  std::string Action;
  std::string Resource;
};

// One line of the log.
struct Entry {
  std::uint16_t Version = 0;
  std::uint64_t Sequence = 0;
  std::string Time;
  std::string Type;
  std::string SessionID;
  std::string RequestID;
  std::string ActorSubject;
  std::string ActorInstance;
  std::string AgentSubject;
  std::string AgentInstance;
  std::string Result;
  std::string ReasonCode;
  std::string PreviousHash;
  std::string PublicKey;
  std::string Hash;       // not hashed
  std::string Signature;  // not hashed
  std::string PolicyVersion;
  std::int64_t Bytes = 0;
  std::string AuthorizationKind;
  std::string AuthorizationID;
  std::string IssuerSubject;
  std::string IssuerInstance;
  std::string Action;
  std::string Resource;

  static codec::FieldList Fields();
};

// The key store the signing seed lives in. Get gives std::nullopt when
// nothing is stored under the reference; Put fails when something is.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<std::optional<std::vector<std::uint8_t>>> Get(std::string_view ref) const = 0;
  virtual Result<void> Put(std::string_view ref, std::span<const std::uint8_t> value) const = 0;
};

// The rotation head: how many segments exist and which entry ends the last.
struct RotationHead {
  std::int64_t Version = 0;
  std::uint64_t Segments = 0;
  std::uint64_t Sequence = 0;
  std::string Hash;
  std::string Signature;
  static codec::FieldList Fields();
};

class Logger;

// The handle callers hold. Copies share one logger.
class Writer {
 public:
  explicit Writer(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}
  // Appends one entry, or fails and appends nothing.
  Result<void> Record(const Event& event) const;
  // The live file's size bound (tests use small segments).
  void SetSegmentLimitForTesting(std::int64_t bytes) const;
  const Logger* Get() const { return logger_.get(); }

 private:
  std::shared_ptr<Logger> logger_;
};

// Opens (or shares) the writer of the log at `path`, signing with the seed
// stored under `ref` (one is generated and stored on first use).
Result<Writer> OpenWriterWithStore(const std::string& path, const SecretStore* store, std::string_view ref);
// The same with the seed kept in one of the engine's key stores.
Result<Writer> OpenWriter(const std::string& path, const keystore::Store* store, std::string_view ref);

// Verification pieces, shared with the walk over segments.
Result<crypto::Sha256Digest> entryHash(const Entry& e);
Result<void> verifyEntry(std::uint64_t sequence, std::span<const std::uint8_t> public_key,
                         std::span<const std::uint8_t> previous, const Entry& e);
// Gives the file the private audit access list (the process's account,
// LocalSystem and Administrators) and checks it back.
Result<void> restrictAuditFilePermissions(const std::string& path, std::string_view label);

// Name of segment i: P + ".segment-" + 20-digit zero-padded i.
std::string archivePath(const std::string& path, std::uint64_t i);
std::string headPath(const std::string& path);

}  // namespace tarnvex::audit
