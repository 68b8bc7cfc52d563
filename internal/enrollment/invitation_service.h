// The invitation service: the server end of enrollment. It keeps one private
// record per invitation, lets a client claim an invitation by binding its
// signed enrollment request to it with the one-time token, reports the state
// of a claimed invitation and hands an approved client its signed offer,
// renewing an expired network offer against the published policy release.
// Its control and policy-only variants also answer policy-release and
// resource-catalogue pulls from the published files of the server.
//
// Creating, approving, rejecting and revoking invitations is the work of an
// administration outside this program: it writes the records in the format
// below into the private records directory by atomic replacement.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/audit/audit.h"
#include "internal/codec/record.h"
#include "internal/codec/time.h"
#include "internal/errors/errors.h"
#include "internal/node/node.h"
#include "internal/quic/transport.h"
#include "internal/enrollment/connection_offer.h"
#include "internal/enrollment/enrollment_request.h"
#include "internal/enrollment/invitation_code.h"
#include "internal/profile/policy_release.h"
#include "internal/profile/resource_catalog.h"

namespace tarnvex::vpn {

struct InvitationCall;  // a frame of the invitation channel

inline constexpr std::size_t kMaxInvitationRecord = 98304;
inline constexpr std::size_t kMaxPublishedRelease = 65536;

// Record states.
inline constexpr std::string_view kInvitationPending = "pending";
inline constexpr std::string_view kInvitationApproved = "approved";
inline constexpr std::string_view kInvitationActivating = "activating";
inline constexpr std::string_view kInvitationRejected = "rejected";
inline constexpr std::string_view kInvitationRevoked = "revoked";
// Result states besides the record states.
inline constexpr std::string_view kResultPolicy = "policy";
inline constexpr std::string_view kResultResources = "resources";
inline constexpr std::string_view kResultDenied = "denied";

// Offer renewal refusals, recognised with errors::Is; the channel carries them
// as the codes below.
const Error& errOfferRenewalUnavailable();
const Error& errOfferGrantExpired();
const Error& errOfferGrantChanged();
inline constexpr std::string_view kCodeRenewalUnavailable = "offer-renewal-unavailable";
inline constexpr std::string_view kCodeGrantExpired = "offer-grant-expired";
inline constexpr std::string_view kCodeGrantChanged = "offer-grant-changed";

struct InvitationRecord {
  Invitation invitation;
  std::string state;
  std::optional<EnrollmentRequest> request;  // bound by the first successful claim
  std::optional<ConnectionOffer> offer;      // the signed offer of an approved invitation
  codec::Time updated_at;

  static codec::FieldList Fields() {
    return {codec::Field<&InvitationRecord::invitation>("invitation"),
            codec::Field<&InvitationRecord::state>("state"),
            codec::Field<&InvitationRecord::request>("request").OmitEmpty(),
            codec::Field<&InvitationRecord::offer>("offer").OmitEmpty(),
            codec::Field<&InvitationRecord::updated_at>("updated_at")};
  }
  friend bool operator==(const InvitationRecord& a, const InvitationRecord& b) {
    return a.invitation == b.invitation && a.state == b.state && a.request == b.request &&
           a.offer == b.offer && SameTime(a.updated_at, b.updated_at);
  }
};

// The answer of every invitation-channel call. A refusal carries only the
// state "denied" and, where one applies, a machine-read code; the failure's
// text never crosses the channel.
struct InvitationResult {
  std::string error_code;
  std::optional<ResourceCatalog> catalog;
  std::string state;
  std::optional<ConnectionOffer> offer;
  std::optional<PolicyRelease> policy;

