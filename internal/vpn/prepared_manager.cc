/*
 * Carries a manager service from its preparation to an approved, installed profile. The
 * installer's side writes a record tying profile, owner, enrollment request and program digest
 * together, registers and starts the service, then polls its control pipe until it answers
 * "enrollment". The service's side listens on a pipe: "bind" adds the server and invitation to the
 * record, and "activate" checks the stored offer, installs the profile and ends the wait. The
 * record on disk is the shared state and is read afresh for each bind or activate. Bind has to
 * come first, because an unbound record is refused at activation.
 */
#include "internal/vpn/prepared_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/codec/encoding.h"
#include "internal/codec/json.h"
#include "internal/crypto/hash.h"
#include "internal/identity/bundle.h"
#include "internal/platform/fileops.h"
#include "internal/platform/runnable.h"
#include "internal/platform/sid.h"
#include "internal/scm/scm.h"
#include "internal/enrollment/connection_offer.h"
#include "internal/profile/control_pipe.h"
#include "internal/profile/decode.h"
#include "internal/vpn/install_prepare.h"
#include "internal/vpn/install_steps.h"
#include "internal/profile/installed_profile.h"
#include "internal/vpn/manager.h"
#include "internal/profile/runtime_config.h"
#include "internal/vpn/service_handler.h"
#include "internal/tunnel/wintun.h"
#include "internal/windowsipc/message.h"
#include "internal/windowsipc/pipe.h"
#include "internal/windowsipc/slots.h"
#include "internal/windowssecurity/acl.h"
#include "internal/windowssecurity/path.h"

