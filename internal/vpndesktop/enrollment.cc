/*
 * Takes a VPN profile from an administrator's invitation to an installed connection on Windows.
 * Joining creates a local request, binds the invitation on disk, saves the profile and runs an
 * approval check; completion then activates the prepared service or runs the elevated install.
 * Long operations share one pattern: check the session under mu_, note its generation, mark the
 * profile busy, work without the lock, then lock again and refuse if the window was locked or the
 * generation changed. Outside effects go through seams_, and the steps hand over to each other
 * through the request, binding and offer files in the profile's enrollment folder.
 */
#include "internal/vpndesktop/enrollment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <thread>

#include "internal/platform/fileops.h"
#include "internal/scm/scm.h"

#include "internal/codec/json.h"
#include "internal/enrollment/invitation_code.h"
#include "internal/vpndesktop/app.h"
#include "internal/webview/window.h"
#include "internal/windowsipc/message.h"
#include "internal/windowsipc/pipe.h"

namespace tarnvex::vpndesktop {

namespace {

constexpr std::string_view kGenerationChanged = "登录状态已变化";
constexpr std::string_view kCancelled = "已取消导入";
constexpr std::string_view kNotPrepared = "本机网络组件尚未准备完成；请核对安全软件隔离记录，原身份和申请已保留";
constexpr std::string_view kOfferRefused = "Windows 请使用管理员邀请接入；公开配置导入不会替代服务账户申请";

// Windows error numbers the platform layer carries.
constexpr std::uint32_t kFileNotFound = 2;
// Together with kFileNotFound, this is read as "the control pipe does not exist", which can mean
// that no manager is running yet. Other codes are treated as real failures.
constexpr std::uint32_t kPathNotFound = 3;
constexpr std::uint32_t kServiceDoesNotExist = 1060;
// Windows returns this when an account name or SID has no mapping. Here it counts as a sign that
// the profile's service has not been prepared.
constexpr std::uint32_t kNoneMapped = 1332;

// At one try every 200 ms, 15 s allows roughly 75 tries after the prepare action.
constexpr auto kStatusWait = std::chrono::seconds(15);
constexpr auto kStatusRetry = std::chrono::milliseconds(200);

Error Fixed(std::string_view text) { return errors::New(std::string(text)); }

// For " ab\n", b is 1 and e is 2, so two characters from index 1 are kept. Text of whitespace
// alone returns early, before e is looked up.
std::string Trim(std::string_view s) {
  const auto* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Follows the chain of wrapped errors until Unwrap gives nothing, so a Windows code is found even
// below added context.
bool HasCode(const Error& err, std::uint32_t code) {
  for (std::optional<Error> e = err; e; e = e->Unwrap()) {
    if (e->WinCode() == code) return true;
  }
  return false;
}

// An empty path in the result means that the user cancelled; readChosenFile and
// ExportConnectionRequest each handle that in their own way.
Result<std::string> DefaultFileDialog(WindowContext ctx, const webview::DialogOptions& options, bool save) {
  if (ctx == nullptr) return errors::Fail(errors::New("native window unavailable"));
  return save ? ctx->SaveFileDialog(options) : ctx->OpenFileDialog(options);
}

Result<vpn::EnrollmentRequest> DefaultEnrollmentStatus(std::stop_token stop, std::string_view profile) {
  // Uses the same control call as joining but with an empty invitation code, and keeps only the
  // request part of the reply.
  vpn::WindowsEnrollmentView view = TV_TRY(vpn::WindowsEnrollmentControlContext(stop, profile, ""));
  return std::move(view.request);
}

Result<vpn::WindowsEnrollmentView> DefaultEnrollmentJoin(std::stop_token stop, std::string_view profile,
                                                         std::string_view code) {
  return vpn::WindowsEnrollmentControlContext(stop, profile, code);
}

constexpr std::string_view kManagerUnavailable =
    "本机网络准备服务不可用，已暂停自动接入。请检查 360 "
    "等安全软件的隔离记录和组件日志；原申请、身份和授权均保留，不要重新导入邀请。";
constexpr auto kCheckTimeout = std::chrono::seconds(20);
constexpr auto kActivateWait = std::chrono::seconds(15);
// 15 s at 150 ms gives about 100 status polls while activation finishes.
constexpr auto kActivatePoll = std::chrono::milliseconds(150);
constexpr auto kBindOpen = std::chrono::seconds(25);
// This limit starts once the pipe is connected, so it adds to kBindOpen: a bind can take up to 25
// + 20 = 45 s.
constexpr auto kBindExchange = std::chrono::seconds(20);
// Used after installation or activation has already taken place, when the user must log in again
// to see a service that now exists.
constexpr std::string_view kGenerationChangedInstalled = "登录状态已变化；请重新登录查看已安装服务";

const Error& ErrCanceled() {
  static const Error err("context canceled");
  return err;
}
const Error& ErrDeadline() {
  static const Error err("context deadline exceeded");
  return err;
}

// A stop source that also stops by itself after `timeout`, and with
// `parent` when one is given.
class CheckContext {
 public:
  // If the parent has already been stopped, the stop callback runs at once inside the constructor.
  // That works because source_ is initialized before link_.
  explicit CheckContext(std::chrono::steady_clock::duration timeout, std::stop_token parent = {})
      : source_(std::make_shared<std::stop_source>()),
        link_(std::move(parent), [source = source_] { source->request_stop(); }),
        timer_([this, timeout](std::stop_token own) {
          std::mutex mu;
          std::unique_lock lock(mu);
          std::condition_variable_any cv;
          // The predicate is always false, so the wait ends only by timeout or by the thread's own
          // stop request. The second test tells the two apart, so that destruction is not recorded
          // as an expiry.
          if (!cv.wait_for(lock, own, timeout, [] { return false; }) && !own.stop_requested()) {
            // Set before the stop is requested, so that whoever sees the stop caused by the timer
            // also finds the reason in Err.
            expired_ = true;
            source_->request_stop();
          }
        }) {}
  // Stops work that still holds the token. The jthread destructor then wakes the timer and joins
  // it, so destruction does not wait for the rest of the timeout.
  ~CheckContext() { source_->request_stop(); }
  std::shared_ptr<std::stop_source> source() const { return source_; }
  std::stop_token token() const { return source_->get_token(); }
  std::optional<Error> Err() const {
    if (!source_->stop_requested()) return std::nullopt;
    return expired_ ? ErrDeadline() : ErrCanceled();
  }

 private:
  // Member order matters: destruction runs in reverse, so the timer thread is joined while the
  // source and the expiry flag it uses still exist.
  std::shared_ptr<std::stop_source> source_;
  std::atomic<bool> expired_{false};
  std::stop_callback<std::function<void()>> link_;
  std::jthread timer_;
};

}  // namespace

// Clears a profile's busy mark when the operation that set it ends.
struct App::BusyMark {
  App* app;
  // Only a reference is kept, so the string must outlive the mark. The callers pass their own
  // parameter.
  const std::string& profile;
  ~BusyMark() {
    // This thread must not hold mu_ when the mark is destroyed. Lock guards declared after the
    // mark meet this rule, since locals are destroyed in reverse order and the guards unlock
    // first.
    std::lock_guard lock(app->mu_);
    app->busy_.erase(profile);
  }
};

const Error& ErrEnrollmentServiceUnavailable() { return vpn::ErrWindowsEnrollmentNotRunning(); }

Result<void> WindowsBindPreparedInvitation(std::string_view profile, std::string_view server,
                                           std::string_view invitation) {
  // Only the manager running as LocalSystem may answer.
  windowsipc::Context ctx{.deadline = std::chrono::steady_clock::now() + kBindOpen};
  windowsipc::Conn conn = TV_TRY(windowsipc::Dial(&ctx, vpn::controlPipeName(profile), "S-1-5-18"));
  // The exchange gets its own deadline, counted from the moment of connection, whatever the dial
  // used up.
  conn.SetDeadline(std::chrono::steady_clock::now() + kBindExchange);
  const vpn::windowsControl request{
      .Event = "bind", .Server = std::string(server), .Invitation = std::string(invitation)};
  TV_CHECK(windowsipc::writeMessageLine(conn, TV_TRY(codec::EncodeJSON(request))));
  vpn::windowsReply reply;
  TV_CHECK(windowsipc::windowsMessage(conn, reply));
  // The pipe can work while the manager refuses the request; its own text then becomes the error.
  if (!reply.OK) return errors::Fail(errors::New(reply.Error));
  return {};
}

// Only these errors justify the elevated prepare step. platformCreateRequest returns other errors
// to the caller without asking for elevation.
bool windowsEnrollmentPreparationRequired(const Error& err) {
  return errors::Is(err, ErrEnrollmentServiceUnavailable()) || HasCode(err, kNoneMapped) ||
         HasCode(err, kServiceDoesNotExist);
}

// Fills only the seams that are still empty, so a replacement supplied by the caller stays in
// force.
void setEnrollmentDefaults(Seams& s) {
  if (!s.enrollmentStatus) s.enrollmentStatus = DefaultEnrollmentStatus;
  if (!s.fileDialog) s.fileDialog = DefaultFileDialog;
  if (!s.enrollmentJoin) s.enrollmentJoin = DefaultEnrollmentJoin;
  if (!s.bindPrepared) s.bindPrepared = WindowsBindPreparedInvitation;
}

// ---- Request creation ---------------------------------------------------------

Result<EnrollmentView> App::CreateConnectionRequest(std::string_view id, std::string_view name) {
  return platformCreateRequest(std::string(id), std::string(name));
}

// Runs the elevated "prepare" action for `id`, owned by the current user.
Result<void> App::prepareProfile(const std::string& id) {
  // The SID is looked up first, so a failure here ends the call before anything elevated runs.
  const std::string sid = TV_TRY(seams_.currentUserSID());
  return seams_.windowsInstall(id, sid, "prepare");
}

// Obtains the service's enrollment request, preparing the service if needed, confirms that the
// manager is in the enrollment state and writes the request to the private folder. The slow middle
// part runs without mu_, protected by the busy mark.
Result<EnrollmentView> App::platformCreateRequest(const std::string& id, const std::string& name) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
    if (!validProfile(Profile{.id = id, .name = name})) return errors::Fail(errors::New("连接名称无效"));
    generation = session_.generation;
    if (busy_.contains(id)) return errors::Fail(errors::New("此连接正在处理"));
    if (installedLocked(id)) return errors::Fail(errors::New("该配置已经安装"));
    // Test and mark happen under one lock, so two calls for the same id cannot both get past the
    // busy check.
    busy_[id] = true;
  }
  BusyMark release{this, id};

