// The node state file "state.json": the local endpoint's public identity, the
// key-store reference of its private half, and the tables of trust relations
// with other endpoints (pairings and delegations).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/identity/bundle.h"
#include "internal/identity/proof.h"

namespace tarnvex::state {

// The version Validate demands. Load also takes a version 1 file and raises it to this number, so
// changing the constant calls for a look at that step.
inline constexpr std::int64_t kSchemaVersion = 2;
// 1,048,576 bytes. A file of exactly this size still loads.
inline constexpr std::size_t kMaxStateFile = 1 << 20;
// Both table limits are inclusive: 256 entries pass and 257 fail.
inline constexpr std::size_t kMaxPairings = 256;
inline constexpr std::size_t kMaxDelegations = 256;

// Statuses are stored as these texts and compared exactly, so "Paired" is unknown. Changing a text
// would make files that hold the old one fail validation.
inline constexpr std::string_view kPairingPaired = "paired";
inline constexpr std::string_view kPairingPending = "pending";
inline constexpr std::string_view kPairingRevoked = "revoked";
inline constexpr std::string_view kDelegationActive = "active";
inline constexpr std::string_view kDelegationRevoked = "revoked";

// A default-constructed set has both flags off and empty lists, and is valid. The three lists must
// be sorted and free of repeats, which also gives equal sets a single stored form.
struct Permission {
  // Empty, the LocalSystem name, or at most 32 characters that start with a letter or underscore.
  std::string owner_account;
  bool diagnostic = false;
  bool shell = false;
  // At most 16 clean absolute paths of up to 4096 bytes each; "/" alone is refused.
  std::vector<std::string> file_roots;
  // At most 64 address and port pairs in canonical form, such as "[2001:db8::1]:443". A host name
  // does not parse as an address and fails.
  std::vector<std::string> tcp_targets;
  // At most 16 names of 1 to 64 bytes without line breaks.
  std::vector<std::string> privileged_actions;

  // Ties each member to its name in the file, so a new member needs an entry here too. The two
  // flags lack OmitEmpty, unlike the text and the lists.
  static codec::FieldList Fields() {
    return {codec::Field<&Permission::owner_account>("owner_account")
                .CBORName("OwnerAccount")
                .OmitEmpty(),
            codec::Field<&Permission::diagnostic>("diagnostic"),
            codec::Field<&Permission::shell>("shell"),
            codec::Field<&Permission::file_roots>("file_roots").OmitEmpty(),
            codec::Field<&Permission::tcp_targets>("tcp_targets").OmitEmpty(),
            codec::Field<&Permission::privileged_actions>("privileged_actions").OmitEmpty()};
  }
  friend bool operator==(const Permission&, const Permission&) = default;
};

// One peer, stored in Data::pairings under "role:subject_id:device_instance_id" taken from its
// bundle. Replacing peer calls for a new digest, and for a new key if one of those three parts
// changes, or the next Save fails.
struct PairingRecord {
  identity::Bundle peer;
  // Must equal peer.Digest() byte for byte and in length; it is recomputed at each validation.
  std::vector<std::uint8_t> peer_bundle_digest;
  std::string status;
  Permission permissions;
  std::string minimum_profile;
  std::string pairing_id;
  // Must be above zero, so a record that leaves the default fails.
  std::int64_t updated_at_unix = 0;
  // Either empty or "delegation". The latter makes the five fields below mandatory and ties
  // pairing_id to authorization_id; with an empty kind those fields are not looked at.
  std::string authorization_kind;
  std::string authorization_id;
  std::string issuer_subject;
  std::string issuer_instance;
  std::int64_t not_before_unix = 0;
  std::int64_t not_after_unix = 0;

  static codec::FieldList Fields() {
    return {codec::Field<&PairingRecord::peer>("peer"),
            codec::Field<&PairingRecord::peer_bundle_digest>("peer_bundle_digest"),
            codec::Field<&PairingRecord::status>("status"),
            codec::Field<&PairingRecord::permissions>("permissions"),
            codec::Field<&PairingRecord::minimum_profile>("minimum_profile"),
            codec::Field<&PairingRecord::pairing_id>("pairing_id"),
            codec::Field<&PairingRecord::updated_at_unix>("updated_at_unix"),
            codec::Field<&PairingRecord::authorization_kind>("authorization_kind").OmitEmpty(),
            codec::Field<&PairingRecord::authorization_id>("authorization_id").OmitEmpty(),
            codec::Field<&PairingRecord::issuer_subject>("issuer_subject").OmitEmpty(),
            codec::Field<&PairingRecord::issuer_instance>("issuer_instance").OmitEmpty(),
            codec::Field<&PairingRecord::not_before_unix>("not_before_unix").OmitEmpty(),
            codec::Field<&PairingRecord::not_after_unix>("not_after_unix").OmitEmpty()};
  }
  friend bool operator==(const PairingRecord&, const PairingRecord&) = default;
};

struct DelegationGrant {
  std::uint16_t version = 0;
  // Doubles as the key in Data::delegations, so it must be 1 to 128 bytes long and equal to that
  // key.
  std::string grant_id;
  identity::Bundle issuer;
  identity::Bundle delegate;
  identity::Bundle agent;
  Permission permissions;
  std::string minimum_profile;
  std::string parent_pairing_id;
  std::int64_t issued_at_unix = 0;
  std::int64_t not_before_unix = 0;
  std::int64_t not_after_unix = 0;

