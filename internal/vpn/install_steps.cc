/*
 * Carries a profile from nothing to a running manager in three steps that must run in order.
 * InstallWindowsBootstrap registers the engine service in its bootstrap form, creates the identity
 * folder and runs the service once to obtain the enrollment request. InstallWindowsOffer combines
 * that request with the offer found in the same folder and writes the peer pin and then the
 * profile file. InstallWindowsActivate switches the engine to its normal command line and starts
 * the manager. The steps share no memory: each picks up what the previous one left in files and
 * service registrations.
 */
#include "internal/vpn/install_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "internal/codec/record.h"
#include "internal/platform/accounts.h"
#include "internal/platform/fileops.h"
#include "internal/platform/sid.h"
#include "internal/scm/scm.h"
#include "internal/state/state.h"
#include "internal/enrollment/connection_offer.h"
#include "internal/profile/decode.h"
#include "internal/profile/installed_profile.h"
#include "internal/profile/runtime_config.h"
#include "internal/vpn/service_handler.h"
#include "internal/windowssecurity/acl.h"
#include "internal/windowssecurity/path.h"
#include "internal/windowssecurity/process.h"

namespace tarnvex::vpn {

namespace {

using namespace std::chrono_literals;
using errors::Fail;
using errors::New;

constexpr std::size_t kMaxStateRecord = 65536;
// 1 shifted left by 20 gives 1048576 bytes, the ceiling for the engine's state.json; the request
// and offer files are held to 65536.
constexpr std::size_t kMaxEngineState = std::size_t{1} << 20;
// A protected list that takes nothing from the parent folder: full access for the system and
// administrators, read and execute for authenticated users. The entries are inherited by files and
// folders created inside.
constexpr std::string_view kMachineDirSddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;AU)";

// Closes a manager connection on every way out.
struct ManagerCloser {
  scm::Manager& m;
  ~ManagerCloser() { (void)m.Close(); }
};

// False means either absent or unknown, and only `error` tells them apart, so a caller has to
// check it before treating the path as free. A dangling symbolic link counts as present, because
// lstat does not follow it.
bool Exists(const std::string& path, Result<void>* error) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) *error = Fail(errors::PathError("lstat", path, errno));
  return false;
}

// The owner and the engine account get read access only; changing the file is left to the system
// and administrators.
std::string ProfileFileSddl(std::string_view owner, std::string_view engine) {
  return "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GR;;;" + std::string(owner) + ")(A;;GR;;;" + std::string(engine) + ")";
}

}  // namespace

// Builds the file under a temporary name and moves it into place as the last act, so `path` never
// shows partial content or a file without its access list. An existing file is not replaced;
// InstallWindowsOffer recognises that case by EEXIST. The path must contain a slash, or the second
// substr throws.
Result<void> writeWindowsInstalledFileOnce(const std::string& path, std::string_view data, std::string_view sddl) {
  const std::string dir = path.substr(0, path.find_last_of('/'));
  // Named after its file: a step killed before the rename left it, and the
  // next write of the same file (one installation job of a profile at a
  // time) removes it.
  const std::string prefix = ".install-" + path.substr(dir.size() + 1) + "-";
  platform::RemoveTemporaries(dir, prefix);
  // The temporary file sits in the target's own folder, so the move stays within one file system.
  // For "/m/office-peer.cbor" the name starts with ".install-office-peer.cbor-".
  std::string tmp = dir + "/" + prefix + "XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(errors::PathError("create", dir, errno));
  platform::UniqueFd file(fd);
  // Declared after mkostemp has filled in the real name. After a successful move that name no
  // longer exists and the unlink has no effect.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{tmp};
  TV_CHECK(platform::WriteAll(file.Get(), data, tmp));
  // Flushed before the move, so a crash cannot leave the final name pointing at content that never
  // reached the disk.
  if (::fsync(file.Get()) != 0) return Fail(errors::PathError("sync", tmp, errno));
  // Release gives up ownership first, so the descriptor is not closed a second time, and a late
  // write error reported by close is still seen.
  if (::close(file.Release()) != 0) return Fail(errors::PathError("close", tmp, errno));
  TV_CHECK(windowssecurity::setWindowsACL(tmp, sddl));
  return platform::MoveNoReplace(tmp, path);
}

