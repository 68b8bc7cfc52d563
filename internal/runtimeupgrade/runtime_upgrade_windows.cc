// The runtime upgrade on the profile's services: the checked platform
// record (registrations, runtime folder), the service operations, and the
// protected writers every runtime upgrade file goes through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "internal/netif/artifact.h"
#include "internal/platform/fileops.h"
#include "internal/release/release.h"
#include "internal/scm/cmdline.h"
#include "internal/vpn/install_repair.h"
#include "internal/profile/installed_profile.h"
#include "internal/runtimeupgrade/runtime_upgrade.h"
#include "internal/vpn/service_handler.h"
#include "internal/windowssecurity/acl.h"
#include "internal/windowssecurity/path.h"

namespace tarnvex::vpn {
namespace {

using Clock = std::chrono::steady_clock;

Result<void> Fail(std::string message) { return errors::Fail(errors::New(std::move(message))); }

// One entry of "registration-backup.json".
struct RegistrationRecord {
  std::uint32_t ServiceType = 0;
  std::uint32_t StartType = 0;
  std::uint32_t ErrorControl = 0;
  std::string BinaryPathName;
  std::string LoadOrderGroup;
  std::uint32_t TagId = 0;
  std::vector<std::string> Dependencies;
  std::string ServiceStartName;
  std::string DisplayName;
  // RecordOf leaves this empty, so the backup file holds no password.
  std::string Password;
  std::string Description;
  std::uint32_t SidType = 0;
  bool DelayedAutoStart = false;

  // Ties each member to its key in the backup. A new member needs an entry here and a place in
  // RecordOf.
  static codec::FieldList Fields() {
    return {codec::Field<&RegistrationRecord::ServiceType>("ServiceType"),
            codec::Field<&RegistrationRecord::StartType>("StartType"),
            codec::Field<&RegistrationRecord::ErrorControl>("ErrorControl"),
            codec::Field<&RegistrationRecord::BinaryPathName>("BinaryPathName"),
            codec::Field<&RegistrationRecord::LoadOrderGroup>("LoadOrderGroup"),
            codec::Field<&RegistrationRecord::TagId>("TagId"),
            codec::Field<&RegistrationRecord::Dependencies>("Dependencies"),
            codec::Field<&RegistrationRecord::ServiceStartName>("ServiceStartName"),
            codec::Field<&RegistrationRecord::DisplayName>("DisplayName"),
            codec::Field<&RegistrationRecord::Password>("Password"),
            codec::Field<&RegistrationRecord::Description>("Description"),
            codec::Field<&RegistrationRecord::SidType>("SidType"),
            codec::Field<&RegistrationRecord::DelayedAutoStart>("DelayedAutoStart")};
  }
};

RegistrationRecord RecordOf(const scm::Config& c) {
  // The values are matched by position, so their order must follow the struct. The empty string
  // fills the Password slot.
  return {c.ServiceType,      c.StartType,   c.ErrorControl, c.BinaryPathName, c.LoadOrderGroup,
          c.TagId,            c.Dependencies, c.ServiceStartName, c.DisplayName, "",
          c.Description,      c.SidType,     c.DelayedAutoStart};
}

using Snapshot = std::map<std::string, scm::Config>;

Result<std::string> DigestOf(const std::string& path) { return release::Digest(path); }

Result<void> StartService(scm::Connector& connector, const std::string& name) {
  return runtimeService(connector, name, [](scm::Service& s) { return s.Start(); });
}

// Stops at the first failure, which can leave one service changed and the other not. The
// transaction's rollback covers this by writing both saved registrations.
Result<void> WriteRegistrations(scm::Connector& connector, const Snapshot& configs) {
  for (const auto& [name, config] : configs) {
    TV_CHECK(runtimeService(connector, name, [&](scm::Service& s) { return s.ChangeConfig(config); }));
  }
  return {};
}

// The "- 1" keeps the string's closing zero byte out of the choice. Names may still collide; the
// exclusive create in writeRuntimeCandidate deals with that.
std::string RandomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 12; ++i) s.push_back(kChars[rd() % (sizeof kChars - 1)]);
  return s;
}

}  // namespace

// Opens a connection for one operation and closes both handles whether it succeeds or fails. The
// result is that of `op`; close errors are dropped. `op` does not run if connecting or opening the
// service fails.
Result<void> runtimeService(scm::Connector& connector, std::string_view name,
                            const std::function<Result<void>(scm::Service&)>& op) {
  std::unique_ptr<scm::Manager> m = TV_TRY(connector.Connect());
  auto svc = m->OpenService(name);
  if (!svc) {
    (void)m->Close();
    return errors::Fail(svc.error());
  }
  Result<void> r = op(**svc);
  (void)(*svc)->Close();
  (void)m->Close();
  return r;
}