  static codec::FieldList Fields() {
    return {codec::Field<&DelegationGrant::version>("version", 1),
            codec::Field<&DelegationGrant::grant_id>("grant_id", 2),
            codec::Field<&DelegationGrant::issuer>("issuer", 3),
            codec::Field<&DelegationGrant::delegate>("delegate", 4),
            codec::Field<&DelegationGrant::agent>("agent", 5),
            codec::Field<&DelegationGrant::permissions>("permissions", 6),
            codec::Field<&DelegationGrant::minimum_profile>("minimum_profile", 7),
            codec::Field<&DelegationGrant::parent_pairing_id>("parent_pairing_id", 8),
            codec::Field<&DelegationGrant::issued_at_unix>("issued_at_unix", 9),
            codec::Field<&DelegationGrant::not_before_unix>("not_before_unix", 10),
            codec::Field<&DelegationGrant::not_after_unix>("not_after_unix", 11)};
  }
  friend bool operator==(const DelegationGrant&, const DelegationGrant&) = default;
};

// The proof sits beside the grant, not in it, so the grant can be encoded on its own without the
// proof.
struct SignedDelegation {
  DelegationGrant grant;
  identity::ProofSet proof;

  static codec::FieldList Fields() {
    return {codec::Field<&SignedDelegation::grant>("grant", 1),
            codec::Field<&SignedDelegation::proof>("proof", 2)};
  }
  friend bool operator==(const SignedDelegation&, const SignedDelegation&) = default;
};

struct DelegationRevocation {
  std::uint16_t version = 0;
  // Must name the grant of the DelegationRecord that holds this revocation.
  std::string grant_id;
  std::vector<std::uint8_t> grant_digest;
  std::int64_t revoked_at_unix = 0;
  std::string reason;

  static codec::FieldList Fields() {
    return {codec::Field<&DelegationRevocation::version>("version", 1),
            codec::Field<&DelegationRevocation::grant_id>("grant_id", 2),
            codec::Field<&DelegationRevocation::grant_digest>("grant_digest", 3),
            codec::Field<&DelegationRevocation::revoked_at_unix>("revoked_at_unix", 4),
            codec::Field<&DelegationRevocation::reason>("reason", 5)};
  }
  friend bool operator==(const DelegationRevocation&, const DelegationRevocation&) = default;
};

struct SignedDelegationRevocation {
  DelegationRevocation revocation;
  identity::ProofSet proof;

  static codec::FieldList Fields() {
    return {codec::Field<&SignedDelegationRevocation::revocation>("revocation", 1),
            codec::Field<&SignedDelegationRevocation::proof>("proof", 2)};
  }
  friend bool operator==(const SignedDelegationRevocation&,
                         const SignedDelegationRevocation&) = default;
};

// Status and revocation change together: to revoke a record, set the status, fill in the
// revocation with the same grant id, and keep updated_at_unix at or after accepted_at_unix.
struct DelegationRecord {
  SignedDelegation delegation;
  std::string status;
  // Must be above zero; a record not changed since acceptance may have the same time in both
  // fields.
  std::int64_t accepted_at_unix = 0;
  std::int64_t updated_at_unix = 0;
  std::optional<SignedDelegationRevocation> revocation;

  static codec::FieldList Fields() {
    return {codec::Field<&DelegationRecord::delegation>("delegation"),
            codec::Field<&DelegationRecord::status>("status"),
            codec::Field<&DelegationRecord::accepted_at_unix>("accepted_at_unix"),
            codec::Field<&DelegationRecord::updated_at_unix>("updated_at_unix"),
            codec::Field<&DelegationRecord::revocation>("revocation").OmitEmpty()};
  }
  friend bool operator==(const DelegationRecord&, const DelegationRecord&) = default;
};

// The whole file.
struct Data {
  // The default of zero is refused by Validate, so a caller building new data has to set the
  // version before Save.
  std::int64_t schema_version = 0;
  // Each peer in pairings must share this bundle's namespace and have a different role, so
  // replacing it can make stored pairings invalid.
  identity::Bundle local;
  std::string secret_ref;
  // Optional so that an absent table differs from an empty one. Validate fills it in, so it is set
  // in whatever Load returns.
  std::optional<std::map<std::string, PairingRecord>> pairings;  // written as {} when empty
  std::map<std::string, DelegationRecord> delegations;           // left out when empty

  static codec::FieldList Fields() {
    return {codec::Field<&Data::schema_version>("schema_version"),
            codec::Field<&Data::local>("local"), codec::Field<&Data::secret_ref>("secret_ref"),
            codec::Field<&Data::pairings>("pairings"),
            codec::Field<&Data::delegations>("delegations").OmitEmpty()};
  }
  friend bool operator==(const Data&, const Data&) = default;
};

struct Store {
  // An empty path is refused by Save. The folder part is whatever precedes the last slash, or "."
  // without one.
  std::string Path;

  // The file's data. A missing file gives the plain not-exist error (errno
  // ENOENT, no path), so that callers can tell a missing identity from a
  // damaged one.
  Result<Data> Load() const;
  // Validates and replaces the file atomically (private folder and file).
  // The folder must be this account's or LocalSystem's.
  Result<void> Save(Data data) const;
  // Checks, before anything is stored for it, that the state's folder is
  // missing or a real folder of this account or LocalSystem.
  Result<void> CheckFolder() const;
};

// The first rule of a permission set that `p` breaks.
Result<void> ValidatePermissions(const Permission& p);

// The validation Load and Save apply; absent tables become empty ones.
Result<void> Validate(Data& data);

}  // namespace tarnvex::state
