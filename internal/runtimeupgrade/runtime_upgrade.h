// Runtime upgrade of one installed profile's engine: staging of a signed
// candidate build (runtime_upgrade_stage.cc), the transaction that the
// candidate itself runs over the profile's two services with its receipt
// and rollback (runtime_upgrade_transaction.cc), and the platform side that
// reaches the services and writes the protected files
// (runtime_upgrade_windows.cc).
//
//   runtime-stage    the installed engine: verifies the release and the
//                    candidate, copies both into a fresh "verified-" folder
//                    and runs the copy with "runtime-upgrade"
//   runtime-upgrade  the candidate: proves it is the signed build, takes the
//                    profile's upgrade lock, switches both services to
//                    "runtime-<sequence>.exe" and waits for proof, or puts
//                    the previous registrations back
//
// Files in the profile's runtime folder "<installation>/runtime-<profile>":
// "upgrade.json" (the last receipt), "upgrade.lock", "runtime-<n>.exe",
// "wintun.dll", "registration-backup.json".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/accessupdate/accessupdate.h"
#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/platform/fileops.h"
#include "internal/scm/scm.h"
#include "internal/profile/control_pipe.h"
#include "internal/profile/runtime_config.h"
#include "internal/profile/session_evidence.h"
#include "internal/windowsipc/pipe.h"

namespace tarnvex::vpn {

inline constexpr std::string_view kRuntimeUpgradeSchema = "corvane.runtime-upgrade/v1";
inline constexpr std::size_t kMaxRuntimeRelease = 65536;
inline constexpr std::size_t kMaxRuntimeReceipt = 65536;
inline constexpr std::string_view kUpgradeRecordName = "upgrade.json";
inline constexpr std::string_view kUpgradeLockName = "upgrade.lock";
inline constexpr std::string_view kRegistrationBackupName = "registration-backup.json";
inline constexpr std::string_view kBootstrapUpdaterName = "runtime-updater.exe";
inline constexpr std::string_view kStagingPrefix = "verified-";
// The staging folder: protected, LocalSystem and Administrators only.
inline constexpr std::string_view kStagingSDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The input of both runtime commands.
struct RuntimeUpgradeOptions {
  std::string Profile;
  std::string OwnerSID;
  std::string Release;  // the signed release envelope
  std::string Binary;   // the candidate executable
  bool ReviewRestored = false;
};

// The outcome of a staging or upgrade run; also the upgrade record.
struct RuntimeUpgradeReceipt {
  std::string Schema;
  std::string Profile;
  std::string State;  // "", "prepared", "activating", "committed", "rolled-back", "rollback-failed"
  std::string Version;
  std::uint64_t Sequence = 0;
  std::string BinarySHA256;
  std::string PreviousSession;
  std::string Session;
  std::optional<SessionPolicyEvidence> SessionPolicy;
  bool WasConnected = false;
  std::string Error;

