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
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/accessupdate/http.h"
#include "internal/errors/errors.h"
#include "internal/profile/control_pipe.h"
#include "internal/vpn/enrollment_service.h"
#include "internal/enrollment/enrollment_request.h"
#include "internal/vpndesktop/connections.h"
#include "internal/desktopfiles/enrollment_folder.h"
#include "internal/desktopfiles/records.h"
#include "internal/desktopfiles/settings.h"
#include "internal/desktopfiles/update_records.h"
#include "internal/desktopfiles/resources.h"
#include "internal/desktopfiles/wireguard.h"

namespace tarnvex::webview {
class Window;
struct DialogOptions;
}
namespace tarnvex::scm {
class Connector;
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

  // ---- Connections (defaults set by setConnectionDefaults) ----------------
  // One request on a profile's control pipe; default vpn::ManagedControl.
  std::function<vpn::WithError<vpn::ManagedStatus>(std::string_view pipe, std::string_view event)> control;
  // get-config (no settings) or set-config; default vpn::ManagedSettings.
  std::function<vpn::WithError<vpn::ProfileSettings>(std::string_view pipe,
                                                     const std::optional<vpn::ProfileSettings>& settings)>
      networkSettings;
  // What is installed on the system; default installedProfiles.
  std::function<std::vector<Profile>()> installedProfiles;
  // The elevated installation action; default windowsElevatedInstall.
  std::function<Result<void>(std::string_view profile, std::string_view owner_sid, std::string_view action)>
      windowsInstall;
  // Removal of a native profile; default: the elevated "remove" action.
  std::function<Result<void>(std::string_view profile)> uninstallNetwork;
  // The diagnostics save dialog; an empty path means cancelled.
  std::function<Result<std::string>(WindowContext ctx)> saveDialog;
  // Runs a program (no shell) and returns its standard output.
  std::function<Result<std::string>(std::stop_token stop, const std::string& program,
                                    const std::vector<std::string>& args)>
      routeCommand;
  // The monotonic clock of traffic samples and waits.
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // Pauses between status polls (default: sleeps).
  std::function<void(std::chrono::milliseconds)> sleep;
  // Received and sent octets of an adapter (by its long name).
  std::function<Result<std::pair<std::uint64_t, std::uint64_t>>(std::string_view adapter)> interfaceCounters;
  // The service manager the connection check reads; default the platform's.
  scm::Connector* services = nullptr;
  // The current user's SID; default windowssecurity::CurrentUserSID.
  std::function<Result<std::string>()> currentUserSID;
  // The HTTPS client of the update channel; default accessupdate::HTTPClient.
  std::function<accessupdate::Client()> http_client;
  // The running program's path; default the process's own executable.
  std::string executable;
  // Whether an invitation's approval check runs (a client update waits).
  std::function<bool()> invitation_check_running;
  // The elevated run of the WireGuard engine; default RunElevated.
  ElevatedRunner elevate;
  // The open-file dialog: the chosen path, empty when cancelled; default the
  // window's own dialog.
  std::function<Result<std::string>(WindowContext, const webview::DialogOptions&)> open_file;
  // Opens a web address in the user's browser; default webview::OpenURL.
  std::function<Result<void>(WindowContext, const std::string& url)> openResourceURL;
  // The protected runtime updater of a profile; default: the bootstrap
  // updater or the manager's registered executable.
  std::function<Result<std::string>(std::string_view profile, const vpn::ManagedStatus& status)> runtime_updater;
  // Runs the runtime updater elevated; default RunElevated.
  std::function<Result<int>(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds wait)>
      runtimeElevate;