// Succeeds only once the service reports itself stopped. One that is stopped already succeeds at
// once, so the rollback can repeat a stop that went through before.
Result<void> runtimeServiceStop(scm::Connector& connector, std::string_view name,
                                const RuntimeUpgradeTimings& timings) {
  return runtimeService(connector, name, [&](scm::Service& s) -> Result<void> {
    const scm::Status st = TV_TRY(s.QueryStatus());
    if (st.state == scm::State::kStopped) return {};
    // A service that is already stopping may refuse the control. That refusal is ignored and the
    // wait goes on; in other states it is an error.
    if (auto sent = s.SendControl(scm::Control::kStop); !sent && st.state != scm::State::kStopPending)
      return errors::Fail(sent.error());
    const auto until = Clock::now() + timings.stop_wait;
    while (Clock::now() < until) {
      const scm::Status now = TV_TRY(s.QueryStatus());
      if (now.state == scm::State::kStopped) return {};
      std::this_thread::sleep_for(timings.stop_poll);
    }
    return Fail("network service did not stop");
  });
}

// Writes a temporary file in the target's own folder, syncs it and then moves it over the target.
// Being in the same folder keeps the move within one file system, so a failed write leaves the old
// file as it was.
Result<void> writeRuntimeCandidate(const std::string& path, std::string_view data) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  TV_CHECK(windowssecurity::TrustedSystemPath(dir));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Fail("runtime destination is a link");
  std::string tmp;
  int fd = -1;
  // Only a name collision is worth another try; any other error ends the loop at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir + "/.runtime-" + RandomSuffix();
    // Mode 0777 lets the folder's inherited access list apply whole.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0777);
    if (fd < 0 && errno != EEXIST) return errors::Fail(errors::PathError("open", tmp, errno));
  }
  // Reached when all 16 names were taken.
  if (fd < 0) return errors::Fail(errors::PathError("open", tmp, EEXIST));
  platform::UniqueFd file(fd);
  // The steps sit in a lambda so that a failure in any of them reaches the one unlink below.
  auto written = [&]() -> Result<void> {
    TV_CHECK(platform::WriteAll(file.Get(), data, tmp));
    if (::fsync(file.Get()) != 0) return errors::Fail(errors::PathError("sync", tmp, errno));
    // The descriptor is released first so that UniqueFd does not close it a second time. Closing
    // by hand lets a late write error stop the move.
    if (::close(file.Release()) != 0) return errors::Fail(errors::PathError("close", tmp, errno));
    return platform::MoveReplace(tmp, path);
  }();
  if (!written) ::unlink(tmp.c_str());
  return written;
}