  // Nothing ever stops this source, so the status calls here cannot be cancelled through their
  // token.
  std::stop_source never;
  auto request = seams_.enrollmentStatus(never.get_token(), id);
  if (!request) {
    if (!windowsEnrollmentPreparationRequired(request.error())) return errors::Fail(request.error());
    TV_CHECK(prepareProfile(id));
    const auto started = seams_.monotonic();
    for (;;) {
      request = seams_.enrollmentStatus(never.get_token(), id);
      // The time is tested after a try, so there is at least one status request after preparing,
      // however long that took.
      if (request || seams_.monotonic() - started >= kStatusWait) break;
      seams_.sleep(kStatusRetry);
    }
    if (!request) return errors::Fail(request.error());
  }

  const std::string pipe = vpn::controlPipeName(id);
  auto status = seams_.control(pipe, "status");
  if (status.error) {
    const std::uint32_t code = status.error->WinCode();
    // An absent pipe or service leads to one more prepare and one more query. Another failure is
    // returned as it is, since preparing again is not the answer to it.
    if (code != kFileNotFound && code != kPathNotFound && code != kServiceDoesNotExist) {
      return errors::Fail(*status.error);
    }
    TV_CHECK(prepareProfile(id));
    status = seams_.control(pipe, "status");
  }
  if (status.error || status.value.State != "enrollment") return errors::Fail(Fixed(kNotPrepared));

