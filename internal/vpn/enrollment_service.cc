/*
 * Serves a profile's enrollment pipe and holds the client that calls it. The service first checks
 * its account and executable, then ties the stored request to the local identity, and after that
 * answers one connection at a time, so its calls never write the state folder side by side. A join
 * binds the invitation before it contacts the channel and stores an approved offer afterwards. The
 * client parses the reply's contents again rather than rely on its ok flag. Both ends use the same
 * frame helpers, and a stop request wakes blocked pipe work from outside.
 */
#include "internal/vpn/enrollment_service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "internal/codec/json.h"
#include "internal/platform/fileops.h"
#include "internal/platform/folders.h"
#include "internal/quic/transport.h"
#include "internal/scm/cmdline.h"
#include "internal/enrollment/connection_offer.h"
#include "internal/profile/control_pipe.h"
#include "internal/profile/decode.h"
#include "internal/vpn/install_steps.h"
#include "internal/profile/installed_profile.h"
#include "internal/enrollment/invitation_channel.h"
#include "internal/enrollment/invitation_code.h"
#include "internal/profile/runtime_config.h"
#include "internal/windowsipc/pipe.h"
#include "internal/windowssecurity/path.h"
#include "internal/windowssecurity/process.h"

namespace tarnvex::vpn {

namespace {

using namespace std::chrono_literals;
using errors::Fail;
using errors::New;

constexpr std::string_view kEnrollmentName = "VPN enrollment";
// Set once per connection as a point in time, so in the service the request, the join work and the
// reply all draw on the same 15 seconds.
constexpr auto kCallDeadline = 15s;
// The client's call time starts anew after the dial, so without a caller's deadline the two
// together may take about 35 s.
constexpr auto kDialLimit = 20s;
constexpr std::size_t kMaxStateFile = 65536;

// readlink adds no terminator, so its returned length ends the string. A failure gives an empty
// path, which the caller still hands to the path check.
std::string OwnExecutable() {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n < 0 ? std::string() : std::string(exe, static_cast<std::size_t>(n));
}

// One frame: a JSON value of at most 65536 bytes and a line feed.
Result<std::string> ReadFrame(windowsipc::Conn& conn) {
  std::string line;
  char buf[4096];
  for (;;) {
    std::size_t n = TV_TRY(conn.Read(buf));
    std::string_view got(buf, n);
    auto lf = got.find('\n');
    // Without a line feed find gives npos and the whole chunk is taken. Otherwise bytes after the
    // line feed are dropped, which fits one frame each way.
    line.append(got.substr(0, lf));
    // Checked per chunk and before the return, so the buffer holds at most 65536 + 4096 = 69632
    // bytes and an overlong last chunk is refused too.
    if (line.size() > kMaxInvitationFrame) return Fail(New("enrollment frame too large"));
    if (lf != std::string_view::npos) return line;
  }
}

// The limit counts the JSON without its line feed, as ReadFrame does, so the largest frame one end
// may send is the largest the other accepts.
template <class T>
Result<void> WriteFrame(windowsipc::Conn& conn, const T& value) {
  std::string json = TV_TRY(codec::EncodeJSON(value));
  if (json.size() > kMaxInvitationFrame) return Fail(New("enrollment frame too large"));
  return conn.Write(json + "\n");
}

// Runs from stop callbacks, possibly on another thread. It shuts the socket down but does not
// close it: blocked reads and writes return, while the descriptor stays with its Conn and cannot
// be reused under the thread still serving it.
void Shutdown(windowsipc::Conn& conn) {
  if (conn.Valid()) ::shutdown(conn.Fd(), SHUT_RDWR);
}

// Binds the profile to `invitation` once; the same invitation in either
// written form binds alike.
Result<void> BindInvitation(const std::string& path, const Invitation& invitation) {
  // A binding killed before it was in place may have left the temporary of
  // its write (calls are served one at a time).
  platform::RemoveTemporaries(path.substr(0, path.find_last_of('/')), ".invitation.json.tmp-");
  auto created = platform::WriteFileOnce(path, invitation.Code(), {.mode = 0600});
  if (created) return {};
  // Only an existing file leads to the comparison below; another write failure means nothing was
  // bound and is returned.
  if (created.error().Errno() != EEXIST) return created;
  std::string stored = TV_TRY(platform::ReadFileBounded(path, kMaxStateFile));
  // Codes are compared after parsing, not as stored text. A stored file that no longer parses
  // counts as a different invitation, so it is never replaced here.
  auto bound = ParseInvitation(stored);
  if (!bound || bound->Code() != invitation.Code())
    return Fail(New("profile already bound to a different invitation"));
  return {};
}

struct Serving {
  std::string profile;
  std::string state_dir;
  EnrollmentRequest request;
  std::stop_token stop;
};

// Binding comes before the claim: if the claim fails or is cut off, the same code can be tried
// again while another one is refused. The view is filled step by step, so a failed reply still
// carries what was reached.
Result<void> Join(const Serving& s, std::string_view code, WindowsEnrollmentView& view) {
  Invitation invitation = TV_TRY(ParseInvitation(code));
  TV_CHECK(BindInvitation(s.state_dir + "/invitation.json", invitation));
  view.server_fingerprint = invitation.server_fingerprint;
  quic::Context ctx{.stop = s.stop};
  InvitationResult result;
  auto joined = JoinInvitation(ctx, s.state_dir, kKeyStorePlatform, invitation, s.request, &result);
  // Copied before the error check, so that the state JoinInvitation reported on the way to a
  // failure is kept.
  view.result = result;
  if (!joined) return Fail(joined.error());
  view.result = *joined;
  // Other states write neither file. When the second write fails the join fails as well, and
  // repeating it while approved writes both again.
  if (joined->state == kInvitationApproved && joined->offer) {
    std::string offer = TV_TRY(codec::EncodeJSON(*joined->offer));
    TV_CHECK(platform::WriteFileAtomic(s.state_dir + "/connection.solvenor.json", offer, {.mode = 0600}));
    TV_CHECK(platform::WriteFileAtomic(s.state_dir + "/server-fingerprint.txt", invitation.server_fingerprint,
                                       {.mode = 0600}));
  }
  return {};
}

void ServeCall(const Serving& s, windowsipc::Conn& conn) {
  std::stop_callback closeOnStop(s.stop, [&] { Shutdown(conn); });
  conn.SetDeadline(std::chrono::steady_clock::now() + kCallDeadline);
  auto frame = ReadFrame(conn);
  // A frame that cannot be read or decoded ends the connection without a reply; a failed action is
  // answered with its message, and the service goes on.
  if (!frame) return;
  windowsEnrollmentCall call;
  if (!DecodeEnrollment(*frame, call)) return;
  windowsEnrollmentReply reply;
  reply.view.request = s.request;
  Result<void> outcome;
  if (call.event == "join") {
    outcome = Join(s, call.code, reply.view);
  } else if (call.event == "status") {
    if (!call.code.empty()) outcome = Fail(New("unexpected invitation"));
  } else {
    outcome = Fail(New("unsupported enrollment action"));
  }
  reply.ok = outcome.has_value();
  if (!outcome) reply.error = outcome.error().Message();
  (void)WriteFrame(conn, reply);
}

}  // namespace

const Error& ErrWindowsEnrollmentNotRunning() {
  static const Error err = New(
      "本机入网申请服务未运行。请点击“恢复申请服务”，在系统确认后继续使用原身份检查批准状态；不要删除连接或重新申请邀请"
      "。若恢复失败，请检查安全软件隔离记录和安装日志");
  return err;
}

std::string enrollmentPipeName(std::string_view profile) { return controlPipeName(profile) + "-enroll"; }

Result<void> WindowsEnrollment(std::stop_token stop, std::string_view profile, std::string_view owner) {
  if (!ValidProfileName(profile)) return Fail(New("invalid enrollment profile"));
  TV_CHECK(windowssecurity::RequireUnprivilegedProcess(kEnrollmentName));
  std::string engine_sid = TV_TRY(windowssecurity::ResolveAccountSID(engineAccountName(profile)));
  TV_CHECK(windowssecurity::RequireCurrentUser(engine_sid, kEnrollmentName));
  TV_CHECK(windowssecurity::TrustedSystemPath(OwnExecutable()));
  Serving s{.profile = std::string(profile), .state_dir = TV_TRY(windowsStateDirectory(profile)), .stop = stop};
  std::string data = TV_TRY(platform::ReadFileBounded(s.state_dir + "/request.json", kMaxStateFile));
  identity::Bundle local = TV_TRY(PublicLocalBundle(s.state_dir));
  // The request must match the fingerprint of the identity in the same folder, so a mixed state
  // folder ends the service before it listens.
  s.request = TV_TRY(ParseEnrollmentRequest(data, BundleFingerprint(local)));

  auto listener = TV_TRY(windowsipc::Listen(enrollmentPipeName(profile), owner));
  // Accept has no stop token of its own; closing the listener is what makes it return, and the
  // check below then tells a stop from a real failure.
  std::stop_callback closeOnStop(stop, [&] { listener->Close(); });
  for (;;) {
    auto conn = listener->Accept();
    if (!conn) {
      if (stop.stop_requested()) return {};
      return Fail(conn.error());
    }
    ServeCall(s, *conn);
  }
}

Result<WindowsEnrollmentView> WindowsEnrollmentControlContext(
    std::stop_token stop, std::string_view profile, std::string_view code,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (stop.stop_requested()) return Fail(windowsipc::ErrCanceled());
  if (!ValidProfileName(profile)) return Fail(New("invalid profile"));
  // With a caller's deadline 5 s away both the dial and the call end there; with one 60 s away the
  // dial still gets only its 20 s.
  auto bounded = [&](std::chrono::steady_clock::duration limit) {
    const auto at = std::chrono::steady_clock::now() + limit;
    return deadline ? std::min(at, *deadline) : at;
  };
  std::string engine_sid = TV_TRY(windowssecurity::ResolveAccountSID(engineAccountName(profile)));
  windowsipc::Context ctx{.stop = stop, .deadline = bounded(kDialLimit)};
  auto dialed = windowsipc::Dial(&ctx, enrollmentPipeName(profile), engine_sid);
  if (!dialed) {
    std::uint32_t code_num = dialed.error().WinCode();
    // These two dial codes alone are reported as the service not running. The mark lets errors::Is
    // find that condition while the dial's own error stays wrapped inside.
    if (code_num == 2 || code_num == 3)
      return Fail(errors::WrapText(ErrWindowsEnrollmentNotRunning().Message() + ": " + dialed.error().Message(),
                                   dialed.error())
                      .Marked(ErrWindowsEnrollmentNotRunning()));
    return Fail(dialed.error());
  }
  windowsipc::Conn conn = std::move(*dialed);
  std::stop_callback closeOnStop(stop, [&] { Shutdown(conn); });
  conn.SetDeadline(bounded(kCallDeadline));
  windowsEnrollmentCall call{.event = code.empty() ? "status" : "join", .code = std::string(code)};
  TV_CHECK(WriteFrame(conn, call));
  std::string frame = TV_TRY(ReadFrame(conn));
  windowsEnrollmentReply reply;
  TV_CHECK(DecodeEnrollment(frame, reply));
  if (!reply.ok) return Fail(New(reply.error));
  // Encoded again to pass the same parser as the stored request. The fingerprint comes from the
  // reply's own client bundle, so this proves the request consistent in itself, not that it
  // belongs to a known identity.
  std::string request = TV_TRY(codec::EncodeJSON(reply.view.request));
  TV_CHECK(ParseEnrollmentRequest(request, BundleFingerprint(reply.view.request.client)));
  if (!code.empty()) {
    Invitation invitation = TV_TRY(ParseInvitation(code));
    // The pin must be that of the invitation in hand; an approved offer is then parsed against
    // this pin and the request. A status call has no invitation to compare and skips both.
    if (reply.view.server_fingerprint != invitation.server_fingerprint) return Fail(New("enrollment pin mismatch"));
    if (reply.view.result.state == kInvitationApproved) {
      if (!reply.view.result.offer) return Fail(New("approved offer missing"));
      std::string offer = TV_TRY(codec::EncodeJSON(*reply.view.result.offer));
      TV_CHECK(ParseConnectionOffer(offer, invitation.server_fingerprint, reply.view.request));
    }
  }
  return reply.view;
}

Result<void> validateWindowsEnrollmentCommand(std::string_view line, std::string_view profile,
                                              std::string_view owner) {
  auto args = scm::SplitCommandLine(line);
  // Eight is the image and the seven arguments below. The count must be settled first, because
  // std::equal walks as many arguments as `want` has.
  if (!args || args->size() != 8) return Fail(New("unexpected enrollment command"));
  const std::vector<std::string> want = {"_windows-service", "--kind", "enrollment", "--profile",
                                         std::string(profile), "--owner-sid", std::string(owner)};
  if (!std::equal(want.begin(), want.end(), args->begin() + 1))
    return Fail(New("enrollment Owner/profile binding differs"));
  std::string dir = TV_TRY(windowsInstallationDirectory());
  // Cleaned before the comparison, so a path that climbs out of the folder with ".." is judged by
  // where it ends.
  const std::string image = platform::CleanPath((*args)[0]);
  dir = platform::CleanPath(dir);
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // The closing slash keeps "/opt/app-old/x" from matching the folder "/opt/app". The root already
  // ends in one.
  const std::string prefix = dir == "/" ? dir : dir + "/";
  // Must be longer than the prefix, so the folder itself is no image. Lower case serves this
  // comparison only; the trust check below gets the path as written.
  bool inside = image.front() == '/' && image.size() > prefix.size() && lower(image).starts_with(lower(prefix));
  if (inside) {
    std::string_view rel = std::string_view(image).substr(prefix.size());
    inside = rel != "." && rel != ".." && !rel.starts_with("../") && !rel.starts_with("/");
  }
  if (!inside) return Fail(New("enrollment image is outside protected installation"));
  return windowssecurity::TrustedSystemPath(image);
}

}  // namespace tarnvex::vpn
