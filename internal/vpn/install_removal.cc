#include "internal/vpn/install_removal.h"

#include <chrono>
#include <thread>

#include "internal/platform/fileops.h"
#include "internal/scm/scm.h"
#include "internal/vpn/install_job.h"
#include "internal/vpn/install_repair.h"
#include "internal/vpn/install_steps.h"
#include "internal/vpn/installed_profile.h"
#include "internal/vpn/service_handler.h"
#include "internal/windowssecurity/path.h"
#include "internal/windowssecurity/process.h"

namespace tarnvex::vpn {

namespace {

using namespace std::chrono_literals;
using errors::Fail;
using errors::New;

constexpr auto kStopWait = 20s;
constexpr auto kDeleteWait = 5s;

// Waits until the manager no longer knows `name`.
Result<void> WaitGone(scm::Manager& m, const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + kDeleteWait;
  for (;;) {
    auto opened = m.OpenService(name);
    if (!opened && scm::IsWinError(opened.error(), scm::kErrServiceDoesNotExist)) return {};
    if (opened) {
      (void)(*opened)->Close();
    } else if (!scm::IsWinError(opened.error(), scm::kErrServiceMarkedForDelete)) {
      return Fail(opened.error());
    }
    if (std::chrono::steady_clock::now() >= until)
      return Fail(New("service deletion is pending; configuration retained, close service inspection tools and retry"));
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace

Result<void> stopAndDeleteProfileService(scm::Service& svc) {
  scm::Status st = TV_TRY(svc.QueryStatus());
  if (st.state != scm::State::kStopped) {
    auto sent = svc.SendControl(scm::Control::kStop);
    if (!sent && !scm::IsWinError(sent.error(), scm::kErrServiceNotActive)) return Fail(sent.error());
    const auto until = std::chrono::steady_clock::now() + kStopWait;
    for (;;) {
      st = TV_TRY(svc.QueryStatus());
      if (st.state == scm::State::kStopped) break;
      if (std::chrono::steady_clock::now() >= until)
        return Fail(New("profile service has not stopped; configuration retained"));
      std::this_thread::sleep_for(100ms);
    }
  }
  TV_CHECK(svc.Delete());
  return svc.Close();
}

Result<void> validateWindowsRemovalConfig(std::string_view profile, std::string_view owner,
                                          const std::string& machine_dir, const RuntimeConfig& config) {
  TV_CHECK(validateWindowsInstallationJob(profile, owner, "remove"));
  if (config.mode != kModeClient || config.key_store != kKeyStorePlatform || config.windows_owner_sid != owner ||
      config.local_identity.empty() || config.windows_engine_sid.empty() ||
      config.state_dir != machine_dir + "/" + std::string(profile) + "-state")
    return Fail(New("installed profile does not match this Owner and fixed service identity"));
  return {};
}

Result<void> UninstallWindowsProfile(std::string_view profile, std::string_view owner) {
  TV_CHECK(validateWindowsInstallationJob(profile, owner, "remove"));
  (void)TV_TRY(windowsInstallerExecutable());
  const std::string path = TV_TRY(windowsConfigPath(profile));
  TV_CHECK(windowssecurity::TrustedSystemPath(path));
  std::string data = TV_TRY(platform::ReadFileBounded(path, kMaxRuntimeConfig));
  RuntimeConfig config = TV_TRY(decodeRuntimeConfig(data));
  const std::string machine = TV_TRY(WindowsProfileDirectory());
  TV_CHECK(validateWindowsRemovalConfig(profile, owner, machine, config));

  auto manager = TV_TRY(scm::Connect());
  struct Closer {
    scm::Manager& m;
    ~Closer() { (void)m.Close(); }
  } closer{*manager};

  const std::string names[2] = {serviceNameFor(profile, "manager"), serviceNameFor(profile, "engine")};
  std::unique_ptr<scm::Service> services[2];
  for (int i = 0; i < 2; ++i) {
    const bool is_manager = i == 0;
    auto opened = manager->OpenService(names[i]);
    if (!opened) {
      if (scm::IsWinError(opened.error(), scm::kErrServiceDoesNotExist)) continue;
      return Fail(opened.error());
    }
    services[i] = std::move(*opened);
    scm::Config c = TV_TRY(services[i]->QueryConfig());
    TV_CHECK(validateRepairServiceCommand(c.BinaryPathName, profile, is_manager ? "manager" : "engine"));
    bool account_ok = is_manager ? (c.ServiceStartName.empty() || c.ServiceStartName == scm::kLocalSystem)
                                 : c.ServiceStartName == engineAccountName(profile);
    if (!account_ok) return Fail(New("unexpected service account; refusing profile removal"));
  }
  if (services[1]) {
    auto sid = windowssecurity::ResolveAccountSID(engineAccountName(profile));
    if (!sid || *sid != config.windows_engine_sid) return Fail(New("engine service SID differs from installed profile"));
  }
  for (auto& svc : services)
    if (svc) TV_CHECK(stopAndDeleteProfileService(*svc));
  for (const auto& name : names) TV_CHECK(WaitGone(*manager, name));

  const std::string dir = path.substr(0, path.find_last_of('/')) + "/removed-profiles";
  TV_CHECK(platform::MkdirAll(dir, 0755));
  TV_CHECK(windowssecurity::TrustedSystemPath(dir));
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return platform::MoveNoReplace(path, dir + "/" + std::string(profile) + "-" + std::to_string(now) + ".json");
}

}  // namespace tarnvex::vpn