  std::lock_guard lock(mu_);
  // The session may have changed while the lock was released, so it is checked again before
  // anything is written to disk.
  if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  if (session_.generation != generation) return errors::Fail(Fixed(kGenerationChanged));
  const std::string dir = TV_TRY(enrollmentDir(path_, id));
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  // An existing folder is fine, which lets a repeated request use it again. mkdir creates a single
  // level, so the parent comes first and the folder above it must already exist.
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
    return errors::Fail(errors::PathError("mkdir", parent, errno));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return errors::Fail(errors::PathError("mkdir", dir, errno));
  }
  // Access to the folder is restricted before the request file is written into it.
  TV_CHECK(protectPrivate(dir, true));
  const std::string json = TV_TRY(codec::EncodeJSON(*request));
  TV_CHECK(writeInPlace(dir + "/" + std::string(kRequestFile), json));

  EnrollmentView view;
  view.id = id;
  view.client_fingerprint = vpn::BundleFingerprint(request->client);
  view.stage = "request-ready";
  view.prepared = true;
  return view;
}

// ---- Joining ------------------------------------------------------------------

Result<EnrollmentView> App::JoinInvitedConnection(std::string_view profile_in, std::string_view name_in,
                                                  std::string_view code) {
  // Trimming matters for ImportInvitation, which passes the whole content of the chosen file,
  // including a trailing line break.
  const vpn::Invitation invitation = TV_TRY(vpn::ParseInvitation(Trim(code)));
  // Without a given profile, the id comes from the invitation: an invitation id starting with
  // 0123456789ab gives "vpn-0123456789ab". The same invitation thus leads to the same profile.
  const std::string profile =
      !profile_in.empty() ? std::string(profile_in) : "vpn-" + invitation.id.substr(0, 12);
  const std::string name = Trim(name_in).empty() ? std::string("安全连接") : std::string(name_in);
  // Bindings are stored and compared in this form, so differences in how the code was written do
  // not count as a different invitation.
  const std::string canonical = invitation.Code();
  // The profile's binding must allow this invitation: checked once before
  // the request (whose creation may prepare the profile's services, which a
  // refused join would leave behind) and once more when the binding is
  // written.
  auto check_binding = [&](const std::string& binding_path) -> Result<void> {
    auto stored = readBounded(binding_path);
    if (stored) {
      invitationLocal old;
      if (!codec::DecodeJSON(*stored, old, {.allow_unknown = true})) {
        return errors::Fail(errors::New("本机邀请状态损坏"));
      }
      auto old_invitation = vpn::ParseInvitation(old.code);
      // Joining again with the same invitation is allowed; only a different or unparsable stored
      // code is refused.
      if (!old_invitation || old_invitation->Code() != canonical) {
        return errors::Fail(errors::New("该配置已绑定另一份邀请，请使用新的配置名"));
      }
    } else if (stored.error().Errno() != ENOENT) {
      return errors::Fail(stored.error());
    }
    return {};
  };
  // If no folder can be derived, this first check is skipped and the later steps report the
  // failure. The lock ends with this block because CreateConnectionRequest takes mu_ itself.
  if (auto dir = enrollmentDir(path_, profile)) {
    std::lock_guard lock(mu_);
    if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
    TV_CHECK(check_binding(*dir + "/" + std::string(kBindingFile)));
  }
  const EnrollmentView ready = TV_TRY(CreateConnectionRequest(profile, name));
  {
    std::lock_guard lock(mu_);
    if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
    const std::string dir = TV_TRY(enrollmentDir(path_, profile));
    const std::string binding_path = dir + "/" + std::string(kBindingFile);
    TV_CHECK(check_binding(binding_path));
    // auto_connect records that the local service was ready at this point.
    // CompletePreparedInvitation later refuses to run unless it is set.
    invitationLocal binding{.code = canonical, .name = name, .auto_connect = ready.prepared};
    const std::string json = TV_TRY(codec::EncodeJSON(binding));
    TV_CHECK(writeInPlace(binding_path, json));
  }
  // The profile entry is saved after the binding file, and the refresh that follows needs that
  // file to find the invitation code.
  TV_CHECK(SaveProfile(Profile{.id = profile, .name = name}));
  return RefreshInvitedConnection(profile);
}

