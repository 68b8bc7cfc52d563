/*
 * Makes and checks the signed request with which a client asks to be enrolled. The client side
 * makes sure a local identity exists, loads it and signs its public bundle together with a fresh
 * nonce; the parsing side checks those parts against a fingerprint obtained separately.
 * enrollmentLocal loads the identity for either role and also serves the code that issues offers.
 */
#include "internal/enrollment/enrollment_request.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/state/state.h"
#include "internal/profile/decode.h"
#include "internal/profile/network_access.h"
#include "internal/profile/runtime_config.h"

namespace tarnvex::vpn {

namespace {

using errors::Fail;
using errors::New;

// 16 bytes in hex digits of either case.
bool ValidNonce(std::string_view nonce) {
  // 16 bytes make 32 digits, so 31 or 33 characters fail before any digit is looked at.
  if (nonce.size() != 2 * kEnrollmentNonceBytes) return false;
  for (char c : nonce) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Only the mode, state folder and key store are filled in, as this load concerns the endpoint's
// identity and not a runnable tunnel configuration.
Result<node::Local> enrollmentLocal(const std::string& state_dir, std::string_view key_store,
                                    std::string_view role) {
  RuntimeConfig config;
  config.mode = std::string(role);
  config.state_dir = state_dir;
  config.key_store = std::string(key_store);
  return loadEndpoint(config);
}

// Reads the bundle straight from state.json, so no key store has to be named.
Result<identity::Bundle> PublicLocalBundle(const std::string& state_dir) {
  state::Store store{state_dir + "/state.json"};
  state::Data data = TV_TRY(store.Load());
  return data.local;
}

Result<EnrollmentRequest> NewEnrollmentRequest(const std::string& state_dir,
                                               std::string_view key_store,
                                               std::string_view subject) {
  const std::string state_path = state_dir + "/state.json";
  struct stat st {};
  // No identity yet, or the creation of one was cut short (its lock file
  // stays behind): the creation makes it, or finishes it.
  const bool made = ::lstat(state_path.c_str(), &st) == 0;
  // errno still belongs to the lstat above, so no other call may come between them. Only ENOENT
  // counts as a missing identity; a permission error, for instance, is returned and does not start
  // a creation.
  if (!made && errno != ENOENT) return Fail(errors::PathError("lstat", state_path, errno));
  const std::string lock_path = state_dir + "/.init.lock";
  // With state.json present and no lock file, the existing identity is used as it is and `subject`
  // has no effect.
  if (!made || ::lstat(lock_path.c_str(), &st) == 0)
    TV_CHECK(InitEndpoint(state_dir, kModeClient, subject, key_store, state_dir + "/public.cbor"));
  node::Local local = TV_TRY(enrollmentLocal(state_dir, key_store, kModeClient));
  EnrollmentRequest request;
  request.schema = std::string(kEnrollmentRequestSchema);
  // Each call draws a new nonce, so the caller must keep the returned request: an offer is
  // accepted only against the request whose nonce it repeats.
  request.nonce = TV_TRY(identity::RandomHex(kEnrollmentNonceBytes));
  request.client = local.Data.local;
  TV_CHECK(identity::SignRecord(request, kEnrollmentRequestDomain, request.client, local.Secrets));
  return request;
}

Result<EnrollmentRequest> ParseEnrollmentRequestAt(std::string_view data,
                                                   std::string_view expected_fingerprint,
                                                   const codec::Time& now) {
  EnrollmentRequest request;
  TV_CHECK(DecodeEnrollment(data, request));
  const identity::Bundle& client = request.client;
  // All these failures share one message, so the caller cannot tell a wrong fingerprint from an
  // expired or malformed identity.
  if (!ValidNonce(request.nonce) || request.schema != kEnrollmentRequestSchema ||
      client.namespace_ != kIdentityNamespace || client.role != identity::kRoleAdmin ||
      !client.Validate(now) || expected_fingerprint.size() != 64 ||
      expected_fingerprint != BundleFingerprint(client)) {
    return Fail(New("client request or independently confirmed fingerprint is invalid"));
  }
  // The key comes from the request itself, so the proof carries weight only after the fingerprint
  // match above.
  TV_CHECK(identity::VerifyRecord(request, kEnrollmentRequestDomain, client));
  return request;
}

Result<EnrollmentRequest> ParseEnrollmentRequest(std::string_view data,
                                                 std::string_view expected_fingerprint) {
  return ParseEnrollmentRequestAt(data, expected_fingerprint, codec::Time::Now());
}

}  // namespace tarnvex::vpn
