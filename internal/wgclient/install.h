// Installation and removal of a WireGuard profile: the protected record, the
// per-profile program copy and the profile's service.
#pragma once

#include <string>
#include <string_view>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/wgclient/config.h"

namespace tarnvex::wgclient {

// The installation input the desktop writes, kept verbatim as the protected
// profile record. Decoded leniently (undeclared keys ignored).
struct Installed {
  std::string id;
  std::string owner;  // the owning user's SID, canonical
  bool use_system_dns = false;
  Config config;

  static codec::FieldList Fields() {
    return {codec::Field<&Installed::id>("id"), codec::Field<&Installed::owner>("owner"),
            codec::Field<&Installed::use_system_dns>("use_system_dns"),
            codec::Field<&Installed::config>("config")};
  }
};

// One JSON value (white space around it allowed, nothing else), undeclared
// keys ignored.
Result<Installed> DecodeInstalled(std::string_view data);

// Installs the profile from the input file whose SHA-256 is `digest`, starts
// its service and waits (at most 20 s) until the service answers.
Result<void> Install(std::string_view id, const std::string& input_path, std::string_view digest);
// Stops and deletes the profile's service and retires its record.
Result<void> Remove(std::string_view id);
// Reads and checks the protected record of the profile.
Result<Installed> ReadInstalled(std::string_view id);

}  // namespace tarnvex::wgclient