// Lets the user choose a file and returns its content. The dialog is open without mu_ held, so the
// app stays usable, and the content is dropped if the session changed in the meantime.
Result<std::string> App::readChosenFile(const webview::DialogOptions& options) {
  WindowContext ctx = nullptr;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
    ctx = ctx_;
    generation = session_.generation;
  }
  const std::string path = TV_TRY(seams_.fileDialog(ctx, options, false));
  if (path.empty()) return errors::Fail(Fixed(kCancelled));
  std::string content = TV_TRY(readBounded(path));
  std::lock_guard lock(mu_);
  if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  if (session_.generation != generation) return errors::Fail(Fixed(kGenerationChanged));
  return content;
}

Result<EnrollmentView> App::ImportInvitation(std::string_view profile, std::string_view name) {
  webview::DialogOptions options;
  options.title = "选择管理员的 Corvane Access 邀请";
  options.filters = {{"Corvane Access 邀请", "*.json;*.solvenor"}};
  const std::string content = TV_TRY(readChosenFile(options));
  return JoinInvitedConnection(profile, name, content);
}

// ---- The saved enrollment -----------------------------------------------------

std::optional<EnrollmentView> App::savedEnrollment(std::string_view profile) {
  // Takes no lock of its own: resumePlatformInvitation calls it with mu_ held,
  // platformRefreshInvitation without.
  return readSavedEnrollment(path_, profile);
}

// ---- The approval check ---------------------------------------------------------