namespace tarnvex::vpn {

namespace {

using namespace std::chrono_literals;
using errors::Fail;
using errors::New;

constexpr std::size_t kMaxPreparation = 4096;
constexpr std::size_t kMaxStateFile = 65536;
// 1 GiB. The program is read whole into memory to be hashed, so this also bounds that buffer.
constexpr std::size_t kMaxExecutable = std::size_t{1} << 30;
constexpr auto kConfirmWait = 15s;
constexpr auto kConfirmEvery = 150ms;
// Counted from the accept, not from the request: a line arriving after 4s leaves 16s for queueing,
// the answer and the reply.
constexpr auto kApprovalDeadline = 20s;
// A client sends its request right after connecting; one that has not
// within this time is dropped.
constexpr auto kApprovalFirstLine = 5s;
// Connections handled at once: the owner's, and root's own.
constexpr int kApprovalSlots = 8;
// Protected from inheritance, full access for the system and administrators only. Creating the
// preparation record appends a read entry for the owner; writeWindowsProtectedRecord applies this
// list as it stands.
constexpr std::string_view kProtectedSddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// readlink adds no terminator, so the string is built from the returned length. Empty on failure.
std::string OwnExecutable() {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n < 0 ? std::string() : std::string(exe, static_cast<std::size_t>(n));
}

Result<std::string> FileSha256(const std::string& path) {
  std::string data = TV_TRY(platform::ReadFileBounded(path, kMaxExecutable));
  auto digest = crypto::Sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  return codec::HexEncode(digest);
}

// An error with an errno means the file could not be read; readWindowsPreparation relies on that
// to tell it from a request that no longer matches.
Result<EnrollmentRequest> StateRequestFor(std::string_view profile, const std::string& fingerprint) {
  const std::string state_dir = TV_TRY(windowsStateDirectory(profile));
  std::string data = TV_TRY(platform::ReadFileBounded(state_dir + "/request.json", kMaxStateFile));
  auto request = ParseEnrollmentRequest(data, fingerprint);
  if (!request) return Fail(request.error());
  return *request;
}

// A request refused here gets no reply, its connection is just closed. The fields of a bind pass
// unchecked and are judged in Answer.
bool Served(const windowsControl& request) {
  if (request.Settings) return false;
  if (request.Event == "bind") return true;
  if (request.Event != "status" && request.Event != "activate") return false;
  return request.Server.empty() && request.Invitation.empty();
}

// Shuts down instead of closing: this wakes a read blocked in the connection's task while the
// descriptor stays owned by the Conn, so its number cannot be reused under that task.
void Shutdown(windowsipc::Conn& conn) {
  if (conn.Valid()) ::shutdown(conn.Fd(), SHUT_RDWR);
}

// The answer to one approval-mode request; `activated` once the profile was
// installed.
windowsReply Answer(std::string_view profile, const windowsControl& request, bool* activated) {
  windowsReply reply;
  reply.OK = true;
  reply.Status.State = "enrollment";
  if (request.Event == "status") return reply;
  // The lambda catches the early returns of TV_TRY and TV_CHECK, so that a failure becomes an
  // error reply and the service goes on listening.
  auto outcome = [&]() -> Result<void> {
    windowsPreparation record = TV_TRY(readWindowsPreparation(profile));
    if (request.Event == "bind") {
      bool shaped = identity::ValidHex(request.Server, 32) && identity::ValidHex(request.Invitation, 16);
      // The first bind wins and may be repeated. After (S1, I1) is stored, (S1, I1) succeeds again
      // while (S2, I1) or (S1, I2) is refused. Testing the server alone for emptiness is enough,
      // since the reader accepts both fields or neither.
      bool same = record.server.empty() ||
                  (record.server == request.Server && record.invitation == request.Invitation);
      if (!shaped || !same) return Fail(New("原申请已绑定其他服务器或邀请，已停止"));
      record.server = request.Server;
      record.invitation = request.Invitation;
      std::string json = TV_TRY(codec::EncodeJSON(record));
      std::string path = TV_TRY(windowsPreparationPath(profile));
      return writeWindowsProtectedRecord(path, json);
    }
    // Nothing is installed before the offer is verified, and the intent to connect is written
    // last. A failure at any step leaves `activated` false, so the client may ask again.
    TV_CHECK(verifyWindowsPreparedOffer(record));
    TV_CHECK(installWindowsApproved(profile, record.owner, false));
    return writeWindowsConnectionIntent(profile, true);
  }();
  if (!outcome) {
    reply.OK = false;
    reply.Error = outcome.error().Message();
    return reply;
  }
  if (request.Event == "activate") {
    reply.Status.State = "activating";
    *activated = true;
  }
  return reply;
}

}  // namespace

Result<std::string> windowsPreparationPath(std::string_view profile) {
  if (!ValidProfileName(profile)) return Fail(New("invalid prepared profile"));
  std::string dir = TV_TRY(windowsInstallationDirectory());
  return dir + "/" + std::string(profile) + ".prepared";
}

// Checks the record by itself, without comparing it to the running program or the stored request;
// readWindowsPreparation adds both.
Result<windowsPreparation> readWindowsPreparationRecord(std::string_view profile) {
  const std::string path = TV_TRY(windowsPreparationPath(profile));
  TV_CHECK(windowssecurity::TrustedSystemPath(path));
  auto data = platform::ReadFileBounded(path, kMaxPreparation);
  if (!data && data.error().Errno() == EFBIG) return Fail(New("invalid preparation record"));
  if (!data) return Fail(data.error());
  windowsPreparation record;
  TV_CHECK(DecodeEnrollment(*data, record));
  // The name inside must match the file's, so a record copied under another profile's name is
  // refused. Lengths are in bytes: 32 means 64 hex digits.
  if (record.profile != profile || !identity::ValidHex(record.nonce, 16) ||
      !identity::ValidHex(record.fingerprint, 32) || !identity::ValidHex(record.binary_sha, 32))
    return Fail(New("preparation binding invalid"));
  if ((!record.server.empty() || !record.invitation.empty()) &&
      (!identity::ValidHex(record.server, 32) || !identity::ValidHex(record.invitation, 16)))
    return Fail(New("invalid prepared server binding"));
  if (!interactiveOwnerSid(record.owner)) return Fail(New("invalid prepared Owner"));
  return record;
}

Result<windowsPreparation> readWindowsPreparation(std::string_view profile) {
  windowsPreparation record = TV_TRY(readWindowsPreparationRecord(profile));
  const std::string exe = OwnExecutable();
  // A program at an untrusted path is not hashed; it gets an empty digest, which cannot equal the
  // validated one, and ends in the same mismatch error.
  auto sha = windowssecurity::TrustedSystemPath(exe) ? FileSha256(exe) : Result<std::string>(std::string());
  if (!sha || *sha != record.binary_sha)
    return Fail(New("准备组件与原程序摘要不一致，请通过系统授权核对组件；原身份未改变"));
  auto request = StateRequestFor(profile, record.fingerprint);
  if (!request) {
    // A file that cannot be read is reported as it is.
    if (request.error().Errno() != 0) return Fail(request.error());
    return Fail(New("prepared request identity or nonce changed"));
  }
  // The fingerprint only proves the same client identity; the nonce also catches a new request
  // made with that identity.
  if (request->nonce != record.nonce) return Fail(New("prepared request identity or nonce changed"));
  return record;
}

// Can be repeated: an existing record or service is kept if it matches and refused if it differs,
// never overwritten.
Result<void> ensureWindowsPreparedManager(std::string_view profile, std::string_view owner,
                                          const EnrollmentRequest& request) {
  std::string exe = TV_TRY(windowsInstallerExecutable());
  const std::string path = TV_TRY(windowsPreparationPath(profile));
  windowsPreparation expected{.profile = std::string(profile),
                              .owner = std::string(owner),
                              .nonce = request.nonce,
                              .fingerprint = BundleFingerprint(request.client),
                              .binary_sha = TV_TRY(FileSha256(exe))};
  struct stat st{};
  // lstat does not follow links, so a link at this path counts as existing and goes to the checks
  // of the reader instead of being written through.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(errors::PathError("lstat", path, errno));
    std::string json = TV_TRY(codec::EncodeJSON(expected));
    TV_CHECK(writeWindowsInstalledFileOnce(path, json, std::string(kProtectedSddl) + "(A;;GR;;;" + std::string(owner) + ")"));
  }
  // Read back even when just written. This also requires the calling program to have the recorded
  // digest, which the comparison below ties to the installer executable.
  windowsPreparation stored = TV_TRY(readWindowsPreparation(profile));
  // A binding made since the first run is no conflict, so it is copied before comparing. Owner,
  // nonce, fingerprint and digest must still be equal.
  expected.server = stored.server;
  expected.invitation = stored.invitation;
  if (stored != expected) return Fail(New("本机组件已绑定其他身份或程序，已停止准备"));

