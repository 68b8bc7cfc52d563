#include "internal/wgclient/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "internal/crypto/secret.h"
#include "internal/netif/artifact.h"
#include "internal/platform/fileops.h"
#include "internal/scm/scm.h"
#include "internal/wgclient/files.h"
#include "internal/wgclient/manager.h"
#include "internal/wgclient/tunnel.h"

namespace tarnvex::wgclient {
namespace {

using namespace std::chrono_literals;

constexpr auto kReadinessLimit = 20s;
constexpr auto kReadinessPause = 200ms;
constexpr auto kStopLimit = 20s;
constexpr auto kStopPoll = 100ms;

// Wipes a copy of secret material when it goes out of scope.
struct Wiped {
  std::string& s;
  ~Wiped() { crypto::Wipe(s.data(), s.size()); }
};

Result<std::string> ReadSelf() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return errors::Fail(errors::PathError("readlink", "/proc/self/exe", errno));
  return platform::ReadFileBounded(std::string(buf, static_cast<std::size_t>(n)), std::size_t{1} << 30);
}

// Registers the profile's service and starts it; with `existing`, a
// registration already made for this very profile (by an installation cut
// short) is started instead. A start that fails with the service not
// running removes the registration again; `*kept` says whether the service
// stays.
Result<void> registerAndStart(const Installed& rec, bool existing, bool* kept) {
  scm::Config cfg;
  cfg.ServiceType = scm::kServiceWin32OwnProcess;
  cfg.StartType = scm::kStartAutomatic;
  cfg.ErrorControl = scm::kErrorControlIgnore;
  cfg.BinaryPathName = "\"" + ProgramDir(rec.id) + "/core.exe\" wireguard serve " + rec.id;
  cfg.ServiceStartName = std::string(scm::kLocalSystem);
  cfg.DisplayName = "Corvane WireGuard · " + rec.id;
  auto mgr = TV_TRY(scm::Connect());
  Result<std::unique_ptr<scm::Service>> svc = errors::Fail(errors::New("no service"));
  if (existing) {
    svc = mgr->OpenService(ServiceName(rec.id));
    if (svc) {
      scm::Config now = TV_TRY((*svc)->QueryConfig());
      if (now.BinaryPathName != cfg.BinaryPathName || now.ServiceStartName != cfg.ServiceStartName)
        return errors::Fail(errors::New("WireGuard profile already exists; no replacement performed"));
    } else if (!scm::IsWinError(svc.error(), scm::kErrServiceDoesNotExist)) {
      return errors::Fail(svc.error());
    }
  }
  if (!svc) {
    svc = mgr->CreateService(ServiceName(rec.id), cfg);
    if (!svc) return errors::Fail(svc.error());
  }
  auto started = (*svc)->Start();
  if (started) {
    *kept = true;
    return {};
  }
  auto st = (*svc)->QueryStatus();
  if (!st || (st->state != scm::State::kRunning && st->state != scm::State::kStartPending)) {
    (void)(*svc)->Delete();
    return errors::Fail(started.error());
  }
  *kept = true;
  return errors::Fail(errors::New("WireGuard installation outcome pending; inspect the new service before retrying"));
}

// An installation killed after its record was in place (its copies are
// written before the record), or whose service was killed on its way up, is
// finished by the next one with the same data: the service is registered
// when it is missing and started when it is not running. Anything else is
// an existing profile.
Result<void> finishInstall(std::string_view input, const Installed& rec) {
  const auto exists = [] { return errors::Fail(errors::New("WireGuard profile already exists; no replacement performed")); };
  auto stored = readInput(RecordPath(rec.id), kMaxInput);
  if (!stored) return exists();
  Wiped wipe{*stored};
  if (*stored != input) return exists();
  {
    auto mgr = TV_TRY(scm::Connect());
    auto svc = mgr->OpenService(ServiceName(rec.id));
    if (svc) {
      auto st = TV_TRY((*svc)->QueryStatus());
      if (st.state != scm::State::kStopped) return exists();
    } else if (!scm::IsWinError(svc.error(), scm::kErrServiceDoesNotExist)) {
      return errors::Fail(svc.error());
    }
  }
  bool kept = false;
  return registerAndStart(rec, true, &kept);
}

// The Windows half of the installation: directories, copies, record,
// service.
Result<void> installPlatform(std::string_view input, const Installed& rec) {
  std::vector<std::string> written;
  bool keep = false;
  auto undo = [&] {
    if (keep) return;
    for (auto it = written.rbegin(); it != written.rend(); ++it) ::unlink(it->c_str());
  };
  auto result = [&]() -> Result<void> {
    const std::string state = StateDir();
    TV_CHECK(platform::MkdirAll(state, 0755));
    TV_CHECK(setACL(state, true, true));
    const std::string dir = ProgramDir(rec.id);
    TV_CHECK(platform::MkdirAll(dir, 0755));
    TV_CHECK(setACL(dir, true, true));
    TV_CHECK(protectedFile(dir));

    const std::string core = dir + "/core.exe";
    const std::string wintun_copy = dir + "/wintun.dll";
    const std::string record = RecordPath(rec.id);
    // What an installation of this profile killed before its record was in
    // place left: the temporaries of its writes and, unless the profile was
    // installed and removed before (its copies then stay for good), its
    // copies.
    platform::RemoveTemporaries(dir, ".core.exe.tmp-");
    platform::RemoveTemporaries(dir, ".wintun.dll.tmp-");
    platform::RemoveTemporaries(state, "." + record.substr(state.size() + 1) + ".tmp-");
    struct stat retired {};
    if (::lstat(RetiredPath(rec.id).c_str(), &retired) != 0 && errno == ENOENT) {
      ::unlink(core.c_str());
      ::unlink(wintun_copy.c_str());
    }
    {
      std::string self = TV_TRY(ReadSelf());
      TV_CHECK(writeExclusive(core, self));
    }
    written.push_back(core);
    TV_CHECK(setACL(core, false, true));

    const std::string shipped = ShippedWintunPath();
    TV_CHECK(protectedFile(shipped));
    std::string wintun = TV_TRY(readInput(shipped, std::size_t{64} << 20));
    if (Sha256Hex(wintun) != netif::WintunArtifactDigest())
      return errors::Fail(errors::New("official Wintun digest mismatch"));
    TV_CHECK(writeExclusive(wintun_copy, wintun));
    written.push_back(wintun_copy);
    TV_CHECK(setACL(wintun_copy, false, true));

    TV_CHECK(writeExclusive(record, input));
    written.push_back(record);
    TV_CHECK(setACL(record, false, false));
    return registerAndStart(rec, false, &keep);
  }();
  if (!result) undo();
  return result;
}

// Waits until the new service answers a status request.
Result<void> awaitReadiness(std::string_view id) {
  const auto end = std::chrono::steady_clock::now() + kReadinessLimit;
  std::stop_source never;
  while (true) {
    Status st;
    auto r = Control(never.get_token(), id, "status", &st, end);
    if (r || !st.protocol.empty()) {
      if (!st.last_error.empty())
        return errors::Fail(errors::Errorf("WireGuard installed but connection requires attention: {}", st.last_error));
      return {};
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    std::this_thread::sleep_until(std::min(now + kReadinessPause, end));
  }
  return errors::Fail(
      errors::New("WireGuard installed but manager readiness is unconfirmed; inspect before retrying"));
}

Result<void> removePlatform(const Installed& rec) {
  auto mgr = TV_TRY(scm::Connect());
  auto opened = mgr->OpenService(ServiceName(rec.id));
  if (!opened) {
    // A removal killed after it deleted the service: only the record is
    // left to retire.
    if (!scm::IsWinError(opened.error(), scm::kErrServiceDoesNotExist)) return errors::Fail(opened.error());
    if (::rename(RecordPath(rec.id).c_str(), RetiredPath(rec.id).c_str()) != 0)
      return errors::Fail(errors::PathError("rename", RecordPath(rec.id), errno));
    return {};
  }
  auto& svc = *opened;
  auto st = TV_TRY(svc->QueryStatus());
  if (st.state != scm::State::kStopped) {
    TV_CHECK(svc->SendControl(scm::Control::kStop));
    const auto end = std::chrono::steady_clock::now() + kStopLimit;
    while (true) {
      st = TV_TRY(svc->QueryStatus());
      if (st.state == scm::State::kStopped) break;
      if (std::chrono::steady_clock::now() >= end)
        return errors::Fail(errors::New("WireGuard service still stopping"));
      std::this_thread::sleep_for(kStopPoll);
    }
  }
  TV_CHECK(svc->Delete());
  if (::rename(RecordPath(rec.id).c_str(), RetiredPath(rec.id).c_str()) != 0)
    return errors::Fail(errors::PathError("rename", RecordPath(rec.id), errno));
  return {};
}

}  // namespace

Result<Installed> DecodeInstalled(std::string_view data) {
  Installed rec;
  TV_CHECK(codec::DecodeJSON(data, rec, codec::DecodeOptions{.allow_unknown = true}));
  return rec;
}

Result<Installed> ReadInstalled(std::string_view id) {
  if (!ValidID(id)) return errors::Fail(errors::New("invalid WireGuard profile"));
  const std::string path = RecordPath(id);
  TV_CHECK(protectedFile(path));
  std::string data = TV_TRY(readInput(path, kMaxInput));
  Wiped wipe{data};
  auto rec = DecodeInstalled(data);
  if (!rec) return errors::Fail(errors::New("invalid protected WireGuard configuration"));
  if (rec->id != id || !rec->use_system_dns) return errors::Fail(errors::New("WireGuard owner or DNS consent missing"));
  TV_CHECK(Validate(rec->config));
  return rec;
}

Result<void> Install(std::string_view id, const std::string& input_path, std::string_view digest) {
  if (!ValidID(id)) return errors::Fail(errors::New("invalid WireGuard profile"));
  TV_CHECK(requireAdmin());
  TV_CHECK(trustedSelf());
  std::string input = TV_TRY(readInput(input_path, kMaxInput));
  Wiped wipe{input};
  if (Sha256Hex(input) != digest) return errors::Fail(errors::New("WireGuard installation digest mismatch"));
  auto rec = DecodeInstalled(input);
  if (!rec) return errors::Fail(errors::New("invalid WireGuard installation data"));
  if (rec->id != id || !rec->use_system_dns) return errors::Fail(errors::New("explicit system DNS consent required"));
  TV_CHECK(validateOwner(rec->owner));
  TV_CHECK(Validate(rec->config));
  TV_CHECK(preflight(rec->config));
  struct stat st {};
  if (::lstat(RecordPath(id).c_str(), &st) == 0) {
    TV_CHECK(finishInstall(input, *rec));
  } else if (errno != ENOENT) {
    return errors::Fail(errors::New("WireGuard profile already exists; no replacement performed"));
  } else {
    TV_CHECK(installPlatform(input, *rec));
  }
  return awaitReadiness(id);
}

Result<void> Remove(std::string_view id) {
  TV_CHECK(requireAdmin());
  Installed rec = TV_TRY(ReadInstalled(id));
  return removePlatform(rec);
}

}  // namespace tarnvex::wgclient