vpn::WithError<vpn::ManagedStatus> App::WindowsPreparationStatus(std::stop_token stop, const std::string& profile) {
  // Waits at most 5 s for the pipe of a service that is just starting. An answer or an unrelated
  // error ends the wait at once.
  const auto deadline = seams_.monotonic() + std::chrono::seconds(5);
  const std::string pipe = vpn::controlPipeName(profile);
  for (;;) {
    auto status = seams_.control(pipe, "status");
    if (!status.error) return status;
    const std::uint32_t code = status.error->WinCode();
    if (code != kFileNotFound && code != kPathNotFound) return status;
    if (seams_.monotonic() >= deadline) return status;
    // Stays false if the service manager or the service cannot be opened or queried. The pipe
    // error is then returned, since waiting helps only when a service is running or about to run.
    bool starting = false;
    if (seams_.services != nullptr) {
      if (auto manager = seams_.services->Connect()) {
        if (auto service = (*manager)->OpenService("SolvenorVPN-" + profile)) {
          if (auto st = (*service)->QueryStatus()) {
            starting = st->state == scm::State::kRunning || st->state == scm::State::kStartPending;
          }
          (void)(*service)->Close();
        }
        (void)(*manager)->Close();
      }
    }
    if (!starting) return status;
    // A cancelled check reports the cancellation in place of the pipe error.
    if (stop.stop_requested()) return {{}, ErrCanceled()};
    seams_.sleep(std::chrono::milliseconds(150));
  }
}

Result<EnrollmentView> App::platformRefreshInvitation(std::stop_token stop, const std::string& profile,
                                                      const std::string& code, bool* approved) {
  const vpn::Invitation invitation = TV_TRY(vpn::ParseInvitation(code));
  const auto prepared = WindowsPreparationStatus(stop, profile);
  // A failed manager does not end the check: joining is still tried, and the failure is turned
  // into a stage at the end.
  const bool manager_failed = prepared.error.has_value();
  // The invitation is bound only while the manager is in the enrollment state. A failed bind ends
  // the check before the join.
  if (!manager_failed && prepared.value.State == "enrollment") {
    TV_CHECK(seams_.bindPrepared(profile, invitation.server_fingerprint, invitation.id));
  }
  auto joined = seams_.enrollmentJoin(stop, profile, code);
  if (!joined) {
    // An unavailable enrollment service is shown as a stage on the saved enrollment, so the user
    // still sees the original request. Without a saved one, the error itself is returned.
    if (errors::Is(joined.error(), ErrEnrollmentServiceUnavailable())) {
      if (auto saved = savedEnrollment(profile)) {
        saved->stage = "local-service-unavailable";
        saved->service_error = ErrEnrollmentServiceUnavailable().Message();
        return *saved;
      }
    }
    return errors::Fail(joined.error());
  }
  EnrollmentView view;
  view.id = profile;
  view.client_fingerprint = vpn::BundleFingerprint(joined->request.client);
  view.server_fingerprint = joined->server_fingerprint;
  view.stage = joined->result.state;
  view.address = invitation.address;
  // The status is read a second time because binding and joining have run since the first reading.
  auto again = seams_.control(vpn::controlPipeName(profile), "status");
  view.prepared = !again.error && again.value.State == "enrollment";
  if (joined->result.state == "approved" && joined->result.offer) {
    // The caller learns of the approval through this flag and not from view.stage, which the
    // manager check below may overwrite. RefreshInvitedConnection leaves the pointer out.
    if (approved != nullptr) *approved = true;
    const vpn::ConnectionOffer& offer = *joined->result.offer;
    view.stage = "verified-needs-install";
    view.address = offer.address;
    view.local_ip = offer.client_ip;
    view.peer_ip = offer.server_ip;
    auto dir = enrollmentDir(path_, profile);
    if (!dir) return errors::Fail(dir.error());
    auto json = codec::EncodeJSON(offer);
    if (!json) return errors::Fail(json.error());
    // The approved offer is stored before this returns, and thus before platformCompleteInvitation
    // goes on to activate or install.
    TV_CHECK(writeInPlace(*dir + "/" + std::string(kOfferFile), *json));
  }
  if (manager_failed) {
    // For an enrollment meant to connect by itself, the failed manager replaces even a successful
    // stage, because automatic completion would not work.
    if (auto saved = savedEnrollment(profile); saved && saved->auto_connect) {
      view.stage = "local-service-unavailable";
      view.service_error = std::string(kManagerUnavailable);
    }
  }
  return view;
}

