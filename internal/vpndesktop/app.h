// The desktop's application object: all state of the desktop program behind
// one mutex, and the operations the web front end calls.
//
// The window starts locked; a local password login unlocks it and Lock locks
// it again. Nearly every operation first applies the guard (`lockedLocked`),
// which refuses while the window is locked or a client update installs.
// Slow operations follow the release-and-recheck rule: guard, checks, busy
// mark and a snapshot of the lock generation under the mutex; the slow step
// without it; then guard and generation compared again before anything is
// stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/vpndesktop/records.h"

namespace tarnvex::webview {
class Window;
}

namespace tarnvex::vpndesktop {

// The product version fixed at build time.
inline constexpr std::string_view kClientVersion = "0.2.3-preview.13";
// The limit of the activity history, in memory and on disk.
inline constexpr std::size_t kActivityLimit = 2000;

// The window context the framework hands over at start (dialogs, browser).
using WindowContext = webview::Window*;

// The replaceable operations of App. Empty members take the defaults.
struct Seams {
  // The current time (lock-out timing and activity events).
  std::function<std::chrono::system_clock::time_point()> now;
  // The native login; default localunlock::Authenticate.
  std::function<Result<void>()> authenticate;
};

// One connection row as the activity observer sees it.
struct ObservedConnection {
  std::string profile;     // the connection's profile name
  std::string state;       // its status state
  std::string session_id;  // empty for most rows
};

class App {
 public:
  // The settings path is the user's configuration folder + "SolvenorVPN" +
  // "settings.json". Fails when that folder is unknown, or as newApp does.
  static Result<std::unique_ptr<App>> NewApp();
  // Reads the settings at `path` (any error stops the construction) and
  // loads the activity history beside them (never fails).
  static Result<std::unique_ptr<App>> newApp(std::string path, Seams seams = {});

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Bound operations ---------------------------------------------------
  Capabilities GetCapabilities();
  Result<void> UnlockNative();
  Result<void> UnlockPassword(std::string_view username, std::string_view password);
  Result<void> SetPassword(std::string_view username, std::string_view password);
  // Never fails; every run locks, raises the generation and records
  // "window-lock".
  void Lock();
  // The framework's shutdown hook; locks.
  void Shutdown();
  Result<ActivityHistory> GetActivityHistory();
  Result<void> SaveProfile(const Profile& entry);
  Result<void> SetTheme(std::string_view theme);
  // Ends the interface through the quit function set by SetQuit; nothing
  // when none is set. Not guarded.
  void QuitInterface();

  // ---- Wiring by the entry point -----------------------------------------
  // The framework's start hook: keeps the window context.
  void Startup(WindowContext ctx);
  // The function that ends the interface (locks, then closes the window).
  void SetQuit(std::function<void()> quit);

  // ---- For the desktop's other operations (App mutex held) ----------------
  std::mutex& Mutex() { return mu_; }
  // The guard: the refusal, or nothing when the operation may go on.
  std::optional<Error> lockedLocked() const;
  // Records an activity event; never fails the caller.
  void eventLocked(std::string_view action, std::string_view profile, std::string_view result);
  // Records changes of state or session of the given rows.
  void observeConnectionsLocked(const std::vector<ObservedConnection>& rows);
  std::uint64_t generationLocked() const { return session_.generation; }
  // Busy marks: false when `id` is already marked.
  bool markBusyLocked(const std::string& id);
  void clearBusyLocked(const std::string& id);
  const Configuration& configLocked() const { return cfg_; }

  // The settings file and the activity file beside it.
  const std::string& settingsPath() const { return path_; }
  std::string activityPath() const;

 private:
  App(std::string path, Configuration cfg, Seams seams);

  struct LocalSession {
    bool unlocked = false;
    int failures = 0;
    std::optional<std::chrono::system_clock::time_point> retry_at;
    std::uint64_t generation = 0;
  };

  std::chrono::system_clock::time_point Now() const;
  void loadActivity();
  Result<void> saveActivityLocked();

  const Seams seams_;
  mutable std::mutex mu_;
  const std::string path_;
  Configuration cfg_;
  LocalSession session_;
  std::map<std::string, bool> busy_;
  WindowContext ctx_ = nullptr;
  std::function<void()> quit_;
  std::string history_warning_;
  bool history_blocked_ = false;
  std::map<std::string, std::string> observed_;
  std::vector<DiagnosticEvent> events_;
};

// ---- Settings and private files ---------------------------------------------

// Reads the settings file over the defaults; a missing file gives the
// defaults. Errors carry the fixed texts of the settings rules.
Result<Configuration> readConfig(const std::string& path);
// Replaces the settings file with `cfg` (two-space indentation), through a
// private temporary file in a private settings folder.
Result<void> saveConfig(const std::string& path, const Configuration& cfg);
bool validProfile(const Profile& p);
// The private-file check: a regular file (not a link) whose access list
// admits only the current user and LocalSystem. A missing file gives the
// look-up's error (errno ENOENT).
Result<void> checkPrivate(const std::string& path);
// Gives `path` the protected access list "LocalSystem and the current user,
// full access" (inherited by the contents when `inheritable`).
Result<void> protectPrivate(const std::string& path, bool inheritable);
bool validActivity(const codec::Time& time, std::string_view action, std::string_view profile,
                   std::string_view result);

// ---- Patterns ----------------------------------------------------------------
bool IsEventToken(std::string_view s);    // ^[a-z][a-z0-9-]{0,63}$
bool IsProfileName(std::string_view s);   // ^[a-z][a-z0-9-]{0,31}$
bool IsTunnelDevice(std::string_view s);  // ^(utun|tvex)[0-9]{1,5}$
bool IsNativeAdapter(std::string_view s); // ^Solvenor-[a-z][a-z0-9-]{0,31}$

}  // namespace tarnvex::vpndesktop