  auto manager = TV_TRY(scm::Connect());
  struct Closer {
    scm::Manager& m;
    ~Closer() { (void)m.Close(); }
  } closer{*manager};
  const std::string name = serviceNameFor(profile, "manager");
  const std::string line = serviceCommandLine(exe, "manager", profile);
  auto service = manager->OpenService(name);
  if (!service && scm::IsWinError(service.error(), scm::kErrServiceDoesNotExist)) {
    scm::Config c;
    c.StartType = scm::kStartAutomatic;
    c.ErrorControl = scm::kErrorControlIgnore;
    c.BinaryPathName = line;
    c.DisplayName = "Corvane Access Prepared Manager " + std::string(profile);
    c.SidType = scm::kSidTypeUnrestricted;
    service = manager->CreateService(name, c);
  }
  if (!service) return windowsEnrollmentStartFailure(Fail(service.error()));
  scm::Config config = TV_TRY((*service)->QueryConfig());
  // Applies to a service found as well as one just created: a different command line or account is
  // refused before anything is started.
  if (config.BinaryPathName != line ||
      !(config.ServiceStartName.empty() || config.ServiceStartName == scm::kLocalSystem))
    return Fail(New("prepared manager registration differs"));
  scm::Status status = TV_TRY((*service)->QueryStatus());
  if (status.state == scm::State::kStopped) {
    if (auto started = (*service)->Start(); !started) return windowsEnrollmentStartFailure(started);
    // Asked again because the process id, needed for the deadline below, exists only after the
    // start. If the query fails the earlier status is kept.
    if (auto now = (*service)->QueryStatus()) status = *now;
  }
  (void)(*service)->Close();

  // The wait counts the time the manager could run: on a starved machine
  // it comes up later, and it is not at fault.
  const std::string pipe = controlPipeName(profile);
  platform::RunnableDeadline until(kConfirmWait, static_cast<pid_t>(status.process_id));
  Error last = New("network manager did not confirm preparation");
  for (;;) {
    // Polls at least once before the deadline is looked at. A manager that answers with another
    // state, such as one already running an installed profile, does not count as confirmation.
    auto reply = ManagedControl(pipe, "status");
    if (!reply.error && reply.value.State == "enrollment") return {};
    last = reply.error ? *reply.error : New("network manager did not confirm preparation");
    if (until.Passed()) break;
    std::this_thread::sleep_for(kConfirmEvery);
  }
  return Fail(errors::WrapText(
      "本机网络组件检查未通过：请核对安全软件隔离记录和系统服务日志；保留原身份，不要重新导入邀请：" + last.Message(), last));
}

// Success means the offer parses for the bound server and for the same request that was prepared;
// the parsed offer itself is dropped.
Result<void> verifyWindowsPreparedOffer(const windowsPreparation& record) {
  if (!identity::ValidHex(record.server, 32) || !identity::ValidHex(record.invitation, 16))
    return Fail(New("尚未绑定原邀请服务器，不允许自动接入"));
  const std::string state_dir = TV_TRY(windowsStateDirectory(record.profile));
  std::string data = TV_TRY(platform::ReadFileBounded(state_dir + "/request.json", kMaxStateFile));
  auto request = ParseEnrollmentRequest(data, record.fingerprint);
  if (!request || request->nonce != record.nonce) return Fail(New("原申请身份已变化"));
  std::string offer = TV_TRY(platform::ReadFileBounded(state_dir + "/connection.solvenor.json", kMaxStateFile));
  TV_CHECK(ParseConnectionOffer(offer, record.server, *request));
  return {};
}