// Doubles as the privilege gate of the installation steps: the caller must be LocalSystem, or an
// administrator running with effective user 0. The path it returns is written into service command
// lines, hence the check on it.
Result<std::string> windowsInstallerExecutable() {
  auto user = platform::ProcessUserSid();
  bool system = user && user->String() == platform::kLocalSystemSid;
  bool elevated = platform::ProcessIsAdministrator() && ::geteuid() == 0;
  if (!system && !elevated) return Fail(New("VPN system installation requires an elevated administrator"));
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) return Fail(errors::Wrap("locate own executable", errors::FromErrno(errno)));
  // readlink adds no terminating zero, so the string is built from the returned length.
  std::string path(exe, static_cast<std::size_t>(n));
  TV_CHECK(windowssecurity::TrustedSystemPath(path));
  return path;
}

// The SID must already be in canonical spelling, because it is stored in the profile and later
// compared as plain text. LocalSystem is refused since it is not a person's account.
bool interactiveOwnerSid(std::string_view sid) {
  auto canonical = platform::CanonicalSid(sid);
  return canonical && *canonical == sid && sid != platform::kLocalSystemSid;
}

Result<std::string> windowsStateDirectory(std::string_view profile) {
  std::string machine = TV_TRY(WindowsProfileDirectory());
  return machine + "/" + std::string(profile) + "-state";
}

// validateRepairServiceCommand rebuilds this exact form to recognise a service, so both must
// change together. The owner goes last and only when given; that check does not accept a line that
// carries it.
std::string serviceCommandLine(std::string_view exe, std::string_view kind, std::string_view profile,
                               std::string_view owner) {
  std::string line = "\"" + std::string(exe) + "\" _windows-service --kind " + std::string(kind) + " --profile " +
                     std::string(profile);
  if (!owner.empty()) line += " --owner-sid " + std::string(owner);
  return line;
}

Result<EnrollmentRequest> readStateRequest(const std::string& state_dir) {
  std::string data = TV_TRY(platform::ReadFileBounded(state_dir + "/request.json", kMaxStateRecord));
  // The first decode only supplies the client bundle whose fingerprint the full parse asks for;
  // the result of that parse is what callers receive.
  EnrollmentRequest decoded;
  TV_CHECK(DecodeEnrollment(data, decoded));
  return ParseEnrollmentRequest(data, BundleFingerprint(decoded.client));
}

// Reads the engine's public state without starting the engine. Folder and file must belong to root
// or to the engine's virtual account; when that account is not found, root alone is accepted.
Result<identity::Bundle> engineLocalBundle(std::string_view profile) {
  const std::string state_dir = TV_TRY(windowsStateDirectory(profile));
  platform::Sid engine = TV_TRY(platform::VirtualServiceSid(serviceNameFor(profile, "engine")));
  auto account = TV_TRY(platform::FindVirtualAccount(engine));
  auto trusted_owner = [&](uid_t uid) { return uid == 0 || (account && uid == account->uid); };
  struct stat st{};
  // lstat reports a symbolic link as itself, so a link in place of the folder fails the directory
  // test.
  if (::lstat(state_dir.c_str(), &st) != 0) return Fail(errors::PathError("lstat", state_dir, errno));
  if (!S_ISDIR(st.st_mode) || !trusted_owner(st.st_uid))
    return Fail(errors::Errorf("private folder {} is owned by another account", state_dir));
  const std::string path = state_dir + "/state.json";
  platform::UniqueFd fd = TV_TRY(platform::OpenNoFollow(path));
  // The owner is taken from the open descriptor, so the file that is checked is the very file that
  // is read.
  if (::fstat(fd.Get(), &st) != 0 || !trusted_owner(st.st_uid))
    return Fail(errors::Errorf("private file {} is owned by another account", path));
  std::string text = TV_TRY(platform::ReadFdBounded(fd.Get(), kMaxEngineState, path));
  state::Data data;
  codec::JSONReader reader(text);
  if (auto r = codec::ReadJSON(reader, data); !r) return Fail(errors::Wrap("decode state", r.error()));
  if (!reader.AtEnd()) return Fail(New("state contains trailing data"));
  // Schema 1 is accepted by raising the number in memory before validation; the file on disk is
  // not rewritten.
  if (data.schema_version == 1) data.schema_version = state::kSchemaVersion;
  TV_CHECK(state::Validate(data));
  return data.local;
}

