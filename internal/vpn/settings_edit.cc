// The manager's settings operation: the owner's view of the installed
// profile and its edits, written back through a protected temporary file.
#include "internal/codec/json.h"
#include "internal/profile/installed_profile.h"
#include "internal/vpn/manager.h"
#include "internal/vpn/policy_delivery.h"

namespace tarnvex::vpn {

Result<ProfileSettings> windowsManager::settings(const std::optional<ProfileSettings>& edit) {
  using errors::Fail;
  using errors::New;
  std::lock_guard ops(operations);
  InstalledProfile loaded = TV_TRY(readWindowsRuntimeMode(path, profile, false));
  // A profile changed behind the manager's back is neither shown nor edited.
  if (loaded.digest != digest) return Fail(New("installed authorization changed"));
  if (!edit) return settingsFor(loaded.config);
  bool down;
  {
    std::lock_guard lock(mu);
    down = status.State == "down";
  }
  if (!down) return Fail(New("disconnect this profile before editing"));
  if (!edit->physical_interface.empty()) return Fail(New("Windows profile uses automatic physical routing"));
  RuntimeConfig next = TV_TRY(applySettings(loaded.config, *edit));
  std::string json = TV_TRY(codec::EncodeJSON(next, {.indent = "  "}));
  TV_CHECK(replaceProtectedFile(path, json, ".config-", next));
  // Until the reload succeeds the manager keeps the old digest, so its
  // watcher sees a file it cannot load as changed.
  InstalledProfile saved = TV_TRY(readWindowsRuntimeMode(path, profile, false));
  digest = saved.digest;
  config = std::move(saved.config);
  {
    std::lock_guard lock(mu);
    status.LocalIP = config.local_ip.String();
    status.PeerIP = config.peer_ip.String();
  }
  return settingsFor(config);
}

}  // namespace tarnvex::vpn
