/*
 * Keeps invitation records as private JSON files and moves them from unclaimed to pending, then
 * answers approved clients with their offer. A service is opened on a server identity, which also
 * supplies the audit key and the key that signs renewed offers. Claim holds the mutex while it
 * reads a record, decides and writes it back; reads check the file's type, size and access list
 * before decoding, and writes go through the audit log and a temporary file. An expired offer is
 * signed again only when the published policy release still carries the same access.
 */
#include "internal/enrollment/invitation_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/crypto/secret.h"
#include "internal/platform/fileops.h"
#include "internal/platform/security.h"
#include "internal/platform/sid.h"
#include "internal/profile/decode.h"
#include "internal/tunnel/session.h"
#include "internal/windowssecurity/acl.h"
#include "internal/windowssecurity/process.h"

namespace tarnvex::vpn {

namespace {

using errors::Fail;
using errors::New;

// The unexpected value converts to a Result of whatever type the caller returns.
std::unexpected<errors::Error> Refuse(const char* message) {
  return Fail(New(message));
}

// The privacy rules on a descriptor already read back.
Result<void> CheckPrivateDescriptor(const platform::SecurityDescriptor& sd) {
  // On Windows a missing DACL grants everyone access, so it must be refused before the loop, which
  // would find nothing to object to.
  if (!sd.has_dacl || sd.dacl.empty()) return Refuse("invitation lacks private DACL");
  const std::string user = TV_TRY(windowssecurity::CurrentUserSID());
  for (const platform::Ace& ace : sd.dacl) {
    // A deny entry can only narrow access. Entry types other than allow and deny are refused,
    // because their effect is not worked out here.
    if (ace.type == platform::AceType::kDeny) continue;
    if (ace.type != platform::AceType::kAllow) return Refuse("unverifiable invitation ACL");
    // Inherit-only entries apply to children and not to this object, and an empty mask grants
    // nothing, so neither counts as access.
    if ((ace.flags & platform::kInheritOnly) != 0 || ace.mask == 0) continue;
    const std::string sid = ace.sid.String();
    if (sid != user && sid != platform::kLocalSystemSid) {
      return Refuse("invitation accessible by another account");
    }
  }
  return {};
}

// An opened regular file of at most `max` bytes that passes the privacy
// check, read whole; any failure of those rules is `refusal`.
Result<std::string> ReadPrivate(const std::string& path, std::size_t max, const char* refusal) {
  // The file is opened once and then judged and read through that descriptor, so replacing the
  // path in between cannot swap in a file that was not checked.
  auto fd = platform::OpenNoFollow(path);
  if (!fd) return Refuse(refusal);
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > max) {
    return Refuse(refusal);
  }
  auto sd = platform::ReadSecurityFd(fd->Get(), path);
  if (!sd || !CheckPrivateDescriptor(*sd)) return Refuse(refusal);
  // The limit is applied again because the file may have grown since fstat. Exceeding it gives the
  // common refusal, while other read errors keep their own text.
  auto text = platform::ReadFdBounded(fd->Get(), max, path);
  if (!text && text.error().Errno() == EFBIG) return Refuse(refusal);
  return text;
}

// Creates `dir` when missing and gives it the protected endpoint-folder access.
Result<void> ProtectedDirectory(const std::string& dir) {
  TV_CHECK(platform::MkdirAll(dir, 0700));
  return windowssecurity::protectEndpointDirectory(dir);
}

Result<audit::Writer> OpenAudit(const std::string& records, const node::Local& local,
                                std::string_view prefix) {
  return audit::OpenWriter(records + "/audit.jsonl", local.Keys.get(),
                           std::string(prefix) + local.Data.local.keyset_id);
}

}  // namespace

// Each of these three functions returns one static object, so callers get the same error to
// compare with on every call.
const Error& errOfferRenewalUnavailable() {
  static const Error e = New("原服务器尚不支持安全补发领取配置，请管理员升级服务器；原身份已保留");
  return e;
}
const Error& errOfferGrantExpired() {
  static const Error e = New("原访问授权已到期或无效，请管理员核验；不能通过补发延长权限");
  return e;
}
const Error& errOfferGrantChanged() {
  static const Error e =
      New("原授权已撤销、调整或尚未发布，已停止自动接入；请管理员核验原设备授权");
  return e;
}

