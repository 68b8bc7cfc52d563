/*
 * Finds the machine folders of the product and loads an installed client profile together with the
 * peer pin it names. A profile name leads to one fixed path, and readWindowsRuntimeMode accepts no
 * other. It then goes from path check to bounded read, decoding, client rules, engine account and
 * pin, and stops at the first failure. Its result holds the configuration, the pin and one digest
 * over both files. VerifyRuntime runs the same checks strictly and keeps only success or failure.
 */
#include "internal/profile/installed_profile.h"

#include <string>

#include "internal/codec/encoding.h"
#include "internal/codec/json.h"
#include "internal/platform/fileops.h"
#include "internal/platform/folders.h"
#include "internal/windowssecurity/path.h"
#include "internal/windowssecurity/process.h"

namespace tarnvex::vpn {

namespace {

using errors::Fail;
using errors::New;

constexpr std::string_view kSystemDrive = "%SystemDrive%";

// The volume of a folder on this platform: the folder that holds it, as the
// Windows folder sits at the top of its volume.
std::string VolumeOf(std::string_view windows_dir) {
  // "/c/Windows" gives "/c". A folder directly under the root, or a path without a slash, gives an
  // empty volume.
  std::string clean = platform::CleanPath(windows_dir);
  auto slash = clean.rfind('/');
  if (slash == std::string::npos || slash == 0) return "";
  return clean.substr(0, slash);
}

Result<std::string> MachineFolder(const std::string& known, std::string_view message) {
  std::string folder = TV_TRY(resolveMachineFolder(known, platform::WindowsDir(), message));
  return folder + "/" + std::string(kProductFolder);
}

// A profile file read as stored: strict JSON, undeclared members refused,
// exactly one value; no profile rules applied yet.
Result<RuntimeConfig> DecodeStoredProfile(std::string_view data) {
  if (data.size() > kMaxRuntimeConfig || !codec::ValidateJSON(data)) {
    return Fail(New("invalid or oversized enrollment JSON"));
  }
  RuntimeConfig config;
  codec::JSONReader reader(data);
  TV_CHECK(codec::ReadJSON(reader, config));
  if (!reader.AtEnd()) return Fail(New("trailing enrollment data"));
  return config;
}

// The network fields must be empty and invitations off, while both account SIDs must be set; a
// profile that breaks one of these is refused even if it decoded well.
bool InstalledClientRules(const RuntimeConfig& c) {
  return (c.version == 2 || c.version == 3) && c.mode == kModeClient && !c.windows_engine_sid.empty() &&
         !c.windows_owner_sid.empty() && c.key_store == kKeyStorePlatform && c.bind_ip.empty() &&
         c.gateway.empty() && c.physical_interface.empty() && !c.enable_invitations;
}

}  // namespace

Result<std::string> resolveMachineFolder(std::string_view folder, std::string_view windows_dir,
                                         std::string_view message) {
  std::string out(folder);
  if (out.find(kSystemDrive) != std::string::npos) {
    const std::string volume = VolumeOf(windows_dir);
    // The search goes on after the inserted volume, so inserted text is never expanded again and
    // the loop ends. With "/c/Windows", "%SystemDrive%/ProgramData" becomes "/c/ProgramData".
    for (std::size_t at = out.find(kSystemDrive); at != std::string::npos;
         at = out.find(kSystemDrive, at + volume.size())) {
      out.replace(at, kSystemDrive.size(), volume);
    }
  }
  // A percent sign still present means some other variable was not expanded. The empty test must
  // come before front(), which needs at least one character.
  if (out.find('%') != std::string::npos || out.empty() || out.front() != '/') {
    return Fail(New(std::string(message)));
  }
  return platform::CleanPath(out);
}

std::string engineAccountName(std::string_view profile) {
  return "NT SERVICE\\" + std::string(kEngineServicePrefix) + std::string(profile);
}

Result<std::string> WindowsProfileDirectory() {
  return MachineFolder(platform::ProgramData(), "machine ProgramData did not resolve to an absolute path");
}

Result<std::string> windowsInstallationDirectory() {
  return MachineFolder(platform::ProgramFiles(), "cannot resolve protected Windows installation directory");
}

Result<std::string> windowsConfigPath(std::string_view profile) {
  // The name is checked before it becomes part of a path.
  if (!ValidProfileName(profile)) return Fail(New("invalid VPN profile"));
  std::string dir = TV_TRY(windowsInstallationDirectory());
  return dir + "/" + std::string(profile) + ".json";
}

Result<InstalledProfile> readWindowsRuntimeMode(const std::string& path, std::string_view profile,
                                                bool lenient) {
  auto fixed = windowsConfigPath(profile);
  // The text must match exactly, so another spelling of the same file is refused. An invalid
  // profile name ends in this same error.
  if (!fixed || *fixed != path) return Fail(New("VPN service requires its fixed installed profile path"));
  TV_CHECK(windowssecurity::TrustedSystemPath(path));
  // One byte over the decoder's bound is enough for it to refuse the file.
  std::string profile_bytes = TV_TRY(platform::ReadFileBounded(path, kMaxRuntimeConfig + 1));

  codec::Time at = codec::Time::Now();
  if (lenient) {
    // This first decoding only supplies the time to validate at. The same bytes are decoded again
    // below with the profile rules, so lenient mode changes the time and skips no check.
    RuntimeConfig stored = TV_TRY(DecodeStoredProfile(profile_bytes));
    at = policyValidationTime(stored, at);
  }
  InstalledProfile out;
  out.config = TV_TRY(decodeRuntimeConfigAt(profile_bytes, at));
  const RuntimeConfig& config = out.config;
  if (!InstalledClientRules(config)) {
    return Fail(New("Windows alpha requires a fixed owner-pinned client and service-account Key Store"));
  }
  // The SID stored in the profile must be the one the engine's service account has now; a failed
  // lookup counts as a mismatch.
  auto engine = windowssecurity::ResolveAccountSID(engineAccountName(profile));
  if (!engine || *engine != config.windows_engine_sid) {
    return Fail(New("VPN engine service SID does not match installed configuration"));
  }
  // The pin's path comes from the profile, so it is checked before the file is opened.
  TV_CHECK(windowssecurity::TrustedSystemPath(config.peer_bundle));
  auto pin_bytes = platform::ReadFileBounded(config.peer_bundle, kMaxPeerPin);
  if (!pin_bytes) return Fail(New("invalid fixed VPN peer pin"));
  // The pin is judged at the present time, even when lenient mode chose another time for the
  // profile.
  out.pin = TV_TRY(identity::DecodeBundle(codec::AsBytes(*pin_bytes), codec::Time::Now()));
  if (out.pin.namespace_ != kIdentityNamespace || out.pin.role != identity::kRoleAgent) {
    return Fail(New("VPN server pin namespace/role mismatch"));
  }
  TV_CHECK(verifyNetworkPeer(config, out.pin));
  // The digest covers the raw bytes, profile first and then pin, so a change in white space alone
  // gives another value.
  crypto::Sha256Hasher hash;
  hash.Update(codec::AsBytes(profile_bytes));
  hash.Update(codec::AsBytes(*pin_bytes));
  out.digest = hash.Final();
  return out;
}

Result<void> VerifyRuntime(const std::string& path) {
  // The profile name is the file name without its last extension: "/x/corp.json" gives "corp". The
  // folder and extension dropped here still count, because the full path is compared with the
  // fixed one for that name.
  std::string_view base(path);
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  if (auto dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
  TV_CHECK(readWindowsRuntimeMode(path, std::string(base), false));
  return {};
}

}  // namespace tarnvex::vpn