// Checks the installation and packs the service operations into closures. It creates the runtime
// folder and sets its access list, but changes no service. The closures keep a pointer to
// `connector`, which must outlive the returned platform.
Result<runtimeUpgradePlatform> runtimePlatformWith(const RuntimeUpgradeOptions& options, scm::Connector& connector) {
  runtimeUpgradePlatform p;
  const std::string profile = options.Profile;
  const std::string config_path = TV_TRY(windowsConfigPath(profile));
  const InstalledProfile installed = TV_TRY(readWindowsRuntimeMode(config_path, profile, true));
  if (options.OwnerSID != installed.config.windows_owner_sid)
    return errors::Fail(errors::New("runtime upgrade Owner differs from installed profile"));
  const std::string install = TV_TRY(windowsInstallationDirectory());
  TV_CHECK(windowssecurity::TrustedSystemPath(install));
  p.dir = install + "/runtime-" + profile;
  TV_CHECK(platform::MkdirAll(p.dir, 0755));
  // The list is protected from inheritance: SYSTEM and Administrators get full control, the
  // engine's and owner's SIDs read and execute. The entries are inherited by files created inside,
  // so the engine can run the candidate but not replace it.
  TV_CHECK(windowssecurity::setWindowsACL(
      p.dir, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;" + installed.config.windows_engine_sid +
                 ")(A;OICI;GRGX;;;" + installed.config.windows_owner_sid + ")"));
  TV_CHECK(windowssecurity::TrustedSystemPath(p.dir));

  // Filled once below, before any change, and shared by the snapshot, activate and restore
  // closures. A restore therefore writes the registrations as they were at the start, not as
  // activate left them.
  auto snapshot = std::make_shared<Snapshot>();
  const std::string manager = serviceNameFor(profile, "manager");
  const std::string engine = serviceNameFor(profile, "engine");
  for (const std::string kind : {"manager", "engine"}) {
    const std::string name = kind == "manager" ? manager : engine;
    TV_CHECK(runtimeService(connector, name, [&](scm::Service& s) -> Result<void> {
      const scm::Config c = TV_TRY(s.QueryConfig());
      // The command line must be one this profile's installation would have, so an altered
      // registration is neither upgraded nor saved for a rollback.
      TV_CHECK(validateRepairServiceCommand(c.BinaryPathName, profile, kind));
      if (kind == "engine") {
        // The engine must run under its own virtual account and start manually. For the manager,
        // an empty account name is accepted as well as LocalSystem.
        if (c.ServiceStartName != std::string(scm::kVirtualAccountPrefix) + name || c.StartType != scm::kStartManual)
          return Fail("unexpected engine account/start type");
      } else if (c.ServiceStartName != scm::kLocalSystem && !c.ServiceStartName.empty()) {
        return Fail("unexpected manager account");
      }
      (*snapshot)[name] = c;
      if (kind == "manager") {
        auto args = scm::SplitCommandLine(c.BinaryPathName);
        if (!args || args->empty()) return Fail("invalid manager executable");
        TV_CHECK(windowssecurity::TrustedSystemPath((*args)[0]));
        // The executable that the manager was registered with, taken from the first part of its
        // command line.
        p.updater = (*args)[0];
      }
      return {};
    }));
  }

  const std::string dir = p.dir;
  scm::Connector* conn = &connector;
  const RuntimeUpgradeTimings timings = p.timings;
  // Reads the file on each call, so the acceptance wait sees changes made during the upgrade.
  p.config = [config_path, profile]() -> Result<RuntimeConfig> {
    InstalledProfile now = TV_TRY(readWindowsRuntimeMode(config_path, profile, false));
    return now.config;
  };
  p.status = [profile]() -> Result<ManagedStatus> {
    auto reply = ManagedControl(controlPipeName(profile), "status");
    if (reply.error) return errors::Fail(*reply.error);
    return reply.value;
  };
  // Prepares what the candidate needs before any service stops: the Wintun library beside it and
  // the backup of both registrations. The target argument is not used.
  p.snapshot = [install, dir, snapshot](const std::string&) -> Result<void> {
    const std::string installed_dll = install + "/" + std::string(netif::kWintunArtifactName);
    auto digest = DigestOf(installed_dll);
    // The installed library is compared with the built-in digest before it is copied, so a changed
    // one does not reach the runtime folder.
    if (!digest || *digest != netif::WintunArtifactDigest()) return Fail("installed official Wintun digest mismatch");
    const std::string runtime_dll = dir + "/" + std::string(netif::kWintunArtifactName);
    struct stat st {};
    if (::lstat(runtime_dll.c_str(), &st) != 0) {
      if (errno != ENOENT) return errors::Fail(errors::PathError("lstat", runtime_dll, errno));
      const std::string bytes = TV_TRY(platform::ReadFileBounded(installed_dll, 64 << 20));
      TV_CHECK(writeRuntimeCandidate(runtime_dll, bytes));
    } else {
      // A copy from an earlier upgrade is kept, not rewritten, but it must pass the path check and
      // have the same digest.
      auto copy = DigestOf(runtime_dll);
      if (!windowssecurity::TrustedSystemPath(runtime_dll) || !copy || *copy != netif::WintunArtifactDigest())
        return Fail("existing runtime Wintun digest mismatch");
    }
    std::map<std::string, RegistrationRecord> backup;
    for (const auto& [name, c] : *snapshot) backup[name] = RecordOf(c);
    return writeRuntimeRecord(dir + "/" + std::string(kRegistrationBackupName), backup);
  };
  // If the manager does not stop, the engine is not asked to, and the error goes to the caller.
  p.stop = [conn, manager, engine, timings]() -> Result<void> {
    TV_CHECK(runtimeServiceStop(*conn, manager, timings));
    return runtimeServiceStop(*conn, engine, timings);
  };
  p.activate = [conn, manager, engine, profile, snapshot](const std::string& target, bool up) -> Result<void> {
    // Works on a copy, so the saved registrations stay intact for the rollback. Only the command
    // lines change; accounts and start types carry over.
    Snapshot next = *snapshot;
    for (const std::string kind : {"engine", "manager"}) {
      const std::string& name = kind == "manager" ? manager : engine;
      // The path is quoted because an installation folder may contain spaces. For profile "home"
      // and sequence 7, the manager's line ends in runtime-7.exe" _windows-service --kind manager
      // --profile home, followed by --auto-up if the tunnel was up.
      next[name].BinaryPathName =
          fmt::format("\"{}\" _windows-service --kind {} --profile {}", target, kind, profile) +
          (kind == "manager" && up ? " --auto-up" : "");
    }
    TV_CHECK(WriteRegistrations(*conn, next));
    // Only the manager is started here; the engine's registration is just rewritten.
    return StartService(*conn, manager);
  };
  p.restore = [conn, manager, snapshot](bool up) -> Result<void> {
    Snapshot saved = *snapshot;
    std::string& line = saved[manager].BinaryPathName;
    // A saved line may carry the flag from an earlier upgrade. If the tunnel should stay down, its
    // 10 characters, with the leading space, are cut off; otherwise the old manager would connect
    // on start.
    if (!up && line.ends_with(" --auto-up")) line.resize(line.size() - std::string_view(" --auto-up").size());
    TV_CHECK(WriteRegistrations(*conn, saved));
    return StartService(*conn, manager);
  };
  return p;
}

Result<runtimeUpgradePlatform> runtimePlatform(const RuntimeUpgradeOptions& options) {
  return runtimePlatformWith(options, scm::DefaultConnector());
}

}  // namespace tarnvex::vpn
