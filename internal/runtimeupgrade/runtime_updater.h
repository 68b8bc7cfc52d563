// Which installed executable may act as a profile's protected runtime
// updater when the desktop upgrades that profile's engine.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/scm/scm.h"
#include "internal/profile/control_pipe.h"

namespace tarnvex::vpn {

// Every failure to establish a protected updater wraps this (as its text,
// "：" and a detail).
const errors::Error& ErrProtectedUpdater();

// The lookups the resolution consults, in this order.
struct RuntimeUpdaterLookups {
  std::function<Result<std::string>()> bootstrap;                       // the bootstrap updater file
  std::function<Result<std::string>(std::string_view profile)> registration;  // the manager's executable
  std::function<Result<void>(std::string_view path)> trusted;          // the path's protection
  std::function<Result<std::string>(const std::string& path)> digest;  // lowercase hexadecimal SHA-256
};

// The bootstrap updater when there is a trusted one; else the executable the
// profile's manager service runs, provided the running engine declares
// updater interface 1 and reports that file's digest.
Result<std::string> resolveProtectedRuntimeUpdater(std::string_view profile, const RuntimeUpdaterLookups& lookups,
                                                   const ManagedStatus& status);

// Checks a profile service's registered command line for a kind.
using ServiceCommandCheck = std::function<Result<void>(std::string_view line, std::string_view profile,
                                                       std::string_view kind)>;

// The executable of the profile's manager service: a LocalSystem service
// whose command line passes `check` and whose program lies inside the
// protected installation folder.
Result<std::string> registeredRuntimeUpdater(std::string_view profile, scm::Connector& connector,
                                             const ServiceCommandCheck& check);

// TrustedSystemPath of the path.
Result<void> trustedWindowsPath(std::string_view path);

}  // namespace tarnvex::vpn
