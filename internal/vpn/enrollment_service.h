// The enrollment kind of a profile's engine service: under its own virtual
// account it holds the client identity and enrollment request that the
// bootstrap made, and serves the enrollment pipe
// "\\.\pipe\trevlon-solvenor-vpn-<p>-enroll" to the profile's owner alone:
//
//   {"event":"status"}                  -> the request
//   {"event":"join","code":"<code>"}    -> binds the profile to the
//                                          invitation once, claims it over
//                                          the invitation channel and keeps
//                                          an approved offer and server pin
//
// One call per connection, one JSON frame each way (at most 65536 bytes and
// a line feed). Files kept in the state folder: "invitation.json" (the
// bound code), "connection.solvenor.json" (the approved offer) and
// "server-fingerprint.txt" (64 lowercase hex digits).
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/enrollment/enrollment_request.h"
#include "internal/enrollment/invitation_service.h"

namespace tarnvex::vpn {

struct windowsEnrollmentCall {
  std::string event;
  std::string code;
  static codec::FieldList Fields() {
    return {codec::Field<&windowsEnrollmentCall::event>("event"),
            codec::Field<&windowsEnrollmentCall::code>("code").OmitEmpty()};
  }
};

struct WindowsEnrollmentView {
  EnrollmentRequest request;
  InvitationResult result;
  std::string server_fingerprint;
  static codec::FieldList Fields() {
    return {codec::Field<&WindowsEnrollmentView::request>("request"),
            codec::Field<&WindowsEnrollmentView::result>("result"),
            codec::Field<&WindowsEnrollmentView::server_fingerprint>("server_fingerprint").OmitEmpty()};
  }
};

struct windowsEnrollmentReply {
  bool ok = false;
  WindowsEnrollmentView view;
  std::string error;
  static codec::FieldList Fields() {
    return {codec::Field<&windowsEnrollmentReply::ok>("ok"), codec::Field<&windowsEnrollmentReply::view>("view"),
            codec::Field<&windowsEnrollmentReply::error>("error").OmitEmpty()};
  }
};

// The enrollment pipe is missing: the service must be started or repaired.
const Error& ErrWindowsEnrollmentNotRunning();

// "<control pipe>-enroll"
std::string enrollmentPipeName(std::string_view profile);

// The body of the enrollment kind; returns nothing once `stop` is requested.
Result<void> WindowsEnrollment(std::stop_token stop, std::string_view profile, std::string_view owner);

// One call on the profile's enrollment pipe: a join with `code`, or a status
// call when it is empty. The dial is bounded to 20 s and the call to 15 s,
// and both to `deadline` when one is given.
Result<WindowsEnrollmentView> WindowsEnrollmentControlContext(
    std::stop_token stop, std::string_view profile, std::string_view code,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The registered engine service is the enrollment kind of `profile` bound to
// `owner`, running a trusted image inside the installation folder.
Result<void> validateWindowsEnrollmentCommand(std::string_view line, std::string_view profile,
                                              std::string_view owner);

}  // namespace tarnvex::vpn
