// Test support for the desktop's connection operations: an App unlocked with
// a local account, and profile managers answering on fake control pipes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/profile/control_pipe.h"
#include "internal/vpndesktop/app.h"
#include "internal/vpndesktop/bind.h"
#include "internal/vpndesktop/testing/testutil.h"
#include "internal/webview/binding.h"

namespace tarnvex::vpndesktop::testing {

// A profile's settings and status whose session evidence proves the
// installed allocation (network 10.1.0.0/16 and 10.2.0.0/16, revision 3).
vpn::ProfileSettings ConfirmedSettings();
vpn::ManagedStatus ConfirmedStatus(std::string_view profile);

// Managers of native profiles behind fake control pipes. By default "up"
// makes a profile connected with confirmed evidence, "down" makes it down,
// set-config is refused unless the profile is down and the revision is the
// current one, and a write gives a new revision.
class FakeManagers {
 public:
  struct Managed {
    vpn::ManagedStatus status;
    vpn::ProfileSettings settings;
    bool answers = true;       // false: every request fails like a dead pipe
    bool settings_ok = true;   // false: get-config fails
  };
  // Called before the default handling; returning true skips it.
  using Hook = std::function<bool(const std::string& id, const std::string& event, Managed& m,
                                  std::optional<Error>& error)>;

  void Add(const std::string& id, Managed m);
  void SetHook(Hook hook);
  // "id:event" per request, in order.
  std::vector<std::string> Log();
  std::vector<std::string> LogOf(const std::string& id);
  int Count(const std::string& id, const std::string& event);
  Managed Get(const std::string& id);

  vpn::WithError<vpn::ManagedStatus> Control(std::string_view pipe, std::string_view event);
  vpn::WithError<vpn::ProfileSettings> Settings(std::string_view pipe,
                                                const std::optional<vpn::ProfileSettings>& settings);
  // Seams wired to this object.
  void Wire(Seams& seams);

 private:
  std::mutex mu_;
  std::map<std::string, Managed> profiles_;
  std::vector<std::string> log_;
  Hook hook_;
  int writes_ = 0;
};

// An App over a private settings folder, with the seams given, unlocked.
class UnlockedApp {
 public:
  // `profiles`: the settings file's list of entries (JSON), written before
  // the App starts.
  explicit UnlockedApp(Seams seams = {}, const std::string& profiles = "");
  App& app() { return *app_; }
  std::string Do(const std::string& method, const std::string& args = "[]");
  // Recorded activity as "action/profile/result".
  std::vector<std::string> Events();
  void Unlock();

  SettingsDir dir;
  FakeClock clock;

 private:
  std::unique_ptr<App> app_;
  std::unique_ptr<webview::Binding> binding_;
};

}  // namespace tarnvex::vpndesktop::testing