// Returns success only after an activation, a cancellation error when the service is stopped, and
// otherwise the listener's error.
Result<void> awaitWindowsApproval(std::stop_token stop, std::string_view profile, std::string_view pipe) {
  windowsPreparation record = TV_TRY(readWindowsPreparation(profile));
  {
    // The adapter is opened and closed before the pipe exists, so an "enrollment" answer also
    // tells the installer that the adapter could be created.
    auto probe = openWindowsTUN("Corvane-Prepare-" + std::string(profile));
    if (!probe)
      return Fail(errors::WrapText(
          "虚拟网卡组件准备失败，请检查系统日志和安全软件隔离记录：" + probe.error().Message(), probe.error()));
    TV_CHECK((*probe)->Close());
  }
  auto listener = TV_TRY(windowsipc::Listen(pipe, record.owner));
  // Each connection is read on a task of its own, so that a client that
  // sends nothing holds up nobody else; requests are answered one at a time.
  windowsipc::ConnectionSlots slots(kApprovalSlots, kApprovalSlots);
  std::stop_source finished;  // activated, or the service stops
  std::stop_callback closeOnStop(stop, [&] {
    finished.request_stop();
    listener->Close();
  });
  // Guards `activated` and keeps the read, check and rewrite of the record in one piece, so two
  // binds cannot both find it empty.
  std::mutex answering;
  std::mutex tasks_mu;
  std::condition_variable tasks_cv;
  int tasks = 0;
  bool activated = false;
  Result<void> result;
  for (;;) {
    auto conn = listener->Accept();
    if (!conn) {
      // Waits for an answer in progress: if it activates, the result is success even when a stop
      // or an accept error came at the same moment.
      std::lock_guard lock(answering);
      if (activated) break;
      if (stop.stop_requested()) result = Fail(windowsipc::ErrCanceled());
      else result = Fail(conn.error());
      break;
    }
    auto slot = slots.Take(*conn);
    if (!slot) continue;  // closed at once, without a reply
    {
      // Counted before the thread starts; otherwise the final wait could see zero and return while
      // a task still refers to these locals.
      std::lock_guard lock(tasks_mu);
      ++tasks;
    }
    std::thread([&, c = std::move(*conn), s = std::move(*slot)]() mutable {
      {
        // Its scope ends before c.Close(). Destroying the callback waits for a running one, so
        // Shutdown cannot meet a connection being closed.
        std::stop_callback closeConn(finished.get_token(), [&] { Shutdown(c); });
        const auto accepted = std::chrono::steady_clock::now();
        c.SetDeadline(accepted + kApprovalFirstLine);
        windowsControl request;
        if (windowsipc::windowsMessage(c, request) && Served(request)) {
          c.SetDeadline(accepted + kApprovalDeadline);
          std::lock_guard lock(answering);
          if (!activated) {
            windowsReply reply = Answer(profile, request, &activated);
            auto line = codec::EncodeJSON(reply);
            // The reply goes out before request_stop, which shuts down every open connection, this
            // one included.
            if (line) (void)windowsipc::writeMessageLine(c, *line);
            if (activated) {
              finished.request_stop();
              listener->Close();
            }
          }
        }
      }
      c.Close();
      {
        // The slot is given back before the count drops, because `slots` may be gone once the
        // waiting function sees zero.
        auto held = std::move(s);
      }
      std::lock_guard lock(tasks_mu);
      // Notified under the lock, so the waiter cannot return and destroy the condition variable
      // during the call.
      if (--tasks == 0) tasks_cv.notify_all();
    }).detach();
  }
  // Wakes tasks still waiting for a client, so the wait below need not last until their deadlines.
  finished.request_stop();
  std::unique_lock lock(tasks_mu);
  tasks_cv.wait(lock, [&] { return tasks == 0; });
  return result;
}

// Readers see the old record or the new one, never a part: the bytes are synced and the access
// list set on a temporary file in the same folder, which then replaces the target. On failure the
// target is untouched.
Result<void> writeWindowsProtectedRecord(const std::string& path, std::string_view bytes) {
  const std::string dir = path.substr(0, path.find_last_of('/'));
  std::string tmpl = dir + "/.intent-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(errors::PathError("create", dir, errno));
  platform::UniqueFd file(fd);
  struct Remove {
    std::string path;
    // After a successful move the temporary name no longer exists and this does nothing.
    ~Remove() { ::unlink(path.c_str()); }
  } remove{tmpl};
  TV_CHECK(platform::WriteAll(file.Get(), bytes, tmpl));
  if (::fsync(file.Get()) != 0) return Fail(errors::PathError("sync", tmpl, errno));
  file.Reset();
  TV_CHECK(windowssecurity::setWindowsACL(tmpl, kProtectedSddl));
  return platform::MoveReplace(tmpl, path);
}

}  // namespace tarnvex::vpn