Result<EnrollmentView> App::RefreshInvitedConnection(std::string_view profile_in) {
  // An owned copy, since it serves as a map key and is referred to by the Release object until the
  // function ends.
  const std::string profile(profile_in);
  std::unique_lock lock(mu_);
  if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  const std::uint64_t generation = session_.generation;
  const std::string dir = TV_TRY(enrollmentDir(path_, profile));
  if (busy_.contains(profile)) return errors::Fail(errors::New("此连接正在处理，请稍候"));
  if (installedLocked(profile)) {
    // The control call may take time, so mu_ is released around it. The session is checked before
    // the pipe error, so a locked window reports the lock first.
    lock.unlock();
    auto status = seams_.control(vpn::controlPipeName(profile), "status");
    lock.lock();
    if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
    if (session_.generation != generation) return errors::Fail(Fixed(kGenerationChanged));
    if (status.error) return errors::Fail(*status.error);
    EnrollmentView view;
    view.id = profile;
    view.stage = "installed";
    return view;
  }
  const std::string text = TV_TRY(readBounded(dir + "/" + std::string(kBindingFile)));
  invitationLocal binding;
  TV_CHECK(codec::DecodeJSON(text, binding, {.allow_unknown = true}));
  const vpn::Invitation invitation = TV_TRY(vpn::ParseInvitation(binding.code));

  CheckContext check(kCheckTimeout);
  busy_[profile] = true;
  // Registering the source lets CancelInvitationCheck stop this check from another call. The entry
  // exists exactly as long as the busy mark set beside it.
  invitationCancels_[profile] = check.source();
  lock.unlock();
  struct Release {
    App* app;
    const std::string& profile;
    CheckContext& check;
    ~Release() {
      // Clears the registration on every way out. relock is declared later and so has already
      // unlocked when this takes mu_, while check, declared earlier, is still alive.
      check.source()->request_stop();
      std::lock_guard l(app->mu_);
      app->busy_.erase(profile);
      app->invitationCancels_.erase(profile);
    }
  } release{this, profile, check};

  auto result = platformRefreshInvitation(check.token(), profile, invitation.Code());
  std::lock_guard relock(mu_);
  if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  if (session_.generation != generation) return errors::Fail(Fixed(kGenerationChanged));
  // Comes before the result is looked at, so a check that was cancelled or ran past 20 s reports
  // that, even if a result arrived.
  if (auto err = check.Err()) return errors::Fail(*err);
  if (!result) return errors::Fail(result.error());
  // A normal refresh does not fill in this field; the binding file is its source.
  result->auto_connect = binding.auto_connect;
  return result;
}

Result<void> App::CancelInvitationCheck(std::string_view profile) {
  std::lock_guard lock(mu_);
  if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  if (!IsProfileName(profile)) return errors::Fail(errors::New("连接名称无效"));
  // This only signals. The check clears its own entries when it ends, and cancelling when none is
  // running succeeds without effect.
  if (auto it = invitationCancels_.find(std::string(profile)); it != invitationCancels_.end()) {
    it->second->request_stop();
  }
  return {};
}

// ---- Completion -------------------------------------------------------------------

bool App::installedLocked(const std::string& profile) {
  // The system is asked on each call, so the answer follows installs and removals made elsewhere.
  // The seam runs while the caller holds mu_.
  for (const Profile& p : seams_.installedProfiles()) {
    if (p.id == profile) return true;
  }
  return false;
}

Result<EnrollmentView> App::InstallInvitedConnection(std::string_view profile) {
  // The false marks an action started by the user, which may go as far as the elevated install.
  // The automatic variant below stops short of that.
  return platformCompleteInvitation(std::string(profile), false);
}

Result<EnrollmentView> App::CompletePreparedInvitation(std::string_view profile) {
  return platformCompleteInvitation(std::string(profile), true);
}

