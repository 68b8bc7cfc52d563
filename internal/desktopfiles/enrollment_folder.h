// The per-profile enrollment folder and its files, and the view every
// enrollment operation returns.
//
// The enrollment folder of a profile is "<settings folder>/enrollment/<id>":
// "invitation.json" (the binding), "client-request.json" (the engine
// service's public request) and "connection.solvenor.json" (the approved
// offer). Nothing in the desktop deletes it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"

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

// The unfinished enrollment saved in the profile's folder (binding and
// request both readable and valid), as the connection list shows it.
std::optional<EnrollmentView> readSavedEnrollment(const std::string& settings_path, std::string_view profile);

}  // namespace tarnvex::vpndesktop
