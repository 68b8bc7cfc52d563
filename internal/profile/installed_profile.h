// Installed profiles: where an installed profile lives on the machine, and
// the one loader every service-side component uses to find, check and read
// it together with its pinned server identity.
//
//   installation folder  <Program Files>/SolvenorVPN: "<profile>.json", the
//                        pinned server bundle, watermarks, install logs,
//                        staged runtimes
//   profile folder       <ProgramData>/SolvenorVPN: "<profile>-state"
//                        engine state folders and the service logs
//
// The loader refuses a profile unless it sits at its fixed path in trusted
// storage and follows the rules of an installed client, and returns one
// digest over the bytes of both files: the profile's identity for change
// detection.
#pragma once

#include <string>
#include <string_view>

#include "internal/crypto/hash.h"
#include "internal/errors/errors.h"
#include "internal/identity/bundle.h"
#include "internal/profile/runtime_config.h"

namespace tarnvex::vpn {

inline constexpr std::string_view kProductFolder = "SolvenorVPN";
inline constexpr std::size_t kMaxPeerPin = 16384;
// "NT SERVICE\SolvenorVPNEngine-<profile>" is the engine's account.
inline constexpr std::string_view kEngineServicePrefix = "SolvenorVPNEngine-";
inline constexpr std::string_view kManagerServicePrefix = "SolvenorVPN-";

// Resolves a machine folder as the known-folder service reports it: every
// "%SystemDrive%" becomes the volume of `windows_dir` (on this platform the
// platform root that holds the Windows folder); the result must then hold no
// "%" and be an absolute path, else `message`. The product folder is not
// joined here.
Result<std::string> resolveMachineFolder(std::string_view folder, std::string_view windows_dir,
                                         std::string_view message);

// <ProgramData>/SolvenorVPN. Error: "machine ProgramData did not resolve to
// an absolute path".
Result<std::string> WindowsProfileDirectory();
// <Program Files>/SolvenorVPN. Error: "cannot resolve protected Windows
// installation directory".
Result<std::string> windowsInstallationDirectory();
// The installation folder joined with "<profile>.json". Error: "invalid VPN
// profile" for a name outside the profile pattern.
Result<std::string> windowsConfigPath(std::string_view profile);

// "NT SERVICE\SolvenorVPNEngine-<profile>"
std::string engineAccountName(std::string_view profile);

// What the loader returns.
struct InstalledProfile {
  crypto::Sha256Digest digest{};  // SHA-256(profile bytes, then pin bytes)
  RuntimeConfig config;
  identity::Bundle pin;
};

// Loads the installed profile `profile` from `path`, which must be its fixed
// path. Strict callers judge the profile now; lenient ones at its policy
// validation time, so that a profile whose signed policy expired still
// loads. Never changes anything on disk.
Result<InstalledProfile> readWindowsRuntimeMode(const std::string& path, std::string_view profile,
                                                bool lenient);

// The verify-runtime check: the profile named by the path's base name (the
// text before its last dot) loaded strictly from `path`.
Result<void> VerifyRuntime(const std::string& path);

}  // namespace tarnvex::vpn