// Finishes an approved enrollment in one of three ways: report a profile that is already
// installed, activate a prepared service, or run the elevated install. Only the first leaves out
// the new approval check.
Result<EnrollmentView> App::platformCompleteInvitation(const std::string& profile, bool automatic) {
  std::uint64_t generation = 0;
  invitationLocal binding;
  bool installed = false;
  {
    std::lock_guard lock(mu_);
    if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
    generation = session_.generation;
    const std::string dir = TV_TRY(enrollmentDir(path_, profile));
    if (busy_.contains(profile)) return errors::Fail(errors::New("此连接正在处理"));
    const std::string text = TV_TRY(readBounded(dir + "/" + std::string(kBindingFile)));
    TV_CHECK(codec::DecodeJSON(text, binding, {.allow_unknown = true}));
    // Automatic completion needs the consent stored in the binding when the user joined.
    if (automatic && !binding.auto_connect) {
      return errors::Fail(errors::New("此申请尚未授权自动接入，请先完成本机组件准备"));
    }
    installed = installedLocked(profile);
    busy_[profile] = true;
  }
  BusyMark release{this, profile};
  const std::string pipe = vpn::controlPipeName(profile);

  if (installed) {
    // Already installed: report the manager's state, install nothing again.
    auto status = seams_.control(pipe, "status");
    if (status.error) return errors::Fail(*status.error);
    std::lock_guard lock(mu_);
    if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
    if (session_.generation != generation) return errors::Fail(Fixed(kGenerationChanged));
    EnrollmentView view;
    view.id = profile;
    view.stage = status.value.State;
    return view;
  }

  std::stop_source never;
  bool approved = false;
  // Approval is asked for anew here and not taken from an earlier refresh, and this also writes
  // the offer file.
  EnrollmentView view = TV_TRY(platformRefreshInvitation(never.get_token(), profile, binding.code, &approved));
  if (!approved) return errors::Fail(errors::New("管理员尚未批准此客户端"));
  // Read before either path changes the system, so a failing lookup leaves the enrollment as it
  // was.
  const std::string sid = TV_TRY(seams_.currentUserSID());
  auto status = seams_.control(pipe, "status");

  if (!status.error && status.value.State == "enrollment") {
    {
      // The last session check before activation, which changes the service. After it, a changed
      // session can only alter what is reported.
      std::lock_guard lock(mu_);
      if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
      if (session_.generation != generation) return errors::Fail(Fixed(kGenerationChanged));
    }
    auto activated = seams_.control(pipe, "activate");
    if (activated.error) return errors::Fail(*activated.error);
    const auto deadline = seams_.monotonic() + kActivateWait;
    for (;;) {
      auto now = seams_.control(pipe, "status");
      // Only an answer with a state other than "enrollment" or "activating" ends the wait. Pipe
      // errors are tolerated until the deadline, since the manager may be restarting.
      if (!now.error && now.value.State != "enrollment" && now.value.State != "activating") break;
      if (seams_.monotonic() >= deadline) {
        return errors::Fail(errors::New("授权已核验，正在等待网络管理服务回应；保留原连接，请稍后刷新"));
      }
      seams_.sleep(kActivatePoll);
    }
    std::lock_guard lock(mu_);
    if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
    if (session_.generation != generation) return errors::Fail(Fixed(kGenerationChangedInstalled));
    view.stage = "installed";
    eventLocked("invitation-install", profile, "prepared-auto-connect");
    return view;
  }

  // Without a prepared service, the remaining path asks for elevation, which an automatic run must
  // not do.
  if (automatic) {
    return errors::Fail(errors::New(
        "本机已准备的网络服务暂不可用；已暂停自动接入，请检查安全软件隔离记录，不会重复提权或重建身份"));
  }
  if (status.error) {
    const std::uint32_t code = status.error->WinCode();
    // An absent pipe is normal before the first install. Another error leaves the service's state
    // unclear, so nothing is installed over it.
    if (code != kFileNotFound && code != kPathNotFound) return errors::Fail(*status.error);
  }
  TV_CHECK(seams_.windowsInstall(profile, sid, "approved"));
  auto after = seams_.control(pipe, "status");
  // The installer's success is not enough: the manager has to answer on its pipe before the
  // install is reported.
  if (after.error) return errors::Fail(errors::New("尚未发现网络服务，安装未被确认"));
  std::lock_guard lock(mu_);
  if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  if (session_.generation != generation) return errors::Fail(Fixed(kGenerationChangedInstalled));
  view.stage = after.value.State;
  eventLocked("invitation-install", profile, "installed-auto-connect");
  return view;
}

// ---- Resume ---------------------------------------------------------------------

Result<EnrollmentView> App::ResumeInvitedConnection(std::string_view profile) {
  // For a profile already installed, the resume step returns success without doing anything, and
  // the refresh then reports the "installed" stage.
  TV_CHECK(resumePlatformInvitation(std::string(profile)));
  return RefreshInvitedConnection(profile);
}