  static codec::FieldList Fields() {
    return {codec::Field<&RuntimeUpgradeReceipt::Schema>("schema"),
            codec::Field<&RuntimeUpgradeReceipt::Profile>("profile"),
            codec::Field<&RuntimeUpgradeReceipt::State>("state"),
            codec::Field<&RuntimeUpgradeReceipt::Version>("version"),
            codec::Field<&RuntimeUpgradeReceipt::Sequence>("sequence"),
            codec::Field<&RuntimeUpgradeReceipt::BinarySHA256>("binary_sha256"),
            codec::Field<&RuntimeUpgradeReceipt::PreviousSession>("previous_session").OmitEmpty(),
            codec::Field<&RuntimeUpgradeReceipt::Session>("session").OmitEmpty(),
            codec::Field<&RuntimeUpgradeReceipt::SessionPolicy>("session_policy").OmitEmpty(),
            codec::Field<&RuntimeUpgradeReceipt::WasConnected>("was_connected"),
            codec::Field<&RuntimeUpgradeReceipt::Error>("error").OmitEmpty()};
  }
  friend bool operator==(const RuntimeUpgradeReceipt&, const RuntimeUpgradeReceipt&) = default;
};

// The receipt's compact JSON line (with its line feed).
std::string runtimeReceiptLine(const RuntimeUpgradeReceipt& receipt);

// How long the transaction and its waits take; tests shorten them.
struct RuntimeUpgradeTimings {
  std::chrono::milliseconds transaction{std::chrono::seconds(75)};
  std::chrono::milliseconds rollback{std::chrono::seconds(45)};
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds stop_wait{std::chrono::seconds(25)};
  std::chrono::milliseconds stop_poll{150};
};

// What staging and the transaction act through. The optional operations
// (`preflight`, `reviewRestored`) are empty on this platform.
struct runtimeUpgradePlatform {
  std::string updater;  // the manager service's executable
  std::string dir;      // the profile's runtime folder
  std::function<Result<RuntimeConfig>()> config;
  std::function<Result<void>(const std::string& target)> snapshot;
  std::function<Result<void>()> stop;
  std::function<Result<void>(const std::string& target, bool up)> activate;
  std::function<Result<void>(bool up)> restore;
  std::function<Result<ManagedStatus>()> status;
  std::function<Result<void>(const RuntimeConfig&, const ManagedStatus&)> preflight;
  std::function<Result<void>()> reviewRestored;
  RuntimeUpgradeTimings timings;
};

// ---- Platform (services and protected files) ------------------------------

// Checks the installed profile and both service registrations and returns
// the platform record; only Profile and OwnerSID are used.
Result<runtimeUpgradePlatform> runtimePlatform(const RuntimeUpgradeOptions& options);

// The same against an explicit service manager.
Result<runtimeUpgradePlatform> runtimePlatformWith(const RuntimeUpgradeOptions& options, scm::Connector& connector);

// Opens the service `name` on a fresh connection, runs `op` on it, and
// closes both on every way out.
Result<void> runtimeService(scm::Connector& connector, std::string_view name,
                            const std::function<Result<void>(scm::Service&)>& op);
// Stops the service and waits for it (up to `timings.stop_wait`). Error:
// "network service did not stop".
Result<void> runtimeServiceStop(scm::Connector& connector, std::string_view name,
                                const RuntimeUpgradeTimings& timings = {});

// Replaces `path` atomically with `data` through a fresh ".runtime-" file in
// the same trusted folder, inheriting the folder's access list. Errors: the
// folder's trust check, "runtime destination is a link", file errors.
Result<void> writeRuntimeCandidate(const std::string& path, std::string_view data);
// writeRuntimeCandidate of the value's compact JSON and a line feed.
template <class T>
Result<void> writeRuntimeRecord(const std::string& path, const T& value) {
  std::string text = TV_TRY(codec::EncodeJSON(value));
  text.push_back('\n');
  return writeRuntimeCandidate(path, text);
}

// ---- Transaction -----------------------------------------------------------

// The second half of an upgrade, run by the candidate build.
RuntimeUpgradeReceipt UpgradeRuntime(const windowsipc::Context& ctx, const RuntimeUpgradeOptions& options,
                                     Result<void>* error);
// The same with an explicit platform builder and running executable (tests).
RuntimeUpgradeReceipt upgradeRuntimeWith(
    const windowsipc::Context& ctx, const RuntimeUpgradeOptions& options,
    const std::function<Result<runtimeUpgradePlatform>(const RuntimeUpgradeOptions&)>& platform,
    const Result<std::string>& self_exe, Result<void>* error);

// Snapshot, stop, activate, accept, commit, or roll back; updates `receipt`.
Result<void> upgradeRuntimeTransaction(const windowsipc::Context& ctx, const std::string& target, bool was_connected,
                                       RuntimeUpgradeReceipt& receipt,
                                       const std::function<Result<void>(const RuntimeUpgradeReceipt&)>& save,
                                       const runtimeUpgradePlatform& p, const ManagedStatus& before);

// Whether `status` proves the wanted outcome of an upgrade.
Result<void> runtimeEvidence(std::string_view sha256, std::string_view previous_session, bool was_connected,
                             const ManagedStatus& status, const RuntimeConfig& config);
// Polls until runtimeEvidence holds or the context ends.
Result<ManagedStatus> waitRuntime(const windowsipc::Context& ctx, std::string_view sha256,
                                  std::string_view previous_session, bool was_connected,
                                  const runtimeUpgradePlatform& p);
// Polls, under its own deadline, until the previous state is back.
Result<void> waitRuntimeRollback(bool up, std::string_view previous_session, const runtimeUpgradePlatform& p);

// ---- Staging ---------------------------------------------------------------

// The first half of an upgrade, run by the installed protected updater.
RuntimeUpgradeReceipt StageRuntimeUpgrade(const windowsipc::Context& ctx, const RuntimeUpgradeOptions& options,
                                          Result<void>* error);
// The same with an explicit platform builder and running executable (tests).
RuntimeUpgradeReceipt stageRuntimeWith(
    const windowsipc::Context& ctx, const RuntimeUpgradeOptions& options,
    const std::function<Result<runtimeUpgradePlatform>(const RuntimeUpgradeOptions&)>& platform,
    const std::string& self_exe, Result<void>* error);

// The whole content of a regular file of at most `limit` bytes. Errors:
// "runtime input is not a bounded regular file", "runtime input exceeds size
// limit", open and read errors.
Result<std::string> readRuntimeInput(const std::string& path, std::size_t limit);
// Opens a runtime input for reading only.
Result<platform::UniqueFd> openRuntimeInput(const std::string& path);
// "<installation>/runtime-updater.exe" when that path is trusted.
Result<std::string> protectedBootstrapUpdater();

// The running executable's path.
Result<std::string> runtimeSelfPath();

}  // namespace tarnvex::vpn