Result<codec::JSONValue::Object> InstallWindowsBootstrap(std::string_view profile, std::string_view owner_sid) {
  if (!ValidProfileName(profile)) return Fail(New("invalid fixed profile"));
  if (!interactiveOwnerSid(owner_sid)) return Fail(New("explicit interactive Owner SID required"));
  std::string exe = TV_TRY(windowsInstallerExecutable());
  std::string machine = TV_TRY(WindowsProfileDirectory());
  TV_CHECK(platform::MkdirAll(machine, 0755));
  TV_CHECK(windowssecurity::setWindowsACL(machine, kMachineDirSddl));

  auto manager = TV_TRY(scm::Connect());
  ManagerCloser closer{*manager};
  const std::string name = serviceNameFor(profile, "engine");
  auto existing = manager->OpenService(name);
  // A registered engine may already own an identity, so the step ends here. A failure further down
  // leaves the new service registered, and a second call then stops at this point.
  if (existing) {
    (void)(*existing)->Close();
    return Fail(New("engine service already exists; inspect and resume without replacing identity"));
  }
  // The service comes before the folder because the folder's access list needs the SID of the
  // service's account.
  auto service = TV_TRY(registerWindowsEngineService(*manager, profile, exe));
  std::string engine_sid = TV_TRY(windowssecurity::ResolveAccountSID(engineAccountName(profile)));

  const std::string state_dir = machine + "/" + std::string(profile) + "-state";
  Result<void> inspect;
  if (Exists(state_dir, &inspect)) return Fail(New("VPN identity state already exists; refusing initialization"));
  // Exists returned false, which may also mean that lstat failed; only an empty error proves that
  // no state is there.
  TV_CHECK(inspect);
  TV_CHECK(makeWindowsIdentityFolder(state_dir, engine_sid));

  EnrollmentRequest request = TV_TRY(runWindowsBootstrap(*service, state_dir));
  codec::JSONValue::Object summary;
      summary["schema"] = codec::JSONValue(std::string(kBootstrapSchema));
      summary["profile"] = codec::JSONValue(std::string(profile));
      summary["owner_sid"] = codec::JSONValue(std::string(owner_sid));
      summary["engine_sid"] = codec::JSONValue(engine_sid);
      summary["client_fingerprint"] = codec::JSONValue(BundleFingerprint(request.client));
      summary["request_path"] = codec::JSONValue(state_dir + "/request.json");
  summary["private_keys_exported"] = codec::JSONValue(false);
  return summary;
}