// Restores the service of an existing enrollment through the elevated "resume" action and waits
// for it to answer. It does not create a new identity: without complete saved data it stops before
// elevation.
Result<void> App::resumePlatformInvitation(const std::string& profile) {
  std::uint64_t generation = 0;
  EnrollmentView saved;
  vpn::EnrollmentRequest stored;
  std::stop_token window;
  {
    std::lock_guard lock(mu_);
    if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
    // An installed profile needs nothing: the check that follows says so.
    if (installedLocked(profile)) return {};
    if (busy_.contains(profile)) return errors::Fail(errors::New("此连接正在处理，请稍候"));
    auto found = savedEnrollment(profile);
    if (!found) return errors::Fail(errors::New("未找到完整的原入网申请；不会创建新身份"));
    saved = *found;
    const std::string dir = TV_TRY(enrollmentDir(path_, profile));
    const std::string text = TV_TRY(readBounded(dir + "/" + std::string(kRequestFile)));
    if (!codec::DecodeJSON(text, stored, {.allow_unknown = true})) {
      return errors::Fail(errors::New("原入网申请损坏"));
    }
    generation = session_.generation;
    // The token is taken under the same lock as the generation, so both belong to the same
    // session.
    window = windowStop_->get_token();
    busy_[profile] = true;
  }
  BusyMark release{this, profile};

  const std::string sid = TV_TRY(seams_.currentUserSID());
  TV_CHECK(seams_.windowsInstall(profile, sid, "resume"));

  // The restored service must hold the identity and request it had. Locking
  // the window ends the wait.
  CheckContext wait(kCheckTimeout, window);
  // The wait has two limits of the same length: the real timer inside wait, and this one measured
  // on the seam's clock.
  const auto deadline = seams_.monotonic() + kCheckTimeout;
  for (;;) {
    auto request = seams_.enrollmentStatus(wait.token(), profile);
    if (request) {
      // Both must match: the fingerprint ties the service to the original identity, the nonce to
      // the original request. A new request made with the same identity would fail on the nonce.
      if (vpn::BundleFingerprint(request->client) != saved.client_fingerprint || request->nonce != stored.nonce) {
        return errors::Fail(errors::New("恢复后的申请身份或请求编号与原记录不一致，已停止"));
      }
      std::lock_guard lock(mu_);
      if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
      if (session_.generation != generation) return errors::Fail(Fixed(kGenerationChanged));
      eventLocked("enrollment-service", profile, "resumed-existing-identity");
      return {};
    }
    const bool ended = wait.Err().has_value() || seams_.monotonic() >= deadline;
    // Only "service not running" is worth another try. Other errors end the wait at once, and once
    // time is up or the window is locked, the fixed message below is used instead.
    if (!ended && !errors::Is(request.error(), ErrEnrollmentServiceUnavailable())) {
      return errors::Fail(request.error());
    }
    if (ended) {
      return errors::Fail(
          errors::New("本机申请服务仍未就绪，请检查安全软件隔离记录和安装日志；原身份未重建"));
    }
    seams_.sleep(kStatusRetry);
  }
}

std::size_t App::runningInvitationChecks() {
  // The lock is needed because checks add and remove their entries from other calls.
  std::lock_guard lock(mu_);
  return invitationCancels_.size();
}

// ---- The file-based path --------------------------------------------------------

Result<EnrollmentView> App::stageOffer(std::string_view, std::string_view, std::string_view) {
  // Only the file-based backend stages offers; this platform never selects it.
  return errors::Fail(Fixed(kOfferRefused));
}

Result<EnrollmentView> App::ImportConnectionOffer(std::string_view profile, std::string_view server_fingerprint) {
  webview::DialogOptions options;
  options.title = "选择服务端签发的 Corvane Access 连接配置";
  options.filters = {{"Corvane Access 连接配置", "*.json"}};
  // Choosing and reading the file comes first, so a locked window or a cancelled dialog is
  // reported before stageOffer gives its refusal.
  const std::string content = TV_TRY(readChosenFile(options));
  return stageOffer(profile, Trim(server_fingerprint), content);
}

Result<std::string> App::ExportConnectionRequest(std::string_view profile) {
  WindowContext ctx = nullptr;
  std::uint64_t generation = 0;
  std::string dir;
  {
    std::lock_guard lock(mu_);
    if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
    ctx = ctx_;
    generation = session_.generation;
    dir = TV_TRY(enrollmentDir(path_, profile));
  }
  webview::DialogOptions options;
  options.title = "导出公开的客户端接入申请";
  // For the profile "home" the dialog suggests "home-client-request.json".
  options.default_filename = std::string(profile) + "-client-request.json";
  options.filters = {{"Corvane Access 公开申请", "*.json"}};
  const std::string path = TV_TRY(seams_.fileDialog(ctx, options, true));
  // Cancelling is no error here: the caller gets an empty path, whereas readChosenFile reports a
  // cancelled dialog as a failure.
  if (path.empty()) return std::string();
  std::lock_guard lock(mu_);
  if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  if (session_.generation != generation) return errors::Fail(Fixed(kGenerationChanged));
  // Only the file-based enrollment creates this identity; loading it fails
  // here, before anything is written at `path`.
  TV_CHECK(vpn::PublicLocalBundle(dir + "/identity"));
  return errors::Fail(errors::New("public client identity unavailable"));
}

}  // namespace tarnvex::vpndesktop
