// App: construction, the window lock, the login and the guard.
#include "internal/vpndesktop/app.h"

#include <filesystem>

#include "internal/localunlock/localunlock.h"
#include "internal/platform/folders.h"

namespace tarnvex::vpndesktop {

namespace {

constexpr int kLockoutFailures = 5;
constexpr auto kLockout = std::chrono::seconds(30);


}  // namespace

App::App(std::string path, Configuration cfg, Seams seams)
    : seams_(std::move(seams)), path_(std::move(path)), cfg_(std::move(cfg)) {}

Result<std::unique_ptr<App>> App::NewApp() {
  std::string dir = TV_TRY(platform::UserConfigDir());
  return newApp(dir + "/SolvenorVPN/settings.json");
}

Result<std::unique_ptr<App>> App::newApp(std::string path, Seams seams) {
  Configuration cfg = TV_TRY(readConfig(path));
  if (!seams.authenticate) seams.authenticate = localunlock::Authenticate;
  if (!seams.now) seams.now = [] { return std::chrono::system_clock::now(); };
  setConnectionDefaults(seams);
  std::unique_ptr<App> app(new App(std::move(path), std::move(cfg), std::move(seams)));
  app->loadActivity();
  return app;
}

std::chrono::system_clock::time_point App::Now() const { return seams_.now(); }

std::string App::activityPath() const {
  return (std::filesystem::path(path_).parent_path() / "activity.json").string();
}

std::optional<Error> App::lockedLocked() const {
  // A client update in state "installing" refuses first; nothing installs a
  // client update in this build.
  if (!session_.unlocked) return errors::New("窗口已锁定，请先登录");
  return std::nullopt;
}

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

void App::SetQuit(std::function<void()> quit) {
  std::lock_guard lock(mu_);
  quit_ = std::move(quit);
}

void App::QuitInterface() {
  std::function<void()> quit;
  {
    std::lock_guard lock(mu_);
    quit = quit_;
  }
  if (quit) quit();
}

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

Result<void> App::UnlockNative() {
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = session_.generation;
  }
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
  const auto now = Now();
  if (session_.retry_at && now < *session_.retry_at) {
    return errors::Fail(errors::New("登录尝试过多，请稍后再试"));
  }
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
  ++session_.generation;
  trafficSamples_.clear();
  // The client update, engine updates, approval checks and import drafts
  // that a lock cancels belong to operations this build does not run yet.
  eventLocked("window-lock", "", "accepted");
}

void App::Shutdown() { Lock(); }

}  // namespace tarnvex::vpndesktop
