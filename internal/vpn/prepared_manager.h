// The waiting network manager of a profile in enrollment. Before any
// profile file exists the manager serves its control pipe in approval mode:
// "status" (state "enrollment"), one binding to the invitation's server and
// invitation id ("bind"), and "activate", which installs the approved offer
// and lets the same process go on as the network manager.
//
// The prepared record "<installation>/<p>.prepared" binds the waiting
// manager to one owner, one enrollment request and identity and one engine
// executable:
//
//   {"profile":..,"owner":..,"nonce":..,"fingerprint":..,"binary_sha":..,
//    "server":..,"invitation":..}      (the binding members both or neither)
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/enrollment/enrollment_request.h"

namespace tarnvex::vpn {

struct windowsPreparation {
  std::string profile;
  std::string owner;
  std::string nonce;
  std::string fingerprint;
  std::string binary_sha;
  std::string server;
  std::string invitation;
  static codec::FieldList Fields() {
    return {codec::Field<&windowsPreparation::profile>("profile"),
            codec::Field<&windowsPreparation::owner>("owner"),
            codec::Field<&windowsPreparation::nonce>("nonce"),
            codec::Field<&windowsPreparation::fingerprint>("fingerprint"),
            codec::Field<&windowsPreparation::binary_sha>("binary_sha"),
            codec::Field<&windowsPreparation::server>("server").OmitEmpty(),
            codec::Field<&windowsPreparation::invitation>("invitation").OmitEmpty()};
  }
  friend bool operator==(const windowsPreparation&, const windowsPreparation&) = default;
};

// "<installation>/<profile>.prepared". Error: "invalid prepared profile".
Result<std::string> windowsPreparationPath(std::string_view profile);

// Reads the record and checks its form and owner alone.
Result<windowsPreparation> readWindowsPreparationRecord(std::string_view profile);
// Reads the record and checks it against the running executable and the
// request in the profile's state folder.
Result<windowsPreparation> readWindowsPreparation(std::string_view profile);

// Elevated: writes the record once, then registers, starts and confirms the
// waiting manager.
Result<void> ensureWindowsPreparedManager(std::string_view profile, std::string_view owner,
                                          const EnrollmentRequest& request);

// The approval mode on `pipe`; returns without error after a successful
// activation.
Result<void> awaitWindowsApproval(std::stop_token stop, std::string_view profile, std::string_view pipe);

// The kept request and approved offer still answer the record.
Result<void> verifyWindowsPreparedOffer(const windowsPreparation& record);

// Atomic write of a file only LocalSystem and Administrators may touch.
Result<void> writeWindowsProtectedRecord(const std::string& path, std::string_view bytes);

}  // namespace tarnvex::vpn