  // ---- Enrollment (defaults set by setEnrollmentDefaults) -----------------
  // The "status" call on a profile's enrollment pipe: the request that the
  // profile's enrollment service holds, verified against its client bundle.
  std::function<Result<vpn::EnrollmentRequest>(std::stop_token stop, std::string_view profile)> enrollmentStatus;
  // The "join" call on a profile's enrollment pipe with an invitation code.
  std::function<Result<vpn::WindowsEnrollmentView>(std::stop_token stop, std::string_view profile,
                                                    std::string_view code)>
      enrollmentJoin;
  // The "bind" request to a prepared manager: its server and invitation.
  std::function<Result<void>(std::string_view profile, std::string_view server, std::string_view invitation)>
      bindPrepared;
  // The framework's open (save false) or save file dialog; an empty path
  // means cancelled.
  std::function<Result<std::string>(WindowContext ctx, const webview::DialogOptions& options, bool save)>
      fileDialog;
};

// Fills the empty enrollment seams with their defaults.
void setEnrollmentDefaults(Seams& seams);

// Fills the empty connection seams with their defaults.
void setConnectionDefaults(Seams& seams);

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
  // Cancels running checks and downloads and waits for the App's tasks.
  ~App();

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
  // Ends the interface through the quit function; not guarded.
  Result<void> QuitInterface();

  // Client self-update.
  ClientUpdate GetClientUpdate();
  Result<ClientUpdate> CheckClientUpdate();
  Result<void> DownloadClientUpdate();
  Result<void> InstallClientUpdate();

  // Engine component updates, per connection.
  Result<RuntimeUpdate> GetRuntimeUpdate(std::string_view profile);
  Result<RuntimeUpdate> CheckRuntimeUpdate(std::string_view profile);
  Result<void> DownloadRuntimeUpdate(std::string_view profile);
  Result<RuntimeUpdate> InstallRuntimeUpdate(std::string_view profile);
  // Runs the profile's protected updater elevated on a folder holding
  // "runtime-channel.json" and the engine, and confirms that the manager
  // then runs the channel's engine.
  Result<vpn::RuntimeUpgradeReceipt> elevateRuntimeUpdate(std::string_view profile, const std::string& folder,
                                                         const accessupdate::Channel& channel);

  // ---- Connections ----------------------------------------------------------
  Result<std::vector<Connection>> Connections();
  Result<vpn::ManagedStatus> ChangeConnection(std::string_view name, std::string_view action);
  Result<void> RemoveProfile(std::string_view name);
  Result<vpn::ProfileSettings> ConnectionSettings(std::string_view id);
  Result<vpn::ProfileSettings> SaveConnectionSettings(std::string_view id, const vpn::ProfileSettings& settings);
  Result<ConnectionRoutes> GetConnectionRoutes(std::string_view id);
  Result<void> SaveConnectionRoutes(std::string_view id, std::string_view revision, bool follow_server,
                                    const std::vector<std::string>& routes);
  Result<void> EnableNativeRouteEditor(std::string_view id);
  Result<RouteSnapshot> ListRoutes(std::string_view address);
  Result<ConnectionCheck> CheckConnection(std::string_view id);
  Result<vpn::ManagedStatus> RepairConnection(std::string_view id);
  Result<std::string> DiagnosticsJSON();
  Result<std::string> ExportDiagnostics();
  Result<OpenVPNImport> ImportOpenVPN();
  Result<void> CancelOpenVPNImport(std::string_view id);
  Result<void> InstallOpenVPN(std::string_view id, std::string_view name, bool flag);

  // ---- Enrollment -------------------------------------------------------------
  Result<EnrollmentView> CreateConnectionRequest(std::string_view id, std::string_view name);
  Result<EnrollmentView> JoinInvitedConnection(std::string_view profile, std::string_view name,
                                               std::string_view code);
  Result<EnrollmentView> ImportInvitation(std::string_view profile, std::string_view name);
  Result<EnrollmentView> ImportConnectionOffer(std::string_view profile, std::string_view server_fingerprint);
  Result<std::string> ExportConnectionRequest(std::string_view profile);
  Result<EnrollmentView> RefreshInvitedConnection(std::string_view profile);
  Result<void> CancelInvitationCheck(std::string_view profile);
  // How many approval checks run now.
  std::size_t runningInvitationChecks();
  // Completion of an approved enrollment: by the user (may elevate) or
  // automatically (never elevates).
  Result<EnrollmentView> InstallInvitedConnection(std::string_view profile);
  Result<EnrollmentView> CompletePreparedInvitation(std::string_view profile);
  // Brings the profile's enrollment service back with its identity and
  // request (elevated), then checks again.
  Result<EnrollmentView> ResumeInvitedConnection(std::string_view profile);
  // The manager's status, waiting up to 5 s for a manager still starting.
  vpn::WithError<vpn::ManagedStatus> WindowsPreparationStatus(std::stop_token stop, const std::string& profile);
  // The "saved-request" view rebuilt from the enrollment folder alone.
  std::optional<EnrollmentView> savedEnrollment(std::string_view profile);
  // The file-based offer staging; refused unless the backend is "file".
  // Shows the open-file dialog and reads the chosen file (bounded); refused
  // when cancelled, locked or when the window's generation changed meanwhile.
  Result<std::string> readChosenFile(const webview::DialogOptions& options);
  Result<EnrollmentView> stageOffer(std::string_view profile, std::string_view server_fingerprint,
                                    std::string_view offer);
  // The enrollment backend; "platform" on this platform.
  const std::string enrollmentBackend = "platform";

  // Traffic of a connected adapter, sampled now (exposed for tests).
  Traffic sampleTraffic(const std::string& profile, std::uint64_t generation, const std::string& device);
  Traffic recordTraffic(const std::string& profile, std::uint64_t generation, const std::string& device,
                        std::uint64_t rx, std::uint64_t tx, std::chrono::system_clock::time_point wall,
                        std::chrono::steady_clock::time_point mono);
  // True for a settings entry of protocol "openvpn" or an installed OpenVPN id.
  bool isOpenVPNLocked(std::string_view id) const;
  // WireGuard drafts, installation and route edits.
  Result<WireGuardImport> ImportWireGuard();
  Result<WireGuardImport> ImportWireGuardText(std::string_view text, std::string_view name);
  Result<void> CancelWireGuardImport(std::string_view id);
  Result<void> InstallWireGuard(std::string_view id, std::string_view name, bool keep_system_dns);
  Result<WireGuardRoutes> GetWireGuardRoutes(std::string_view id);
  Result<void> SaveWireGuardRoutes(std::string_view id, std::string_view revision,
                                   const std::vector<std::string>& routes);

  // The resource directory of a native connection.
  Result<ResourceDirectory> ListResources(std::string_view profile, bool refresh);
  Result<ResourceDirectory> SetResourceFavorite(std::string_view profile, std::string_view id, bool favorite);
  // A web resource opens in the browser once the tunnel is up and the
  // session is confirmed under the policy that authorizes it; any other
  // resource is returned as it is.
  Result<vpn::ResourceEntry> OpenResource(std::string_view profile, std::string_view id);

  // ---- Wiring by the entry point -----------------------------------------
  // The framework's start hook: keeps the window context.
  void Startup(WindowContext ctx);
  // The function that ends the interface (locks, then closes the window).
  void SetQuit(std::function<void()> quit) { SetUpdateLifecycle(std::move(quit), ""); }
  // The same, and in update-trial mode the trial job folder, whose watcher
  // keeps the window locked until the job is committed.
  void SetUpdateLifecycle(std::function<void()> quit, std::string trial);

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
  // A WireGuard connection: in the settings or among the installed ids.
  bool isWireGuardLocked(std::string_view id) const;
  // The elevated engine run "install", "routes" (with file and digest) or
  // "remove".
  Result<void> elevateWireGuard(std::string_view operation, std::string_view id, const std::string& file = "",
                                std::string_view digest = "");
  const Configuration& configLocked() const { return cfg_; }

  // The settings file and the activity file beside it.
  const std::string& settingsPath() const { return path_; }
  std::string activityPath() const;

 private:
  struct TrafficSample {
    std::string device;
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
    std::chrono::steady_clock::time_point at;
  };
  Connection connectionRow(const Profile& entry, bool installed, std::uint64_t generation);
  Result<std::pair<Profile, std::uint64_t>> routeProfile(std::string_view id);
  Result<void> saveNativeRoutes(const std::string& id, std::string_view revision,
                                const std::optional<vpn::ClientRouteSelection>& selection);
  Result<void> waitNativeRouteState(const std::string& id, bool want_up);
  Result<ConnectionCheck> platformConnectionCheck(const std::string& id, const Error& pipe_error);
  Result<void> platformRepairConnection(const std::string& id);
  struct BusyMark;
  Result<EnrollmentView> platformCreateRequest(const std::string& id, const std::string& name);
  Result<void> prepareProfile(const std::string& id);
  // `approved`, when given, tells whether the server approved (whatever the
  // stage the view shows).
  Result<EnrollmentView> platformRefreshInvitation(std::stop_token stop, const std::string& profile,
                                                   const std::string& code, bool* approved = nullptr);
  Result<EnrollmentView> platformCompleteInvitation(const std::string& profile, bool automatic);
  Result<void> resumePlatformInvitation(const std::string& profile);
  bool installedLocked(const std::string& profile);

  App(std::string path, Configuration cfg, Seams seams);

  struct LocalSession {
    bool unlocked = false;
    int failures = 0;
    std::optional<std::chrono::system_clock::time_point> retry_at;
    std::uint64_t generation = 0;
  };

  std::chrono::system_clock::time_point Now() const;
  std::optional<Error> clientUpdateGuardLocked() const;
  accessupdate::Client httpClient() const;
  std::string executablePath() const;
  // Runs `task` on a thread of its own that the App waits for when it goes.
  void startTaskLocked(std::function<void()> task);
  ClientUpdate clientViewLocked() const;
  Result<void> installClientUpdateLocked();
  Result<WireGuardImport> prepareWireGuardImport(std::string_view bytes, std::string_view name,
                                                 std::uint64_t generation);
  void dropWireGuardDraftsLocked();
  std::string resourcePath(std::string_view profile) const;
  std::optional<Error> resourceProfileLocked(std::string_view profile) const;
  vpn::WithError<vpn::ManagedStatus> controlStatus(std::string_view profile);
  Result<std::string> runtimeUpdater(std::string_view profile, const vpn::ManagedStatus& status);
  Result<int> elevateUpdater(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds wait);
  Result<RuntimeUpdateJob*> runtimeJobLocked(std::string_view profile, bool check);
  // The shipped signed route component's folder: "../Resources" beside the program.
  std::string resourcesDir() const;
  void loadActivity();
  Result<void> saveActivityLocked();

  const Seams seams_;
  mutable std::mutex mu_;
  const std::string path_;
  Configuration cfg_;
  LocalSession session_;
  std::map<std::string, bool> busy_;
  // The running approval checks: profile to the stop of its check.
  std::map<std::string, std::shared_ptr<std::stop_source>> invitationCancels_;
  // Ends with the unlocked window: the next Lock stops it and puts a new one
  // in its place. Waits tied to the window take a token of the current one.
  std::shared_ptr<std::stop_source> windowStop_ = std::make_shared<std::stop_source>();
  WindowContext ctx_ = nullptr;
  std::string history_warning_;
  bool history_blocked_ = false;
  std::map<std::string, std::string> observed_;
  std::vector<DiagnosticEvent> events_;
  std::map<std::string, TrafficSample> trafficSamples_;
  ClientUpdater client_;
  std::map<std::string, RuntimeUpdateJob> runtime_;
  bool stopping_ = false;
  std::condition_variable stop_cv_;
  // Last: the tasks end before anything they use.
  std::vector<std::jthread> tasks_;
  std::map<std::string, WireGuardImport> wg_drafts_;
};

// ---- Activity ------------------------------------------------------------------

bool validActivity(const codec::Time& time, std::string_view action, std::string_view profile,
                   std::string_view result);

}  // namespace tarnvex::vpndesktop
