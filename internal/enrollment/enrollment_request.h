// Enrollment requests: the client's signed ask to join a VPN server, made
// from (and first creating, when needed) the client identity of a state
// directory, and the local endpoint helpers the enrollment, invitation and
// policy code sign with.
#pragma once

#include <string>
#include <string_view>

#include "internal/codec/record.h"
#include "internal/codec/time.h"
#include "internal/errors/errors.h"
#include "internal/identity/bundle.h"
#include "internal/identity/proof.h"
#include "internal/node/node.h"

namespace tarnvex::vpn {

inline constexpr std::string_view kEnrollmentRequestSchema = "solvenor.vpn-request/v1";
inline constexpr std::string_view kEnrollmentRequestDomain = "solvenor/vpn/enrollment-request/v1";
inline constexpr std::size_t kEnrollmentNonceBytes = 16;

// The identity fingerprint: the bundle's digest as 64 lowercase hex digits.
using identity::BundleFingerprint;

struct EnrollmentRequest {
  std::string schema;
  std::string nonce;
  identity::Bundle client;
  identity::ProofSet proof;

  static codec::FieldList Fields() {
    return {codec::Field<&EnrollmentRequest::schema>("schema"),
            codec::Field<&EnrollmentRequest::nonce>("nonce"),
            codec::Field<&EnrollmentRequest::client>("client"),
            codec::Field<&EnrollmentRequest::proof>("proof")};
  }
  friend bool operator==(const EnrollmentRequest&, const EnrollmentRequest&) = default;
};

// A fresh signed request of the client identity held in `state_dir`. When
// the directory has no "state.json" yet, the client identity is created
// first (with "public.cbor" beside it) for `subject`.
Result<EnrollmentRequest> NewEnrollmentRequest(const std::string& state_dir,
                                               std::string_view key_store,
                                               std::string_view subject);

// Strict decoding, the request's rules at `now` (the client bundle must be
// valid then and its fingerprint equal the expected one) and its proof.
Result<EnrollmentRequest> ParseEnrollmentRequestAt(std::string_view data,
                                                   std::string_view expected_fingerprint,
                                                   const codec::Time& now);
Result<EnrollmentRequest> ParseEnrollmentRequest(std::string_view data,
                                                 std::string_view expected_fingerprint);

// The local bundle recorded in "<state_dir>/state.json", read without
// touching any key.
Result<identity::Bundle> PublicLocalBundle(const std::string& state_dir);

// The local endpoint of `state_dir` for `role` ("client" or "server"), its
// namespace and role checked.
Result<node::Local> enrollmentLocal(const std::string& state_dir, std::string_view key_store,
                                    std::string_view role);

}  // namespace tarnvex::vpn