// Uses lstat so that a link is seen as itself and refused rather than judged by its target.
Result<void> checkInvitationPrivate(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(errors::PathError("lstat", path, errno));
  if (S_ISLNK(st.st_mode)) return Refuse("linked invitation artifact");
  platform::SecurityDescriptor sd = TV_TRY(platform::ReadSecurity(path));
  return CheckPrivateDescriptor(sd);
}

Result<void> publishInvitation(const std::string& temporary, const std::string& final_path,
                               const std::string& /*directory*/) {
  return platform::MoveReplace(temporary, final_path);
}

Result<std::unique_ptr<InvitationService>> InvitationService::Open(const std::string& dir,
                                                                   std::string_view backend,
                                                                   bool control) {
  // The server identity is loaded first: when that fails, no folder has been created or had its
  // access changed.
  node::Local local = TV_TRY(enrollmentLocal(dir, backend, kModeServer));
  if (control) TV_CHECK(ProtectedDirectory(dir + "/policy-delivery"));
  const std::string records = dir + (control ? "/control-invitations" : "/invitations");
  TV_CHECK(ProtectedDirectory(records));
  struct stat st {};
  // The folder is checked after its access was set, so the service starts only if the result
  // really is a directory, not a link, and passes the same privacy rule as the records.
  if (::lstat(records.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      !checkInvitationPrivate(records)) {
    return Refuse("invitation storage must be a private directory");
  }
  // This must come before local is moved into the service, since the audit writer is opened with
  // its keys and keyset id.
  audit::Writer writer =
      TV_TRY(OpenAudit(records, local, control ? "vpn-control-audit-" : "vpn-invitation-audit-"));
  std::unique_ptr<InvitationService> s(new InvitationService());
  s->dir_ = dir;
  s->backend_ = std::string(backend);
  s->records_ = records;
  s->local_ = std::move(local);
  s->audit_ = std::move(writer);
  s->control_service_ = control;
  return s;
}

// Here the delivery folder itself is the records folder and control_service_ stays false, so
// policyPath finds the releases through records_.
Result<std::unique_ptr<InvitationService>> InvitationService::OpenPolicy(const std::string& dir,
                                                                         std::string_view backend) {
  node::Local local = TV_TRY(enrollmentLocal(dir, backend, kModeServer));
  const std::string records = dir + "/policy-delivery";
  TV_CHECK(ProtectedDirectory(records));
  audit::Writer writer = TV_TRY(OpenAudit(records, local, "vpn-policy-delivery-"));
  std::unique_ptr<InvitationService> s(new InvitationService());
  s->dir_ = dir;
  s->backend_ = std::string(backend);
  s->records_ = records;
  s->local_ = std::move(local);
  s->audit_ = std::move(writer);
  s->policy_only_ = true;
  return s;
}

Result<std::string> InvitationService::path(std::string_view id) const {
  // An id of 16 bytes is 32 hex digits. The check also keeps separators and dots out of the file
  // name, so the path cannot leave the records folder.
  if (!identity::ValidHex(id, 16)) return Refuse("invalid invitation ID");
  return records_ + "/" + std::string(id) + ".json";
}

Result<InvitationRecord> InvitationService::read(std::string_view id) const {
  const std::string file = TV_TRY(path(id));
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return Refuse("invitation unavailable");
  if (!S_ISREG(st.st_mode)) return Refuse("untrusted invitation record");
  std::string text = TV_TRY(ReadPrivate(file, kMaxInvitationRecord, "untrusted invitation record"));
  InvitationRecord record;
  auto decoded = codec::DecodeJSON(text, record, {.allow_unknown = true});
  // The id is compared before the decoding error is reported, so a text that fails before its id
  // is filled in comes back as a mismatch. A record copied to another id's file name is refused
  // here too.
  if (record.invitation.id != id) return Refuse("invitation record mismatch");
  if (!decoded) return Fail(decoded.error());
  return record;
}

Result<void> InvitationService::write(const InvitationRecord& record) const {
  // The event records an intent, for example "invitation-intent-pending", and is written first: if
  // auditing fails, the record file stays untouched. A later failure leaves the event in the log
  // without the change. The server stands in as agent while no request is bound.
  if (audit_) {
    const identity::Bundle& server = local_.Data.local;
    const identity::Bundle& agent = record.request ? record.request->client : server;
    audit::Event event;
    event.Type = "vpn-invitation";
    event.Result = "started";
    event.ReasonCode = "invitation-intent-" + record.state;
    event.PolicyVersion = std::string(kSessionProfile);
    event.AuthorizationKind = "local-owner-invitation";
    event.AuthorizationID = record.invitation.id;
    event.ActorSubject = server.subject_id;
    event.ActorInstance = server.device_instance_id;
    event.AgentSubject = agent.subject_id;
    event.AgentInstance = agent.device_instance_id;
    TV_CHECK(audit_->Record(event));
  }
  const std::string file = TV_TRY(path(record.invitation.id));
  const std::string json = TV_TRY(codec::EncodeJSON(record));
  // The temporary file lies in the same folder as its target, so the move stays within one file
  // system.
  const std::string temporary = records_ + "/.invite-" + TV_TRY(identity::RandomHex(8));
  // Removes the temporary file on every early return. After a successful move the name is gone and
  // the unlink has nothing to do.
  struct Cleanup {
    const std::string& path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{temporary};
  {
    platform::UniqueFd fd = TV_TRY(platform::CreateFileOnce(temporary, {.mode = 0600}));
    TV_CHECK(platform::WriteAll(fd.Get(), json, temporary));
    // The content is flushed before the move, so the final name does not come to stand for data
    // that has not reached the disk. Release then gives up ownership, so that close is called once
    // and its error can be reported.
    if (::fsync(fd.Get()) != 0) return Fail(errors::PathError("sync", temporary, errno));
    if (::close(fd.Release()) != 0) return Fail(errors::PathError("close", temporary, errno));
  }
  return publishInvitation(temporary, file, records_);
}

Result<InvitationResult> InvitationService::Claim(std::string_view id, std::string_view token,
                                                  const EnrollmentRequest& request) {
  // Encoding and parsing again puts an already typed request through the parser's checks. The
  // expected fingerprint is the request's own, so whether this client may use the invitation is
  // decided further down.
  const std::string encoded = TV_TRY(codec::EncodeJSON(request));
  TV_CHECK(ParseEnrollmentRequest(encoded, BundleFingerprint(request.client)));
  // Held from the read to the write, so two claims on this service cannot both find the invitation
  // unbound.
  std::lock_guard lock(mu_);
  InvitationRecord record = TV_TRY(read(id));
  if (record.state == kInvitationRevoked || record.state == kInvitationRejected) {
    return Refuse("invitation revoked or rejected");
  }
  const codec::Time now = codec::Time::Now();
  // A bound invitation recognises its client by request nonce and fingerprint, so a client that
  // lost the reply can claim again and learn the current state.
  if (record.request) {
    if (record.request->nonce != request.nonce ||
        BundleFingerprint(record.request->client) != BundleFingerprint(request.client)) {
      return Refuse("invitation already consumed by another identity");
    }
    // Approval is tested before expiry. For an invitation that ended at 12:00, a repeated claim at
    // 12:05 still gets the offer if approved, but is refused if pending.
    if (record.state == kInvitationApproved) return approvedInvitation(record);
    if (!(record.invitation.expires_at > now)) return Refuse("pending invitation expired");
    InvitationResult result;
    result.state = record.state;
    return result;
  }
  const std::string& want = record.invitation.token;
  // An invitation is already expired at the exact moment of expires_at. Lengths are compared
  // first, then the bytes in constant time, so timing does not show how much of a token matched.
  if (!(record.invitation.expires_at > now) || token.size() != want.size() ||
      !crypto::ConstantTimeEqual(codec::AsBytes(token), codec::AsBytes(want))) {
    return Refuse("invitation expired or invalid");
  }
  record.request = request;
  record.state = std::string(kInvitationPending);
  record.updated_at = codec::Time::Now().UTC();
  // Pending is reported only after the binding was written; a failed write fails the claim.
  TV_CHECK(write(record));
  InvitationResult result;
  result.state = std::string(kInvitationPending);
  return result;
}

// Called by Claim with the mutex held, since a renewal rewrites the record. An offer that has not
// expired skips straight to the final parse.
Result<InvitationResult> InvitationService::approvedInvitation(InvitationRecord& record) {
  if (!record.offer || !record.request) return Refuse("approved invitation has no bound offer");
  const codec::Time now = codec::Time::Now();
  if (!(record.offer->expires_at > now)) {
    ConnectionOffer offer = *record.offer;
    if (!control_service_ || !offer.network_access) {
      return Fail(errOfferRenewalUnavailable());
    }
    // The stored offer must belong to this request, this client and this server before it can be
    // renewed.
    if (offer.client_fingerprint != BundleFingerprint(record.request->client) ||
        offer.request_nonce != record.request->nonce ||
        BundleFingerprint(offer.server) != Fingerprint()) {
      return Refuse("renewal identity binding differs");
    }
    // The old signature is checked before a new one is made; otherwise the server would put its
    // signature on whatever the record file contained.
    TV_CHECK(identity::VerifyRecord(offer, kOfferDomainV2, offer.server));
    const NetworkAccess& access = *offer.network_access;
    if (!access.Verify(now)) return Fail(errOfferGrantExpired());
    // The release must be readable, valid now, active and carry exactly the access in the offer. A
    // revoked or altered grant therefore stops the renewal.
    auto release = readPolicy(access.client_fingerprint, access.spec.network_id);
    if (!release ||
        !release->Verify(Fingerprint(), access.client_fingerprint, access.spec.network_id) ||
        release->state != kReleaseActive || !release->access || !(*release->access == access)) {
      return Fail(errOfferGrantChanged());
    }
    codec::Time expires = codec::Time::Now().UTC().Add(kOfferLifetime);
    // A renewal never outlasts the grant: were the offer lifetime 24 hours and the grant to end in
    // 3, the new offer would end in 3. A zero valid_until sets no such limit.
    if (!access.spec.valid_until.IsZero() && access.spec.valid_until < expires) {
      expires = access.spec.valid_until;
    }
    offer.expires_at = expires;
    TV_CHECK(validateOffer(offer));
    // Signing comes after the new expiry is set, because the signature has to match the offer as
    // sent. The record is then saved, so the next claim finds the renewed offer.
    TV_CHECK(identity::SignRecord(offer, kOfferDomainV2, local_.Data.local, local_.Secrets));
    record.offer = offer;
    record.updated_at = codec::Time::Now().UTC();
    TV_CHECK(write(record));
  }
  const std::string json = TV_TRY(codec::EncodeJSON(*record.offer));
  InvitationResult result;
  // Stored and renewed offers alike are parsed against the invitation's server fingerprint and the
  // bound request, and an offer that fails is not handed out.
  result.offer =
      TV_TRY(ParseConnectionOffer(json, record.invitation.server_fingerprint, *record.request));
  result.state = std::string(kInvitationApproved);
  return result;
}

Result<std::string> InvitationService::policyPath(std::string_view client_fingerprint,
                                                  std::string_view network_id) const {
  // The fingerprint is 64 hex digits and the network id 32, which keeps path separators out of the
  // file name built from them.
  if (!identity::ValidHex(client_fingerprint, 32) || !identity::ValidHex(network_id, 16)) {
    return Refuse("invalid policy target");
  }
  const std::string folder = control_service_ ? dir_ + "/policy-delivery" : records_;
  return folder + "/" + std::string(client_fingerprint) + "-" + std::string(network_id) + ".json";
}

Result<PolicyRelease> InvitationService::readPolicy(std::string_view client_fingerprint,
                                                    std::string_view network_id) const {
  const std::string file = TV_TRY(policyPath(client_fingerprint, network_id));
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return Fail(errors::PathError("lstat", file, errno));
  if (!S_ISREG(st.st_mode)) return Refuse("untrusted policy release file");
  std::string text =
      TV_TRY(ReadPrivate(file, kMaxPublishedRelease, "untrusted policy release file"));
  PolicyRelease release;
  TV_CHECK(DecodeEnrollment(text, release));
  // This does not settle whether the release holds now. A caller that relies on it must also call
  // Verify and check the state, as approvedInvitation does.
  TV_CHECK(release.VerifyHistory(Fingerprint(), client_fingerprint, network_id));
  return release;
}

}  // namespace tarnvex::vpn