Result<void> makeWindowsIdentityFolder(const std::string& state_dir, const std::string& engine_sid) {
  platform::Sid sid = TV_TRY(platform::ParseSid(engine_sid));
  uid_t uid = TV_TRY(platform::UidForSid(sid));
  gid_t gid = TV_TRY(platform::GidForSid(sid));
  // A folder that already exists is accepted for now; the checks on the opened descriptor decide
  // whether it may be used.
  if (::mkdir(state_dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(errors::PathError("mkdir", state_dir, errno));
  // Opened without following links, so the owner check and the change of owner act on the same
  // real directory, even if the name is swapped in between.
  platform::UniqueFd dir(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) return Fail(errors::PathError("open", state_dir, errno));
  struct stat st{};
  if (::fstat(dir.Get(), &st) != 0) return Fail(errors::PathError("stat", state_dir, errno));
  // Only the system (a step cut short before it handed the folder over) or
  // the engine account itself may have made it.
  if (st.st_uid != 0 && st.st_uid != uid)
    return Fail(errors::Errorf("private folder {} is owned by another account", state_dir));
  // The engine account keeps its identity folder as its own.
  if (::fchown(dir.Get(), uid, gid) != 0) return Fail(errors::PathError("chown", state_dir, errno));
  // Unlike the machine folder, this list has no entry for administrators or other users: only the
  // system and the engine account are granted access.
  return windowssecurity::setWindowsACL(state_dir, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + engine_sid + ")");
}

Result<std::unique_ptr<scm::Service>> registerWindowsEngineService(scm::Manager& manager, std::string_view profile,
                                                                   std::string_view exe) {
  scm::Config config;
  config.StartType = scm::kStartManual;
  config.ErrorControl = scm::kErrorControlIgnore;
  // The bootstrap kind is temporary; InstallWindowsActivate later replaces this line on the same
  // service, which keeps its name and account.
  config.BinaryPathName = serviceCommandLine(exe, "bootstrap", profile);
  config.ServiceStartName = engineAccountName(profile);
  config.DisplayName = "Corvane Access Engine " + std::string(profile);
  config.SidType = scm::kSidTypeUnrestricted;
  return manager.CreateService(serviceNameFor(profile, "engine"), config);
}

Result<EnrollmentRequest> runWindowsBootstrap(scm::Service& service, const std::string& state_dir) {
  scm::Status st = TV_TRY(service.QueryStatus());
  // A service that is already running is not started again; the loop simply waits for the run in
  // progress.
  if (st.state == scm::State::kStopped) TV_CHECK(service.Start());
  auto until = std::chrono::steady_clock::now() + 45s;
  for (;;) {
    st = TV_TRY(service.QueryStatus());
    // The bootstrap reports its result by stopping, and both exit codes must be 0: a Windows code
    // of 0 with a service code of 3 is a failure. The status is read before the deadline is
    // tested, so a stop seen on the last pass still counts.
    if (st.state == scm::State::kStopped) {
      if (st.win32_exit_code != 0 || st.service_specific_exit_code != 0)
        return Fail(New("identity bootstrap failed; inspect isolated service log"));
      return readStateRequest(state_dir);
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(100ms);
  }
  return Fail(New("identity bootstrap did not finish; inspect existing service before retry"));
}

Result<void> InstallWindowsOffer(std::string_view profile, std::string_view owner_sid,
                                 std::string_view server_fingerprint) {
  (void)TV_TRY(windowsInstallerExecutable());
  const std::string path = TV_TRY(windowsConfigPath(profile));
  Result<void> inspect;
  // The profile file is written last, so its presence means an earlier run got to the end. It is
  // never overwritten here.
  if (Exists(path, &inspect))
    return Fail(New("installed Windows grant already exists; explicit configuration review required"));
  TV_CHECK(inspect);
  if (!interactiveOwnerSid(owner_sid)) return Fail(New("explicit local Owner SID required"));
  const std::string state_dir = TV_TRY(windowsStateDirectory(profile));
  EnrollmentRequest request = TV_TRY(readStateRequest(state_dir));
  std::string offer_json =
      TV_TRY(platform::ReadFileBounded(state_dir + "/connection.solvenor.json", kMaxStateRecord));
  // The offer must fit both the server fingerprint given by the caller and the request kept from
  // the bootstrap.
  ConnectionOffer offer = TV_TRY(ParseConnectionOffer(offer_json, server_fingerprint, request));

  const std::string dir = path.substr(0, path.find_last_of('/'));
  const std::string pin_path = dir + "/" + std::string(profile) + "-peer.cbor";
  RuntimeConfig config = TV_TRY(
      EnrollmentRuntime(kModeClient, state_dir, kKeyStorePlatform, pin_path, offer, request.client, 1, 1));
  std::string engine_sid = TV_TRY(windowssecurity::ResolveAccountSID(engineAccountName(profile)));
  config.run_uid = 0;
  config.run_gid = 0;
  config.windows_engine_sid = engine_sid;
  config.windows_owner_sid = std::string(owner_sid);
  // Validated only after the Windows fields are filled in, and before anything is written, so a
  // rejected configuration leaves no files behind.
  TV_CHECK(config.Validate(codec::Time::Now()));

  std::vector<std::uint8_t> pin = TV_TRY(codec::Marshal(offer.server));
  std::string json = TV_TRY(codec::EncodeJSON(config, {.indent = "  "}));
  const std::string sddl = ProfileFileSddl(owner_sid, engine_sid);
  // The pin goes first: a pin without a profile file is what a step killed
  // in between leaves, and a rerun keeps it when it is byte for byte the pin
  // of this offer. Any other file in its place is refused.
  const std::string_view pin_bytes(reinterpret_cast<const char*>(pin.data()), pin.size());
  auto pinned = writeWindowsInstalledFileOnce(pin_path, pin_bytes, sddl);
  if (!pinned) {
    if (pinned.error().Errno() != EEXIST) return pinned;
    // The limit is one byte above the pin's size, so a longer file cannot pass as equal: for a
    // 120-byte pin, a 121st byte makes the comparison fail.
    auto kept = platform::ReadFileBounded(pin_path, pin.size() + 1);
    if (!kept || *kept != pin_bytes) return pinned;
    // The kept pin may carry the access list of an earlier run, so it is given the one for the
    // present owner and engine SID.
    TV_CHECK(windowssecurity::setWindowsACL(pin_path, sddl));
  }
  return writeWindowsInstalledFileOnce(path, json, sddl);
}

Result<void> InstallWindowsActivate(std::string_view profile) {
  std::string exe = TV_TRY(windowsInstallerExecutable());
  const std::string path = TV_TRY(windowsConfigPath(profile));
  (void)TV_TRY(readWindowsRuntimeMode(path, profile, false));
  auto manager = TV_TRY(scm::Connect());
  ManagerCloser closer{*manager};
  auto engine = TV_TRY(manager->OpenService(serviceNameFor(profile, "engine")));
  auto st = engine->QueryStatus();
  // The bootstrap must have finished before its command line changes; a failed status query is
  // treated like a running engine.
  if (!st || st->state != scm::State::kStopped) return Fail(New("bootstrap engine must be stopped before activation"));
  scm::Config config = TV_TRY(engine->QueryConfig());
  if (config.ServiceStartName != engineAccountName(profile)) return Fail(New("unexpected VPN engine account"));
  // The queried configuration is edited and sent back, so the fields not named here keep their
  // values. Repeating the step on a stopped engine writes the same line again.
  config.StartType = scm::kStartManual;
  config.BinaryPathName = serviceCommandLine(exe, "engine", profile);
  TV_CHECK(engine->ChangeConfig(config));

  const std::string manager_name = serviceNameFor(profile, "manager");
  const std::string manager_line = serviceCommandLine(exe, "manager", profile);
  auto opened = manager->OpenService(manager_name);
  if (!opened) {
    if (!scm::IsWinError(opened.error(), scm::kErrServiceDoesNotExist)) return Fail(opened.error());
    // No account is named, which Windows takes as LocalSystem; the checks on an existing manager
    // therefore accept an empty name too.
    scm::Config m;
    m.StartType = scm::kStartAutomatic;
    m.ErrorControl = scm::kErrorControlIgnore;
    m.BinaryPathName = manager_line;
    m.DisplayName = "Corvane Access Network Manager " + std::string(profile);
    m.SidType = scm::kSidTypeUnrestricted;
    auto created = TV_TRY(manager->CreateService(manager_name, m));
    return created->Start();
  }
  scm::Config current = TV_TRY((*opened)->QueryConfig());
  // The whole line must match, so a manager registered with a trailing " --auto-up" is refused
  // here although the repair check accepts it.
  if (current.BinaryPathName != manager_line ||
      !(current.ServiceStartName.empty() || current.ServiceStartName == scm::kLocalSystem))
    return Fail(New("prepared manager binding differs"));
  scm::Status mst = TV_TRY((*opened)->QueryStatus());
  // A manager that is already running counts as done, which lets a finished activation be repeated
  // while the engine is stopped.
  if (mst.state == scm::State::kRunning) return {};
  if (mst.state == scm::State::kStopped) return (*opened)->Start();
  return Fail(New("prepared manager is transitioning"));
}

}  // namespace tarnvex::vpn
