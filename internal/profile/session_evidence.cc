/*
 * Turns an access into evidence by hashing its JSON encoding, and checks a record by rebuilding
 * the evidence from the access and comparing whole records.
 */
#include "internal/profile/session_evidence.h"

#include "internal/codec/encoding.h"
#include "internal/crypto/hash.h"
#include "internal/identity/bundle.h"

namespace tarnvex::vpn {

Result<std::string> NetworkAccessDigest(const NetworkAccess& access) {
  const std::string json = TV_TRY(codec::EncodeJSON(access));
  // The 32-byte hash becomes 64 digits, the length Valid() asks for.
  return codec::HexEncode(crypto::Sha256(codec::AsBytes(json)));
}

std::optional<SessionPolicyEvidence> SessionPolicyFor(const std::optional<NetworkAccess>& access) {
  if (!access) return std::nullopt;
  auto digest = NetworkAccessDigest(*access);
  if (!digest) return std::nullopt;
  SessionPolicyEvidence e;
  e.NetworkID = access->spec.network_id;
  e.Revision = access->spec.revision;
  e.AuthorizationSHA256 = std::move(*digest);
  e.ClientFingerprint = access->client_fingerprint;
  e.ServerFingerprint = identity::BundleFingerprint(access->server);
  return e;
}

bool SessionPolicyEvidence::Valid() const {
  // ValidHex is given a length in bytes, so 16 stands for 32 digits.
  return Revision != 0 && identity::ValidHex(NetworkID, 16) &&
         identity::ValidHex(ClientFingerprint, 32) && identity::ValidHex(ServerFingerprint, 32) &&
         identity::ValidHex(AuthorizationSHA256, 32);
}

bool SessionPolicyEvidence::Matches(const std::optional<NetworkAccess>& access) const {
  // A default-constructed record has revision 0 and is refused here, before anything is hashed.
  if (!access || !Valid()) return false;
  const auto expected = SessionPolicyFor(access);
  return expected && *expected == *this;
}

}  // namespace tarnvex::vpn