  static codec::FieldList Fields() {
    return {codec::Field<&InvitationResult::error_code>("error_code").OmitEmpty(),
            codec::Field<&InvitationResult::catalog>("catalog").OmitEmpty(),
            codec::Field<&InvitationResult::state>("state"),
            codec::Field<&InvitationResult::offer>("offer").OmitEmpty(),
            codec::Field<&InvitationResult::policy>("policy").OmitEmpty()};
  }
  friend bool operator==(const InvitationResult&, const InvitationResult&) = default;
};

// The privacy check of record files, record folders and published files: not
// a link, an access list that is present and not empty, and every allow entry
// that takes effect naming only the current account or LocalSystem.
Result<void> checkInvitationPrivate(const std::string& path);

// Moves `temporary` over `final_path`, replacing it, written through.
Result<void> publishInvitation(const std::string& temporary, const std::string& final_path,
                               const std::string& directory);

class InvitationService {
 public:
  // The invitation variant (records in "<dir>/invitations") or, with
  // `control`, the control variant (records in "<dir>/control-invitations",
  // published files in "<dir>/policy-delivery").
  static Result<std::unique_ptr<InvitationService>> Open(const std::string& dir,
                                                         std::string_view backend, bool control);
  // The policy-only variant over "<dir>/policy-delivery".
  static Result<std::unique_ptr<InvitationService>> OpenPolicy(const std::string& dir,
                                                               std::string_view backend);

  bool policyOnly() const { return policy_only_; }
  bool controlService() const { return control_service_; }
  const std::string& dir() const { return dir_; }
  const std::string& records() const { return records_; }
  const node::Local& local() const { return local_; }
  std::string Fingerprint() const { return BundleFingerprint(local_.Data.local); }

  // "<records>/<id>.json" for a 16-byte lowercase hex id.
  Result<std::string> path(std::string_view id) const;
  Result<InvitationRecord> read(std::string_view id) const;
  // The audit event, then the atomic replacement of the record file.
  Result<void> write(const InvitationRecord& record) const;

  // Binds `request` to the invitation with its token, or reports the state of
  // the invitation it is already bound to.
  Result<InvitationResult> Claim(std::string_view id, std::string_view token,
                                 const EnrollmentRequest& request);

  // Published policy releases: "<client fingerprint>-<network id>.json".
  Result<std::string> policyPath(std::string_view client_fingerprint,
                                 std::string_view network_id) const;
  // The published release with the result of its verification as of its
  // own issue.
  Result<PolicyRelease> readPolicy(std::string_view client_fingerprint,
                                   std::string_view network_id) const;
  // The server side of a policy call.
  Result<PolicyRelease> fetchPolicy(std::string_view network_id, const identity::Bundle& client);

  // The published catalogue beside the release file, verified.
  Result<ResourceCatalog> readCatalog(std::string_view client_fingerprint,
                                      std::string_view network_id) const;
  // The server side of a resources call.
  Result<ResourceCatalog> fetchResources(std::string_view network_id,
                                         const identity::Bundle& client);

  // Serves the invitation channel on `address` until `ctx` ends.
  Result<void> Serve(const quic::Context& ctx, std::string_view address);
  // The same on a listener made with Listen (tests learn the port from it).
  Result<std::unique_ptr<quic::Listener>> Listen(std::string_view address) const;
  Result<void> ServeOn(const quic::Context& ctx, quic::Listener& listener);
  // One connection, server side.
  void handle(const quic::Context& ctx, std::unique_ptr<quic::Connection> conn);

  // The number of connections handled at once (16; tests lower it).
  void SetSlotsForTesting(int slots) { slots_ = slots; }

 private:
  InvitationService() = default;
  Result<InvitationResult> approvedInvitation(InvitationRecord& record);
  Result<InvitationResult> Dispatch(const InvitationCall& call);

  mutable std::mutex mu_;
  bool policy_only_ = false;
  std::string dir_;
  std::string backend_;
  std::string records_;
  node::Local local_;
  bool control_service_ = false;
  std::optional<audit::Writer> audit_;
  int slots_ = 16;
};

// openInvitationService and OpenPolicyService under their own names.
inline Result<std::unique_ptr<InvitationService>> openInvitationService(const std::string& dir,
                                                                        std::string_view backend,
                                                                        bool control) {
  return InvitationService::Open(dir, backend, control);
}
inline Result<std::unique_ptr<InvitationService>> OpenPolicyService(const std::string& dir,
                                                                    std::string_view backend) {
  return InvitationService::OpenPolicy(dir, backend);
}

}  // namespace tarnvex::vpn
