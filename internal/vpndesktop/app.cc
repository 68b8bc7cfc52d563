// App: construction, the window lock, the login and the guard.
#include "internal/vpndesktop/app.h"
#include "internal/elevation/elevate.h"

#include <filesystem>

#include "internal/localunlock/localunlock.h"
#include "internal/platform/folders.h"
#include "internal/webview/window.h"

namespace tarnvex::vpndesktop {

namespace {

// The failure count is cleared by a successful unlock, not by the end of the wait. After five
// failures at second 0, a wrong password at second 30 is the sixth and blocks again until second
// 60.
constexpr int kLockoutFailures = 5;
constexpr auto kLockout = std::chrono::seconds(30);


}  // namespace

App::App(std::string path, Configuration cfg, Seams seams)
    : seams_(std::move(seams)), path_(std::move(path)), cfg_(std::move(cfg)) {}

Result<std::unique_ptr<App>> App::NewApp() {
  std::string dir = TV_TRY(platform::UserConfigDir());
  return newApp(dir + "/SolvenorVPN/settings.json");
}

// Seams are filled before construction because `seams_` is const afterwards. A default replaces
// only an empty member, so the caller's own functions stay in place.
Result<std::unique_ptr<App>> App::newApp(std::string path, Seams seams) {
  Configuration cfg = TV_TRY(readConfig(path));
  if (!seams.authenticate) seams.authenticate = localunlock::Authenticate;
  if (!seams.now) seams.now = [] { return std::chrono::system_clock::now(); };
  setConnectionDefaults(seams);
  if (!seams.elevate) seams.elevate = RunElevated;
  if (!seams.openResourceURL) {
    seams.openResourceURL = [](WindowContext, const std::string& url) { return webview::OpenURL(url); };
  }
  if (!seams.open_file) {
    seams.open_file = [](WindowContext ctx, const webview::DialogOptions& options) -> Result<std::string> {
      if (ctx == nullptr) return errors::Fail(errors::New("no window for the file dialog"));
      return ctx->OpenFileDialog(options);
    };
  }
  setEnrollmentDefaults(seams);
  std::unique_ptr<App> app(new App(std::move(path), std::move(cfg), std::move(seams)));
  // Runs without the mutex, which is sound here because no other code has the object yet.
  app->loadActivity();
  return app;
}

std::chrono::system_clock::time_point App::Now() const { return seams_.now(); }

std::string App::activityPath() const {
  return (std::filesystem::path(path_).parent_path() / "activity.json").string();
}

// Signals every stop first, then joins. `stopping_` is set under the mutex, before the waiters on
// `stop_cv_` are woken.
App::~App() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (client_.cancel) client_.cancel->request_stop();
  for (auto& [id, job] : runtime_) {
    if (job.cancel) job.cancel->request_stop();
  }
    stop_cv_.notify_all();
  }
  // Tasks may start further tasks while ending; wait until none is left.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) break;
      // The threads are moved out under the mutex but joined after its release, since a task that
      // still needs the mutex could otherwise never finish. The loop repeats for tasks added
      // during the join.
      tasks.swap(tasks_);
    }
    tasks.clear();
  }
}

std::optional<Error> App::lockedLocked() const {
  // The update guard comes first, so its refusal is the one reported even when the window is also
  // locked.
  if (auto installing = clientUpdateGuardLocked()) return installing;
  if (!session_.unlocked) return errors::New("窗口已锁定，请先登录");
  return std::nullopt;
}

// A false result means another operation owns the mark, so the caller must not clear it.
bool App::markBusyLocked(const std::string& id) {
  if (busy_.contains(id)) return false;
  busy_[id] = true;
  return true;
}

void App::clearBusyLocked(const std::string& id) { busy_.erase(id); }

void App::Startup(WindowContext ctx) {
  std::lock_guard lock(mu_);
  ctx_ = ctx;
}

// Skips the guard, so it also answers while the window is locked.
Capabilities App::GetCapabilities() {
  std::lock_guard lock(mu_);
  Capabilities c;
  c.openvpn_supported = false;
  c.client_version = std::string(kClientVersion);
  c.platform = "windows";
  c.native_authentication = false;
  c.network_supported = true;
  c.password_configured = cfg_.account.has_value();
  if (cfg_.account) c.username = cfg_.account->username;
  c.unlocked = session_.unlocked;
  c.theme = cfg_.theme;
  return c;
}

// Takes the lock generation before authenticating and compares it afterwards. If Lock runs in
// between, say from 5 to 6, the finished login is refused and the window stays locked.
Result<void> App::UnlockNative() {
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = session_.generation;
  }
  {
    std::lock_guard lock(mu_);
    if (!client_.trial.empty()) return errors::Fail(errors::New("正在完成客户端更新，请稍候"));
  }
  // Runs without the mutex, so Lock and other operations can proceed while the login is pending.
  TV_CHECK(seams_.authenticate());
  std::lock_guard lock(mu_);
  if (session_.generation != generation) return errors::Fail(errors::New("窗口已锁定，请重新认证"));
  session_.unlocked = true;
  session_.failures = 0;
  session_.retry_at.reset();
  eventLocked("window-unlock-native", "", "accepted");
  return {};
}

Result<void> App::UnlockPassword(std::string_view username, std::string_view password) {
  std::lock_guard lock(mu_);
  if (!client_.trial.empty()) return errors::Fail(errors::New("正在完成客户端更新，请稍候"));
  const auto now = Now();
  // Attempts during the wait are refused before the password is checked and do not raise the
  // failure count.
  if (session_.retry_at && now < *session_.retry_at) {
    return errors::Fail(errors::New("登录尝试过多，请稍后再试"));
  }
  // A missing account gives the same error as wrong credentials and counts as a failure too.
  if (!cfg_.account || !cfg_.account->verify(username, password)) {
    ++session_.failures;
    if (session_.failures >= kLockoutFailures) session_.retry_at = now + kLockout;
    return errors::Fail(errors::New("用户名或密码错误"));
  }
  session_.unlocked = true;
  session_.failures = 0;
  session_.retry_at.reset();
  eventLocked("window-unlock-password", "", "accepted");
  return {};
}

Result<void> App::SetPassword(std::string_view username, std::string_view password) {
  std::lock_guard lock(mu_);
  // With no account stored, the first one can be set while the window is locked; changing an
  // existing one needs an unlocked window.
  if (cfg_.account && !session_.unlocked) return errors::Fail(errors::New("请先解锁窗口再修改登录方式"));
  Account account = TV_TRY(newAccount(username, password));
  Configuration next = cfg_;
  next.account = std::move(account);
  TV_CHECK(saveConfig(path_, next));
  cfg_ = std::move(next);
  return {};
}

void App::Lock() {
  std::lock_guard lock(mu_);
  session_.unlocked = false;
  // Raised even if the window was already locked. Operations that released the mutex compare this
  // number and discard their result when it has moved.
  ++session_.generation;
  trafficSamples_.clear();
  // A running client update check or download is abandoned.
  if (client_.cancel) client_.cancel->request_stop();
  dropWireGuardDraftsLocked();
  for (auto& [profile, cancel] : invitationCancels_) cancel->request_stop();
  windowStop_->request_stop();
  // A stop source cannot be reset once stopped. Waits holding a token of the old one end, while
  // later waits get a token that is not yet stopped.
  windowStop_ = std::make_shared<std::stop_source>();
  eventLocked("window-lock", "", "accepted");
}

void App::Shutdown() { Lock(); }

}  // namespace tarnvex::vpndesktop
