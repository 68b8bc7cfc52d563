// Desktop enrollment: the view every enrollment operation returns, the
// per-profile enrollment folder and its files, and the invitation binding.
//
// The enrollment folder of a profile is "<settings folder>/enrollment/<id>":
// "invitation.json" (the binding), "client-request.json" (the engine
// service's public request) and "connection.solvenor.json" (the approved
// offer). Nothing in the desktop deletes it.
#pragma once

#include <string>
#include <string_view>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/enrollment/enrollment_request.h"
#include "internal/vpn/enrollment_service.h"
#include "internal/enrollment/invitation_service.h"

namespace tarnvex::vpndesktop {

inline constexpr std::size_t kMaxSmallFile = 65536;
inline constexpr std::string_view kBindingFile = "invitation.json";
inline constexpr std::string_view kRequestFile = "client-request.json";
inline constexpr std::string_view kOfferFile = "connection.solvenor.json";

struct EnrollmentView {
  std::string id;
  std::string request_path;
  std::string client_fingerprint;
  std::string server_fingerprint;
  std::string address;
  std::string local_ip;
  std::string peer_ip;
  std::string install_command;
  std::string stage;
  std::string service_error;
  bool prepared = false;
  bool auto_connect = false;

  static codec::FieldList Fields() {
    return {codec::Field<&EnrollmentView::id>("id"),
            codec::Field<&EnrollmentView::request_path>("request_path"),
            codec::Field<&EnrollmentView::client_fingerprint>("client_fingerprint"),
            codec::Field<&EnrollmentView::server_fingerprint>("server_fingerprint").OmitEmpty(),
            codec::Field<&EnrollmentView::address>("address").OmitEmpty(),
            codec::Field<&EnrollmentView::local_ip>("local_ip").OmitEmpty(),
            codec::Field<&EnrollmentView::peer_ip>("peer_ip").OmitEmpty(),
            codec::Field<&EnrollmentView::install_command>("install_command").OmitEmpty(),
            codec::Field<&EnrollmentView::stage>("stage"),
            codec::Field<&EnrollmentView::service_error>("service_error").OmitEmpty(),
            codec::Field<&EnrollmentView::prepared>("prepared").OmitEmpty(),
            codec::Field<&EnrollmentView::auto_connect>("auto_connect").OmitEmpty()};
  }
};

// The invitation a profile is bound to.
struct invitationLocal {
  std::string code;  // canonical invitation code
  std::string name;
  bool auto_connect = false;

  static codec::FieldList Fields() {
    return {codec::Field<&invitationLocal::code>("code"), codec::Field<&invitationLocal::name>("name"),
            codec::Field<&invitationLocal::auto_connect>("auto_connect").OmitEmpty()};
  }
};

// Reads a whole file of at most 64 KiB; links are followed.
Result<std::string> readBounded(const std::string& path);
// "<settings folder>/enrollment/<profile>"; creates nothing.
Result<std::string> enrollmentDir(const std::string& settings_path, std::string_view profile);
// Replaces `path` with `data` (mode 0600) atomically: a reader, also after a
// crash, finds the old or the new content whole.
Result<void> writeInPlace(const std::string& path, std::string_view data);

// The enrollment pipe does not exist: the profile's services must be
// prepared first.
const Error& ErrEnrollmentServiceUnavailable();
// Whether a failed enrollment-pipe call means the profile must be prepared.
bool windowsEnrollmentPreparationRequired(const Error& err);

// Binds the profile's waiting manager to the invitation's server (64 hex)
// and invitation id (32 hex); the manager's refusal comes back as its text.
Result<void> WindowsBindPreparedInvitation(std::string_view profile, std::string_view server,
                                           std::string_view invitation);

}  // namespace tarnvex::vpndesktop
