/*
 * Rebuilds the service side of an installed profile while treating the profile file and the stored
 * identity as fixed references. RepairWindowsInstalled first proves that file, owner, state folder
 * and identity belong together, and only then connects to the service manager. It handles the
 * engine before the manager, and for each it looks for a stale registration, opens or creates the
 * service, and reads the configuration back for checking. Success is reported once the manager
 * answers on its control pipe, not when it merely starts.
 */
#include "internal/vpn/install_repair.h"

#include <chrono>
#include <thread>

#include "internal/platform/fileops.h"
#include "internal/profile/control_pipe.h"
#include "internal/enrollment/enrollment_request.h"
#include "internal/vpn/install_steps.h"
#include "internal/profile/installed_profile.h"
#include "internal/profile/runtime_config.h"
#include "internal/vpn/service_handler.h"
#include "internal/windowssecurity/path.h"
#include "internal/windowssecurity/process.h"

namespace tarnvex::vpn {

namespace {

using namespace std::chrono_literals;
using errors::Fail;
using errors::New;

constexpr auto kControlWait = 12s;

// Start type, account and command line must stay in step with the checks in
// RepairWindowsInstalled, which reads a freshly created engine back and judges it like an existing
// one.
scm::Config EngineRegistration(std::string_view exe, std::string_view profile) {
  scm::Config c;
  c.StartType = scm::kStartManual;
  c.ErrorControl = scm::kErrorControlIgnore;
  c.BinaryPathName = serviceCommandLine(exe, "engine", profile);
  c.ServiceStartName = engineAccountName(profile);
  c.DisplayName = "Corvane Access Engine " + std::string(profile);
  c.SidType = scm::kSidTypeUnrestricted;
  return c;
}

// Starts automatically, unlike the manually started engine, so the manager comes up with the
// system.
scm::Config ManagerRegistration(std::string_view exe, std::string_view profile) {
  scm::Config c;
  c.StartType = scm::kStartAutomatic;
  c.ErrorControl = scm::kErrorControlIgnore;
  c.BinaryPathName = serviceCommandLine(exe, "manager", profile);
  c.ServiceStartName = std::string(scm::kLocalSystem);
  c.DisplayName = "Corvane Access Network Manager " + std::string(profile);
  c.SidType = scm::kSidTypeUnrestricted;
  return c;
}

// Opens `name`, creating it with `config` when it does not exist.
Result<std::unique_ptr<scm::Service>> OpenOrCreate(scm::Manager& m, const std::string& name,
                                                   const scm::Config& config, bool* created) {
  auto opened = m.OpenService(name);
  if (opened) return opened;
  // Only a service that does not exist is created. Another error, such as denied access, goes back
  // to the caller, because creating on top of it could hide the real state.
  if (!scm::IsWinError(opened.error(), scm::kErrServiceDoesNotExist)) return opened;
  *created = true;
  return m.CreateService(name, config);
}

}  // namespace

// Compares two views of one service, the registry key and the service manager's own list. Key
// present, or both absent, is consistent and passes; key absent while the service still opens is
// the stale case, and its message asks for a restart of Windows before another repair.
Result<void> staleWindowsServiceRegistration(scm::Manager& manager, std::string_view name) {
  auto key = manager.OpenServiceKey(name);
  if (key) return {};
  if (!scm::IsWinError(key.error(), scm::kErrFileNotFound)) return key;
  auto service = manager.OpenService(name);
  if (service) {
    (void)(*service)->Close();
    return Fail(New("Windows 服务注册表已丢失但 SCM 仍缓存旧服务；请重启 Windows 后再次修复，不要重建身份"));
  }
  if (scm::IsWinError(service.error(), scm::kErrServiceDoesNotExist)) return {};
  return Fail(service.error());
}

Result<void> validateRepairServiceCommand(std::string_view line, std::string_view profile, std::string_view kind) {
  // Begins with the quote that closes the executable path. For `"/opt/x/agent" _windows-service
  // --kind engine --profile office` the tail is cut off, then the opening quote, and
  // "/opt/x/agent" remains for the path check.
  const std::string tail = "\" _windows-service --kind " + std::string(kind) + " --profile " + std::string(profile);
  constexpr std::string_view kAutoUp = " --auto-up";
  std::string_view c = line;
  // The suffix is dropped for the manager alone; an engine line carrying it fails the tail
  // comparison below.
  if (kind == "manager" && c.ends_with(tail + std::string(kAutoUp))) c.remove_suffix(kAutoUp.size());
  // The size test covers a line that is nothing but the tail: it starts with a quote and ends
  // correctly, yet that one quote cannot serve as both the opening and the closing one.
  if (c.empty() || c.front() != '"' || !c.ends_with(tail) || c.size() < tail.size() + 1)
    return Fail(New("unexpected VPN service command"));
  c.remove_suffix(tail.size());
  c.remove_prefix(1);
  return windowssecurity::TrustedSystemPath(c);
}

Result<void> RepairWindowsInstalled(std::string_view profile, std::string_view owner) {
  if (!ValidProfileName(profile)) return Fail(New("invalid fixed VPN profile"));
  if (!interactiveOwnerSid(owner)) return Fail(New("invalid interactive Owner SID"));
  std::string exe = TV_TRY(windowsInstallerExecutable());
  const std::string path = TV_TRY(windowsConfigPath(profile));
  if (auto trusted = windowssecurity::TrustedSystemPath(path); !trusted)
    return Fail(errors::Wrap("approved configuration is missing or untrusted", trusted.error()));
  std::string data = TV_TRY(platform::ReadFileBounded(path, kMaxRuntimeConfig));
  RuntimeConfig config = TV_TRY(decodeRuntimeConfig(data));
  if (config.mode != kModeClient || config.key_store != kKeyStorePlatform || config.windows_owner_sid != owner ||
      config.local_identity.empty() || config.windows_engine_sid.empty())
    return Fail(New("approved profile does not match this Owner and service identity"));
  const std::string state_dir = TV_TRY(windowsStateDirectory(profile));
  if (config.state_dir != state_dir) return Fail(New("profile state directory is not the fixed installed directory"));
  // The fingerprint is computed from the identity on disk, so a replaced or missing identity stops
  // the repair before any service is touched.
  auto local = engineLocalBundle(profile);
  if (!local || BundleFingerprint(*local) != config.local_identity)
    return Fail(New("installed dual identity is missing or differs from the approved profile"));

  auto manager = TV_TRY(scm::Connect());
  struct Closer {
    scm::Manager& m;
    ~Closer() { (void)m.Close(); }
  } closer{*manager};

  const std::string engine_name = serviceNameFor(profile, "engine");
  // Has to precede the open: a stale service would still open and be taken for a usable
  // registration.
  TV_CHECK(staleWindowsServiceRegistration(*manager, engine_name));
  bool engine_created = false;
  auto engine = TV_TRY(OpenOrCreate(*manager, engine_name, EngineRegistration(exe, profile), &engine_created));
  // A failure from here on takes back an engine registered by this run.
  auto result = [&]() -> Result<void> {
    scm::Config ec = TV_TRY(engine->QueryConfig());
    // An existing engine may have been registered differently, so what the service manager reports
    // is checked, not what was asked for. An engine still in its bootstrap form is refused here.
    if (ec.ServiceStartName != engineAccountName(profile) || ec.StartType != scm::kStartManual ||
        !validateRepairServiceCommand(ec.BinaryPathName, profile, "engine"))
      return Fail(New("unexpected VPN engine registration; refusing automatic repair"));
    auto sid = windowssecurity::ResolveAccountSID(engineAccountName(profile));
    if (!sid || *sid != config.windows_engine_sid)
      return Fail(New("VPN engine service SID differs from approved configuration"));
    if (auto verified = readWindowsRuntimeMode(path, profile, false); !verified)
      return Fail(errors::Wrap("approved dual-identity runtime verification failed", verified.error()));

    const std::string manager_name = serviceNameFor(profile, "manager");
    TV_CHECK(staleWindowsServiceRegistration(*manager, manager_name));
    bool manager_created = false;
    auto svc = TV_TRY(OpenOrCreate(*manager, manager_name, ManagerRegistration(exe, profile), &manager_created));
    scm::Config mc = TV_TRY(svc->QueryConfig());
    if (!(mc.ServiceStartName.empty() || mc.ServiceStartName == scm::kLocalSystem) ||
        !validateRepairServiceCommand(mc.BinaryPathName, profile, "manager"))
      return Fail(New("unexpected VPN manager registration; refusing automatic repair"));
    scm::Status st = TV_TRY(svc->QueryStatus());
    // Only the two settled states are handled. A manager that is starting or stopping is left
    // alone, since a start request could collide with the change under way.
    if (st.state == scm::State::kStopped) {
      TV_CHECK(svc->Start());
    } else if (st.state != scm::State::kRunning) {
      return Fail(New("VPN manager is changing state; inspect before retrying repair"));
    }
    (void)svc->Close();
    const auto until = std::chrono::steady_clock::now() + kControlWait;
    const std::string pipe = controlPipeName(profile);
    // A failed answer is retried whatever its cause, because the pipe may not exist yet while the
    // manager starts. Time spent inside a request counts towards the 12 s as well.
    for (;;) {
      if (std::chrono::steady_clock::now() >= until)
        return Fail(New("VPN manager registered but control channel is unavailable; inspect its service log"));
      auto answer = ManagedControl(pipe, "status");
      if (!answer.error) return {};
      std::this_thread::sleep_for(200ms);
    }
  }();
  // An engine that existed before this run is kept even when the repair fails. The deletion needs
  // the open handle, so it comes before the close.
  if (!result && engine_created) (void)engine->Delete();
  (void)engine->Close();
  return result;
}

}  // namespace tarnvex::vpn
